#pragma once
// The database side of the configuration store: reads the latest stored
// configuration document and stores a new one after its history row, which
// holds the MD5 of the replaced configuration and the patch text that turns
// the new one back into it. Reached through the database commands
// "setup.getLatestConfig", "setup.upsertConfig" and "setup.addHistory";
// a save writes the history row and the text with the one command
// "setup.saveConfig", so that a failed save leaves neither.
//
// Several instances may share the database. The stored row carries a version
// that every write raises; a save succeeds only over exactly the
// configuration this side last loaded or saved, its version and the SHA-256
// of its text, so no instance overwrites a change it has not seen. The
// version alone would not do: a restore of a dump under a running core
// brings back the dump's version, which may be the one this side holds for
// another text; the digest makes the restore another writer's change, and
// every history row describes the text it was stored over. A save that
// loses tells the store, which reloads the stored configuration
// (reloadAfterConflict) and applies its change again. Every write is
// announced with its version ("on_config_changed"); a store whose version
// differs reloads, also once the event connection is back after a loss
// ("on_connection_restored"). A restore announces nothing (its rows come
// before its triggers): the next save finds it.
//
//   vrk::schemaconfig::SchemaDB db;
//   db.setup(&extensionManager);              // schema "setup" at sql::schemaVersion::setup
//   bool failed = false;
//   bool found = false;
//   const QString latest = db.getLatestConfig(&failed, nullptr, &found);
//   bool stored = false;
//   db.saveConfiguration(newText, &stored);   // history row and text, or neither
//
// At start-up, with the store built and its owner thread running:
//
//   connectStoreToDatabase(store, db);
//   db.loadLatestConfiguration(store);        // also follows other writers from here on
//   if (!store.waitForConfigurationLoaded(60000)) fail(store.loadFailure());
//
// Thread safety: saveConfiguration and storeOver may be called from several
// threads (the store's owner thread and the scan-preference hand-off); their
// runs are serialised, so every history row is made against the
// configuration stored just before. reloadAfterConflict and refreshStore run
// on the store's owner thread; events arrive on the module's thread and are
// handed there. The other calls run on the calling thread.

#include "common/sql/dbprivate.h"
#include "common/diff/diffengine.h"

#include <QMutex>
#include <QObject>
#include <QString>

#include <memory>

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
    // error, when given, receives the command's error text, found, when
    // given, tells a stored row (whatever its text, empty too) from none,
    // and version, when given, receives the stored row's version (0: none).
    QString getLatestConfig(bool *failed = nullptr, QString *error = nullptr, bool *found = nullptr,
                            qint64 *version = nullptr);
    bool upsertConfig(const QString &configuration);
    // The history row for replacing the stored configuration with
    // newConfiguration. True without a row when nothing is stored or the
    // texts are equal; false when the stored one cannot be read.
    bool addHistory(const QString &newConfiguration);

    // Stores configuration with its history row over the stored version
    // expected (0: nothing stored), whose text is previous; the row must
    // hold both. The new version; 0 when it held anything else (another
    // writer stored first, a restore), -1 when the command failed, -2 when
    // whether it took effect is unknown (the stop cancelled it and the
    // server never said how it ended). Leaves the version the store follows
    // alone: for writers outside the store, which then call refreshStore.
    qint64 storeOver(const QString &configuration, const QString &previous, qint64 expected);

    // The start-up load: the stored text goes out with
    // loadConfiguration_signal (an empty one too, which the store refuses),
    // an empty table asks for the default with
    // loadDefaultConfiguration_signal. A failed query sends neither, since
    // a default would then overwrite a configuration that may well exist;
    // the store's start-up load fails with the command's error instead.
    // From here on the store follows what other writers store.
    void loadLatestConfiguration(SchemaConfig &store);

    // Owner thread of the store. Loads the stored configuration into the
    // store when its version or its text is not the one the store holds;
    // false when it could not be read or loaded.
    bool refreshStore();
    // Any thread: refreshStore on the store's owner thread, waiting for it
    // unless called there already; false at once while that thread does
    // not run.
    bool refreshStoreBlocking();

    // The store's answer to a failed save, on its owner thread: when that
    // save lost to another writer, reloads the stored configuration into
    // the store; true when the change can be made again.
    bool reloadAfterConflict();
    // The store's question after a failed save, on its owner thread: whether
    // that save may still have been stored (see storeOver's -2).
    bool lastSaveUnknown();

    void handleDatabaseNotification(const QVariantMap &notification) override;

signals:
    // The database holds no configuration: the store loads its default.
    void loadDefaultConfiguration_signal();
    void loadConfiguration_signal(QString newConfiguration);

public slots:
    // Stores configuration with its history row in one statement, over the
    // version last loaded or saved; success (may be null) becomes true only
    // when both were written.
    void saveConfiguration(QString configuration, bool *success);

private:
    // The history row that replacing previous with newConfiguration needs:
    // empty patch and MD5 when nothing is stored or the texts are equal.
    void historyFor(const QString &newConfiguration, const QString &previous, const QByteArray &previousUtf8,
                    QString *patch, QString *md5);
    bool readStored(QString *text, qint64 *version);
    void requestRefresh();

    platform::DiffEngine m_diff;
    // Guards the version and text below, held through a save.
    QMutex m_saveMutex;
    // What the store holds: the stored row's version and text as last
    // loaded or saved (0 and empty: none).
    qint64 m_version = 0;
    QString m_text;
    bool m_lostLastSave = false;
    bool m_lastSaveUnknown = false;
    SchemaConfig *m_store = nullptr;
    bool m_following = false;
    // Lets a refresh queued to the store's thread find out that this side
    // has gone meanwhile.
    struct Guard;
    std::shared_ptr<Guard> m_guard;
};

// The connections between a store and its database side. Publishing is
// direct: the commands run on the store's thread, and the success flag,
// which points into the publishing frame, is set before the emit returns.
void connectStoreToDatabase(SchemaConfig &store, SchemaDB &database);

} // namespace vrk::schemaconfig
