#pragma once
// The database part for cloud requests (uploads of quarantined files to the
// cloud analysis service). It reads one request with "cloud.getRequest", and
// its two signals are how the uploader reports an upload's start and end to
// the cloud sender.
//
//   vrk::core::CloudDb db;
//   db.setup(&extensionManager);              // schema "cloud"; throws
//   vrk::core::CloudRequest request;
//   if (db.getRequest(requestId, request) && request.state == "FINISHED") ...
//   emit db.finishCloudRequest_signal(fileId, "FAILED");   // from the uploader
//
// Thread safety: getRequest may run on many threads at once after setup;
// the signals may be emitted from any thread.

#include "common/sql/dbprivate.h"

#include <QObject>
#include <QString>

namespace vrk::core {

// One cloud request as "cloud.getRequest" answers it; the database module
// documents what the texts hold, and the column table in clouddb.cpp names
// each field's column.
struct CloudRequest
{
    QString text1;     // the request id
    QString text2;     // the file id
    QString text3;
    QString state;     // "UPLOADING", "ANALYZING", "FINISHED", "FAILED", "NOT_ANALYZED" or "INVALID"
    qint64 number1 = 0; // created, ms since the epoch
    QString text4;
    QString text5;
    QString text6;
};

class CloudDb : public QObject, public sql::DbPrivate
{
    Q_OBJECT

public:
    explicit CloudDb(QObject *parent = nullptr);

    // Fills request from the first row; false when the command failed
    // (logged) or found nothing, request untouched. instanceId 0 asks for
    // this part's own instance.
    bool getRequest(const QString &requestId, CloudRequest &request, quint8 instanceId = 0);

signals:
    void insertCloudRequest_signal(QString fileId);
    void finishCloudRequest_signal(QString fileId, QString state);
};

} // namespace vrk::core
