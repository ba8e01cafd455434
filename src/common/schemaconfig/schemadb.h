#pragma once
// The database side of the configuration store: reads the latest stored
// configuration document and stores a new one after its history row, which
// holds the MD5 of the replaced configuration and the patch text that turns
// the new one back into it. Reached through the database commands
// "setup.getLatestConfig", "setup.upsertConfig" and "setup.addHistory";
// a save writes the history row and the text with the one command
// "setup.saveConfig", so that a failed save leaves neither.
//
//   vrk::schemaconfig::SchemaDB db;
//   db.setup(&extensionManager);              // schema "setup", version 62
//   bool failed = false;
//   bool found = false;
//   const QString latest = db.getLatestConfig(&failed, nullptr, &found);
//   bool stored = false;
//   db.saveConfiguration(newText, &stored);   // history row and text, or neither
//
// At start-up, with the store built and its owner thread running:
//
//   connectStoreToDatabase(store, db);
//   db.loadLatestConfiguration(store);
//   if (!store.waitForConfigurationLoaded(60000)) fail(store.loadFailure());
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

class SchemaConfig;

class SchemaDB : public QObject, public sql::DbPrivate
{
    Q_OBJECT

public:
    explicit SchemaDB(QObject *parent = nullptr);
    ~SchemaDB() override;

    // The latest stored configuration, or an empty text when there is none
    // or the query failed; failed, when given, tells which (true: failed),
    // error, when given, receives the command's error text, and found, when
    // given, tells a stored row (whatever its text, empty too) from none.
    QString getLatestConfig(bool *failed = nullptr, QString *error = nullptr, bool *found = nullptr);
    bool upsertConfig(const QString &configuration);
    // The history row for replacing the stored configuration with
    // newConfiguration. True without a row when nothing is stored or the
    // texts are equal; false when the stored one cannot be read.
    bool addHistory(const QString &newConfiguration);

    // The start-up load: the stored text goes out with
    // loadConfiguration_signal (an empty one too, which the store refuses),
    // an empty table asks for the default with
    // loadDefaultConfiguration_signal. A failed query sends neither, since
    // a default would then overwrite a configuration that may well exist;
    // the store's start-up load fails with the command's error instead.
    void loadLatestConfiguration(SchemaConfig &store);

signals:
    // The database holds no configuration: the store loads its default.
    void loadDefaultConfiguration_signal();
    void loadConfiguration_signal(QString newConfiguration);

public slots:
    // Stores configuration with its history row in one statement; success
    // (may be null) becomes true only when both were written.
    void saveConfiguration(QString configuration, bool *success);

private:
    // The history row that replacing the stored text with newConfiguration
    // needs: empty patch and MD5 when nothing is stored or the texts are
    // equal. False when the stored text cannot be read.
    bool historyFor(const QString &newConfiguration, QString *patch, QString *md5);

    platform::DiffEngine m_diff;
    QMutex m_saveMutex;
};

// The three connections between a store and its database side. Publishing
// is direct: the commands run on the store's thread, and the success flag,
// which points into the publishing frame, is set before the emit returns.
void connectStoreToDatabase(SchemaConfig &store, SchemaDB &database);

} // namespace vrk::schemaconfig
