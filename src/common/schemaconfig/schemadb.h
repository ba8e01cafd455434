#pragma once
// The database side of the configuration store: reads the latest stored
// configuration document and stores a new one after its history row, which
// holds the MD5 of the replaced configuration and the patch text that turns
// the new one back into it. Reached through the database commands
// "setup.getLatestConfig", "setup.upsertConfig" and "setup.addHistory".
//
//   vrk::schemaconfig::SchemaDB db;
//   db.setup(&extensionManager);              // schema "setup", version 62
//   bool failed = false;
//   const QString latest = db.getLatestConfig(&failed);   // empty: none, or failed
//   bool stored = false;
//   db.saveConfiguration(newText, &stored);   // history row first, then the text
//
// Thread safety: saveConfiguration may be called from several threads (the
// store's owner thread and the scan-preference hand-off); its runs are
// serialised, so every history row is made against the configuration stored
// just before. The other calls run on the calling thread.

#include "common/sql/dbprivate.h"
#include "platform/diff/diffengine.h"

#include <QMutex>
#include <QObject>
#include <QString>

namespace vrk::schemaconfig {

class SchemaDB : public QObject, public sql::DbPrivate
{
    Q_OBJECT

public:
    explicit SchemaDB(QObject *parent = nullptr);
    ~SchemaDB() override;

    // The latest stored configuration, or an empty text when there is none
    // or the query failed; failed, when given, tells which (true: failed).
    QString getLatestConfig(bool *failed = nullptr);
    bool upsertConfig(const QString &configuration);
    // The history row for replacing the stored configuration with
    // newConfiguration. True without a row when nothing is stored or the
    // texts are equal; false when the stored one cannot be read.
    bool addHistory(const QString &newConfiguration);

signals:
    // The database holds no configuration: the store loads its default.
    void loadDefaultConfiguration_signal();
    void loadConfiguration_signal(QString newConfiguration);

public slots:
    // Stores configuration after its history row; success (may be null)
    // becomes true only when both were written.
    void saveConfiguration(QString configuration, bool *success);

private:
    platform::DiffEngine m_diff;
    QMutex m_saveMutex;
};

} // namespace vrk::schemaconfig
