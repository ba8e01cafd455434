#pragma once
// The package table of one kind of update package (engine or database
// packages), reached through the "engine.*" commands of the database module,
// and the package folders under the store's base folder: insertPackage makes
// a new one, removePackage deletes the one the removed row named.
//
//   vrk::update::PackageDatabase engines(0, QDir("/var/lib/packages/engines"));
//   engines.setup(&extensionManager);          // schema "engine" at sql::schemaVersion::engine
//   const QString folder = engines.insertPackage(engines.baseFolder(), "scanner_3_linux", "1.0", 0);
//   if (!folder.isEmpty())
//       engines.updateState(QFileInfo(folder).fileName(), 1);
//
// A failed command is logged and answered with an empty, false or default
// result; nothing throws after set-up. State codes are those of the package
// states ("downloading" 0 to "ready" 11), sent as unsigned 8-bit values.
//
// Thread safety: no lock of its own; each call runs its commands on the
// calling thread (the package pool's). changed() and takeChanged() may be
// called from any thread.

#include "common/sql/dbprivate.h"
#include "common/sql/dbschemas.h"
#include "common/update/packagerecord.h"

#include <QDir>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <atomic>

namespace vrk::update {

class PackageDescriptor;

class PackageDatabase : public sql::DbPrivate
{
public:
    static constexpr int kSchemaVersion = sql::schemaVersion::engine;

    // packageType tells the two kinds apart in the shared table (content
    // type codes fit: engine 0, database 1); baseFolder holds the packages'
    // folders.
    PackageDatabase(quint8 packageType, const QDir &baseFolder);
    ~PackageDatabase() override;

    quint8 packageType() const { return m_packageType; }
    QDir baseFolder() const { return m_baseFolder; }

    // 1 after a package write (insert, state change, toggle, removal,
    // failing a package), else what takeChanged() left.
    int changed() const { return m_changed.load(); }
    int takeChanged() { return m_changed.exchange(0); }

    // Configurations and schemas are kept per engine, by the id without its
    // interface version.
    bool addBlankConfiguration(const QString &engineId);
    // A missing configuration is added blank and a null one stored as an
    // empty text; both read as an empty text.
    QString getConfiguration(const QString &engineId);
    bool updateConfiguration(const QString &engineId, const QString &configuration);
    // "invalid" when none is stored or the read fails.
    QString getSchema(const QString &engineId);
    bool updateEngineSchema(const QString &engineId, const QString &schema);

    bool isPinned(const QString &engineId);
    bool pinEngine(const QString &engineId, bool pinned);
    // Moves the engine's live packages (any interface version) to state;
    // true when one changed.
    bool toggleEngineOnOff(const QString &engineId, int state);

    // Makes a new package folder "<engineId>_XXXXXX" under baseDirectory and
    // its row; the folder's absolute path, or an empty text (and no folder)
    // on failure. An id that breaks the engine-id rule or holds "/" or "\"
    // is refused. generated marks a package this system made itself.
    QString insertPackage(const QDir &baseDirectory, const QString &engineId, const QString &packageVersion,
                          int state, bool generated = false);
    // Stores the descriptor's archive name, engine name and engine type.
    void updateArchive(const QString &folder, const PackageDescriptor &descriptor);
    bool updateState(const QString &folder, int state);
    // Staging to production and, when productionFolder is not empty, that
    // production package to removed, in one command: both or neither. True
    // when the staging package was promoted.
    bool activatePackage(const QString &stagingFolder, const QString &productionFolder);
    // Marks the package "download_failed".
    void setErrorPackage(const QString &folder);
    // Removes the row and deletes the folder it named, but only a plain name
    // directly under the base folder (a link is removed as a link).
    void removePackage(const QString &folder);

    QStringList getEngineIdsByState(int state);
    // The engine's package in state at any interface version; a record with
    // an empty engineId when there is none.
    PackageRecord fetchPackageOfEngine(const QString &engineId, int state);
    // Every package not removed.
    QList<PackageRecord> fetchPackages();
    QList<PackageRecord> fetchPackagesByState(int state);
    // The packages of this exact engine id in every state but removed,
    // oldest first, into packages; false (logged, packages emptied) when the
    // read fails.
    bool fetchKeptPackagesOfEngine(const QString &engineId, QList<PackageRecord> &packages);
    // Names and ids of the engines of every instance; only name and engineId
    // are set.
    QList<PackageRecord> fetchGlobalAVNames();
    // -1 for no package or a failed read.
    int fetchPackageStateByFolder(const QString &folder);
    // The folder of the engine's latest live package: of that exact id, or
    // of any interface version when exact is false.
    QString selectLatestFolderById(const QString &engineId, bool exact);
    // (state, folder) of the engine's packages that a manual update must
    // look at.
    QList<QPair<int, QString>> fetchManualUpdatable(const QString &engineId);
    // Whether this version of the engine is held in a state other than
    // downloading, content_invalid or download_failed.
    bool isDownloaded(const QString &engineId, const QString &packageVersion);
    bool isUpdatable(const QString &engineId, const QString &packageVersion);

    // No live package of the engine at any interface version.
    bool isBrandNew(const QString &engineId);
    bool isEngineDisabled(const QString &engineId);
    // updateState on the folder selectLatestFolderById picks; false when
    // there is none.
    bool updateStateOfLatest(const QString &engineId, int state, bool exact);

    // Column 0 of every row as text (null for an SQL NULL); rows without
    // columns add nothing.
    static QStringList firstColumnTexts(const QVariantList &rows);
    // One package row: engine id, version, name, type, folder, archive
    // name, state, time and, when present, the generated flag.
    static PackageRecord readPackageRecord(const QVariantList &row);

private:
    bool run(const char *command, const QVariantList &arguments, QVariantList &rows, QString &error);
    QList<PackageRecord> readPackages(const QVariantList &rows);
    void removeFolder(const QString &folder);
    void markChanged() { m_changed.exchange(1); }

    const quint8 m_packageType;
    const QDir m_baseFolder;
    std::atomic<int> m_changed{0};
};

} // namespace vrk::update
