#pragma once
// Look-up of sandbox requests (submissions of quarantined files to the
// sandbox analysis service) by id. This system keeps no store of them, so
// every id answers the default record, whose state -1 blocks nothing; a
// store would override getRequest.
//
//   vrk::core::SandboxDb db;
//   if (db.getRequest(id).state == 1) ...   // never, here
//
// Thread safety: getRequest may run on any thread.

#include <QList>
#include <QObject>
#include <QString>

namespace vrk::core {

struct SandboxRequest
{
    struct Item
    {
        QString text1;
        QString text2;
        QString text3;
        QString text4;
        qint64 number1 = 0;
        qint64 number2 = 0;
    };

    QString text1;
    QString text2;
    QString text3;
    int state = -1; // -1: not known
    QList<Item> list1;
};

class SandboxDb : public QObject
{
public:
    explicit SandboxDb(QObject *parent = nullptr);

    virtual SandboxRequest getRequest(const QString &requestId);
};

} // namespace vrk::core
