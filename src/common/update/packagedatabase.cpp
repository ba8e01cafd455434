/*
 * Stores and queries the rows of update packages for one package type in a database opened under
 * the name engine, and creates and deletes the matching folders on disk. Each query goes through
 * run, which sends a named engine.* command with a positional argument list, most of them led by
 * instanceId(), and reads the reply as rows of columns. firstColumnTexts, readPackageRecord and
 * readPackages turn those rows into texts and PackageRecord values. insertPackage creates a folder
 * under the base directory before adding its row, and removePackage deletes the folder the
 * database names through removeFolder. Failures are logged and end as an empty value, false or -1
 * rather than being thrown.
 */
#include "common/update/packagedatabase.h"

#include "common/audit/auditlog.h"
#include "common/log/logger.h"
#include "common/update/packagedescriptor.h"
#include "common/update/packagestate.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QTemporaryDir>

#include <memory>

namespace vrk::update {

namespace {

// An engine's settings may hold its credentials; a failure line shows their
// names only.
QString maskedConfiguration(const QString &configuration)
{
    // A JSON configuration is turned into a variant so that audit::maskSensitiveKeys can mask its
    // values by key name before the text reaches a log line.
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(configuration.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || document.isNull())
        return configuration;
    QVariant value = document.toVariant();
    return audit::maskSensitiveKeys(value);
}

using namespace PackageState;

const char kCategory[] = "common.update";

// The states of packages whose folders are on disk and in use.
const QString kLiveStates = QStringLiteral("%1, %2, %3, %4, %5, %6")
                                .arg(Downloaded)
                                .arg(Staging)
                                .arg(Production)
                                .arg(TemporarilyFailed)
                                .arg(PermanentlyFailed)
                                .arg(Disabled);
// The states that hold back or go with a manual update.
const QString kManualUpdateStates =
    QStringLiteral("%1, %2, %3, %4").arg(Staging).arg(Downloaded).arg(Downloading).arg(DownloadFailed);

// Every name drawn is new on disk; a taken one is only a stale row, so a
// long run of them means the table is not what we think.
constexpr int kFolderNameDraws = 100;

// State codes and flags go to the database as one unsigned byte, so a value above 255 would wrap.
QVariant code(int value)
{
    return QVariant::fromValue(quint8(value));
}

// A folder name the table may hand back for deletion: one component that
// stays inside the base folder.
bool isPlainName(const QString &name)
{
    // Rejects an empty name, '.', '..' and any name holding a slash, such as 'a/b' or '../x'.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/'));
}

} // namespace

// m_packageType limits most queries to this package type, and m_baseFolder is the folder that
// removeFolder resolves names against.
PackageDatabase::PackageDatabase(quint8 packageType, const QDir &baseFolder)
    : sql::DbPrivate(QStringLiteral("engine"), kSchemaVersion), m_packageType(packageType), m_baseFolder(baseFolder)
{
}

PackageDatabase::~PackageDatabase() = default;

// The arguments travel as one list variant and the reply comes back as rows, each a list of
// columns; on failure, rows is left as the caller passed it.
bool PackageDatabase::run(const char *command, const QVariantList &arguments, QVariantList &rows, QString &error)
{
    QVariant result;
    if (!runCommand(QString::fromLatin1(command), QVariant(arguments), result, error))
        return false;
    rows = result.toList();
    return true;
}

// Rows with no columns are skipped, so the i-th text need not come from the i-th row; a null first
// cell gives a null QString, which getConfiguration tests.
QStringList PackageDatabase::firstColumnTexts(const QVariantList &rows)
{
    QStringList texts;
    texts.reserve(rows.size());
    for (const QVariant &row : rows) {
        // Read in place: toList() would copy every row's list.
        if (row.userType() == QMetaType::QVariantList) {
            const QVariantList &columns = *static_cast<const QVariantList *>(row.constData());
            if (!columns.isEmpty())
                texts.append(columns.first().toString());
        } else {
            // Other variant kinds go through toList(), which gives an empty list for a value that
            // is not a list, so such rows are skipped.
            const QVariantList columns = row.toList();
            if (!columns.isEmpty())
                texts.append(columns.first().toString());
        }
    }
    return texts;
}

PackageRecord PackageDatabase::readPackageRecord(const QVariantList &row)
{
    static const QVariant missing;
    // A short row reads its missing columns as an invalid variant, which gives empty text, 0 or
    // false.
    const auto cell = [&](int column) -> const QVariant & { return column < row.size() ? row.at(column) : missing; };
    PackageRecord record;
    record.engineId = cell(0).toString();
    record.version = cell(1).toString();
    record.name = cell(2).toString();
    record.type = cell(3).toString();
    record.folder = cell(4).toString();
    // Columns are read by position: 0 engine id, 1 version, 2 name, 3 type, 4 folder, 5 archive
    // file name, 6 state, 7 time, 8 generated. Both paths are built under the folder, so folder
    // 'x' with archive 'a.zip' gives 'x/a.zip'.
    record.arcPath = record.folder + QLatin1Char('/') + cell(5).toString();
    record.descPath = record.folder + QStringLiteral("/packagedescriptor.yml");
    record.state = cell(6).toInt();
    record.dTime = cell(7).toULongLong();
    record.generated = cell(8).toBool();
    VRK_LOG(Log::LevelDebug, 927, kCategory, "Read out package package from database",
            logField("engineId", record.engineId), logField("name", record.name), logField("type", record.type),
            logField("version", record.version), logField("state", record.state), logField("dTime", record.dTime),
            logField("arcPath", record.arcPath), logField("descPath", record.descPath),
            logField("folder", record.folder), logField("generated", record.generated));
    return record;
}

QList<PackageRecord> PackageDatabase::readPackages(const QVariantList &rows)
{
    QList<PackageRecord> records;
    records.reserve(rows.size());
    for (const QVariant &row : rows)
        records.append(readPackageRecord(row.toList()));
    return records;
}

bool PackageDatabase::addBlankConfiguration(const QString &engineId)
{
    QVariantList rows;
    QString error;
    // Configuration and schema rows are keyed by engineIdWithoutVersion(engineId), not by the full
    // id.
    if (!run("engine.addBlankConfiguration", {QVariant::fromValue(instanceId()), engineIdWithoutVersion(engineId)},
             rows, error)) {
        VRK_LOG(Log::LevelWarning, 3045, kCategory, "Creating configuration for engine failed",
                logField("error", error), logField("engineId", engineId));
        return false;
    }
    return true;
}

QString PackageDatabase::getConfiguration(const QString &engineId)
{
    QVariantList rows;
    QString error;
    if (!run("engine.getConfiguration", {QVariant::fromValue(instanceId()), engineIdWithoutVersion(engineId)}, rows,
             error)) {
        VRK_LOG(Log::LevelError, 4099, kCategory, "Failed to get engine configuration", logField("error", error),
                logField("engineId", engineId));
        return QString();
    }
    // No row means the engine has no configuration yet, so a blank one is created and empty text
    // is returned. A row holding null is set to empty text, so that later reads find text.
    const QStringList texts = firstColumnTexts(rows);
    if (texts.isEmpty()) {
        addBlankConfiguration(engineId);
        return QString();
    }
    if (texts.first().isNull()) {
        updateConfiguration(engineId, QStringLiteral(""));
        return QString();
    }
    return texts.first();
}

bool PackageDatabase::updateConfiguration(const QString &engineId, const QString &configuration)
{
    QVariantList rows;
    QString error;
    if (!run("engine.updateConfiguration",
             {QVariant::fromValue(instanceId()), engineIdWithoutVersion(engineId), configuration}, rows, error)) {
        VRK_LOG(Log::LevelError, 1836, kCategory, "Updating engine configuration failed", logField("error", error),
                logField("engineId", engineId), logField("configuration", maskedConfiguration(configuration)));
        return false;
    }
    return true;
}

QString PackageDatabase::getSchema(const QString &engineId)
{
    // 'invalid' is returned both for a failed query and for a missing or null schema, so callers
    // cannot tell these cases apart.
    const QString invalid = QStringLiteral("invalid");
    QVariantList rows;
    QString error;
    if (!run("engine.getSchema", {QVariant::fromValue(instanceId()), engineIdWithoutVersion(engineId)}, rows,
             error)) {
        VRK_LOG(Log::LevelError, 4100, kCategory, "Get engine schema failed", logField("error", error),
                logField("engineId", engineId));
        return invalid;
    }
    const QStringList texts = firstColumnTexts(rows);
    if (texts.isEmpty() || texts.first().isNull())
        return invalid;
    return texts.first();
}

bool PackageDatabase::updateEngineSchema(const QString &engineId, const QString &schema)
{
    QVariantList rows;
    QString error;
    if (!run("engine.updateEngineSchema",
             {QVariant::fromValue(instanceId()), engineIdWithoutVersion(engineId), schema}, rows, error)) {
        VRK_LOG(Log::LevelError, 3044, kCategory, "Updating engine schema failed", logField("error", error),
                logField("schema", schema));
        return false;
    }
    return true;
}

bool PackageDatabase::isPinned(const QString &engineId)
{
    QVariantList rows;
    QString error;
    // A failed query, no row or an empty first row all read as not pinned.
    if (!run("engine.isPinned",
             {QVariant::fromValue(instanceId()), QVariant::fromValue(m_packageType), engineIdWithoutVersion(engineId)},
             rows, error)) {
        VRK_LOG(Log::LevelError, 3414, kCategory, "Checking package pinned state has failed",
                logField("error", error));
        return false;
    }
    const QVariantList first = rows.value(0).toList();
    return !first.isEmpty() && first.first().toBool();
}

bool PackageDatabase::pinEngine(const QString &engineId, bool pinned)
{
    QVariantList rows;
    QString error;
    // pinned is sent as 1 or 0; the call counts as done only when the first returned cell holds
    // non-empty text.
    if (!run("engine.pinEngine",
             {QVariant::fromValue(instanceId()), engineIdWithoutVersion(engineId), QVariant::fromValue(m_packageType),
              code(pinned ? 1 : 0)},
             rows, error)) {
        VRK_LOG(Log::LevelError, 3415, kCategory, "Set engine pinned state has failed", logField("error", error));
        return false;
    }
    const QVariantList first = rows.value(0).toList();
    return !first.isEmpty() && !first.first().toString().isEmpty();
}

bool PackageDatabase::toggleEngineOnOff(const QString &engineId, int state)
{
    QVariantList rows;
    QString error;
    // kLiveStates goes as one text argument listing state codes. The first returned cell is read
    // as a count, and only a count above zero marks a change and returns true.
    if (!run("engine.toggleEngineOnOff",
             {QVariant::fromValue(instanceId()), QVariant::fromValue(m_packageType), kLiveStates,
              engineIdWithoutVersion(engineId), code(state)},
             rows, error)) {
        VRK_LOG(Log::LevelError, 1603, kCategory, "Enabling engine failed", logField("error", error),
                logField("engineId", engineId));
        return false;
    }
    const QVariantList first = rows.value(0).toList();
    if (first.isEmpty() || first.first().toInt() <= 0)
        return false;
    markChanged();
    return true;
}

QString PackageDatabase::insertPackage(const QDir &baseDirectory, const QString &engineId,
                                       const QString &packageVersion, int state, bool generated)
{
    // The id becomes part of a path: it must stay one name inside the base
    // folder.
    if (!isValidEngineId(engineId)) {
        VRK_LOG(Log::LevelWarning, 862, kCategory, "Can't create folder for new package",
                logField("basePath", baseDirectory.path()));
        return QString();
    }
    // QTemporaryDir fills the six X's with random characters and creates the folder, for example
    // 'eng_a1B2c3' under baseDirectory.
    const QString folderTemplate = baseDirectory.absoluteFilePath(QStringLiteral("%1_XXXXXX").arg(engineId));
    // The folder is held in a QTemporaryDir with auto-remove on, so every return before the end
    // deletes the folder just made; setAutoRemove(false) at the end keeps it.
    std::unique_ptr<QTemporaryDir> directory;
    QString path;
    QString folder;
    for (int draw = 0;; ++draw) {
        // After kFolderNameDraws taken names in a row, the method gives up without inserting
        // anything.
        if (draw == kFolderNameDraws) {
            VRK_LOG(Log::LevelWarning, 255, kCategory, "Checking folder uniqueness failed",
                    logField("error", QStringLiteral("No unused folder name after %1 attempts").arg(kFolderNameDraws)));
            return QString();
        }
        // The taken folder goes only once the next one exists, so the next
        // name differs from it.
        directory = std::make_unique<QTemporaryDir>(folderTemplate);
        path = directory->path();
        VRK_LOG(Log::LevelDebug, 930, kCategory, "Generated folder name for new package", logField("folder", path));
        // An empty path means QTemporaryDir could not create the folder.
        if (path.isEmpty()) {
            VRK_LOG(Log::LevelWarning, 862, kCategory, "Can't create folder for new package",
                    logField("basePath", baseDirectory.path()));
            return QString();
        }
        // Only the last path component is kept, since rows store names that removeFolder resolves
        // against m_baseFolder.
        folder = QFileInfo(path).fileName();
        QVariantList rows;
        QString error;
        // A returned row means the name is already taken, so another name is drawn; an empty reply
        // ends the loop.
        if (!run("engine.isUniqueEngineFolder",
                 {QVariant::fromValue(instanceId()), QVariant::fromValue(m_packageType), folder, code(Removed),
                  code(DownloadFailed)},
                 rows, error)) {
            VRK_LOG(Log::LevelWarning, 255, kCategory, "Checking folder uniqueness failed", logField("error", error));
            return QString();
        }
        if (rows.isEmpty())
            break;
    }

    QVariantList rows;
    QString error;
    // The row stores the stripped and the full engine id, the type, version, folder name,
    // generated flag, the current time in milliseconds and the state.
    if (!run("engine.insertPackage",
             {QVariant::fromValue(instanceId()), engineIdWithoutVersion(engineId), engineId,
              QVariant::fromValue(m_packageType), packageVersion, folder, code(generated ? 1 : 0),
              QVariant::fromValue(QDateTime::currentMSecsSinceEpoch()), code(state)},
             rows, error)) {
        VRK_LOG(Log::LevelWarning, 256, kCategory, "Creating new package in database failed",
                logField("error", error));
        return QString();
    }
    // A missing or empty first cell in the reply leads to a blank configuration for the engine.
    const QVariantList first = rows.value(0).toList();
    if (first.isEmpty() || first.first().toString().isEmpty())
        addBlankConfiguration(engineId);
    markChanged();
    directory->setAutoRemove(false);
    return path;
}

void PackageDatabase::updateArchive(const QString &folder, const PackageDescriptor &descriptor)
{
    QVariantList rows;
    QString error;
    // Stores the archive name, engine name and engine type from the descriptor on this folder's
    // row; a failure is only logged, and markChanged is not called.
    if (!run("engine.updateArchive",
             {QVariant::fromValue(instanceId()), QVariant::fromValue(m_packageType), descriptor.archive.name,
              descriptor.engine.name, descriptor.engine.type, folder},
             rows, error)) {
        VRK_LOG(Log::LevelError, 253, kCategory, "Updating package archive failed", logField("error", error),
                logField("packageFolder", folder));
    }
}

// Returns false only when the query fails; an update that matches no row still returns true and
// marks a change.
bool PackageDatabase::updateState(const QString &folder, int state)
{
    QVariantList rows;
    QString error;
    if (!run("engine.updateState",
             {QVariant::fromValue(instanceId()), QVariant::fromValue(m_packageType), code(state), folder}, rows,
             error)) {
        VRK_LOG(Log::LevelError, 252, kCategory, "Updating package state failed", logField("error", error),
                logField("packageFolder", folder));
        return false;
    }
    markChanged();
    return true;
}

// Succeeds only if the reply lists stagingFolder with the Production state. Any non-empty reply
// marks a change, even when that check then fails.
bool PackageDatabase::activatePackage(const QString &stagingFolder, const QString &productionFolder)
{
    QVariantList rows;
    QString error;
    if (!run("engine.activatePackage",
             {QVariant::fromValue(instanceId()), QVariant::fromValue(m_packageType), stagingFolder, productionFolder},
             rows, error)) {
        VRK_LOG(Log::LevelError, 252, kCategory, "Updating package state failed", logField("error", error),
                logField("packageFolder", stagingFolder));
        return false;
    }
    if (rows.isEmpty())
        return false;
    markChanged();
    for (const QVariant &row : rows) {
        const QVariantList columns = row.toList();
        if (columns.value(0).toString() == stagingFolder && columns.value(1).toInt() == Production)
            return true;
    }
    return false;
}

void PackageDatabase::setErrorPackage(const QString &folder)
{
    QVariantList rows;
    QString error;
    // The folder's row takes the DownloadFailed code.
    if (!run("engine.setErrorPackage",
             {QVariant::fromValue(instanceId()), QVariant::fromValue(m_packageType), folder, code(DownloadFailed)},
             rows, error)) {
        VRK_LOG(Log::LevelError, 1100, kCategory, "Failing package failed", logField("error", error));
    }
    markChanged();
}

void PackageDatabase::removePackage(const QString &folder)
{
    QVariantList rows;
    QString error;
    // The query returns the folder to delete. A failed query is treated like an empty reply, so
    // nothing is deleted and no change is marked.
    if (!run("engine.removePackage", {QVariant::fromValue(instanceId()), QVariant::fromValue(m_packageType), folder},
             rows, error)) {
        VRK_LOG(Log::LevelError, 343, kCategory, "Removing package failed", logField("error", error));
        rows.clear();
    }
    if (rows.isEmpty()) {
        VRK_LOG(Log::LevelInfo, 4343, kCategory, "Returned result list is empty");
        return;
    }
    // Only the first cell of the first row is used.
    removeFolder(rows.first().toList().value(0).toString());
    markChanged();
}

void PackageDatabase::removeFolder(const QString &folder)
{
    // The answer comes from the database, which is not to decide what this
    // process deletes outside its own package folders.
    bool removed = false;
    if (isPlainName(folder)) {
        const QString path = m_baseFolder.absoluteFilePath(folder);
        // removeRecursively would empty the folder a link points to.
        if (QFileInfo(path).isSymLink())
            removed = QFile::remove(path);
        else
            removed = QDir(path).removeRecursively();
    }
    // The warning is also logged when the name was rejected, since removed then stays false.
    if (!removed)
        VRK_LOG(Log::LevelWarning, 4344, kCategory, "Removing download folder failed", logField("folder", folder));
}

QStringList PackageDatabase::getEngineIdsByState(int state)
{
    QVariantList rows;
    QString error;
    if (!run("engine.getEngineIdsByState",
             {QVariant::fromValue(instanceId()), QVariant::fromValue(m_packageType), code(state)}, rows, error)) {
        VRK_LOG(Log::LevelError, 4098, kCategory, "Failed get engine by state", logField("error", error),
                logField("state", state));
        return {};
    }
    return firstColumnTexts(rows);
}

// A failed query or no row gives a default PackageRecord with an empty engineId, which is what
// isEngineDisabled tests; only the first row is read.
PackageRecord PackageDatabase::fetchPackageOfEngine(const QString &engineId, int state)
{
    VRK_LOG(Log::LevelDebug, 926, kCategory, "Getting package", logField("engineId", engineId),
            logField("state", state));
    QVariantList rows;
    QString error;
    if (!run("engine.fetchPackageOfEngine",
             {QVariant::fromValue(instanceId()), QVariant::fromValue(m_packageType), engineIdWithoutVersion(engineId),
              code(state)},
             rows, error)) {
        VRK_LOG(Log::LevelError, 342, kCategory, "Getting update package information failed",
                logField("error", error));
        return PackageRecord();
    }
    if (rows.isEmpty())
        return PackageRecord();
    return readPackageRecord(rows.first().toList());
}

QList<PackageRecord> PackageDatabase::fetchPackages()
{
    QVariantList rows;
    QString error;
    if (!run("engine.fetchPackages",
             {QVariant::fromValue(instanceId()), QVariant::fromValue(m_packageType), code(Production), code(Removed)},
             rows, error)) {
        VRK_LOG(Log::LevelError, 341, kCategory, "Getting update package information failed",
                logField("error", error));
        return {};
    }
    return readPackages(rows);
}

QList<PackageRecord> PackageDatabase::fetchPackagesByState(int state)
{
    QVariantList rows;
    QString error;
    if (!run("engine.fetchPackagesByState",
             {QVariant::fromValue(instanceId()), QVariant::fromValue(m_packageType), code(state)}, rows, error)) {
        VRK_LOG(Log::LevelError, 945, kCategory, "Getting update package information based on state failed",
                logField("error", error));
        return {};
    }
    return readPackages(rows);
}

bool PackageDatabase::fetchKeptPackagesOfEngine(const QString &engineId, QList<PackageRecord> &packages)
{
    // The list is cleared first, so a failed query leaves it empty and returns false. engineId is
    // sent as given, without stripping.
    packages.clear();
    QVariantList rows;
    QString error;
    if (!run("engine.fetchKeptPackagesOfEngine",
             {QVariant::fromValue(instanceId()), QVariant::fromValue(m_packageType), engineId, code(Removed)}, rows,
             error)) {
        VRK_LOG(Log::LevelError, 7312, kCategory, "Getting the kept packages of engine failed",
                logField("error", error), logField("engineId", engineId));
        return false;
    }
    packages = readPackages(rows);
    return true;
}

QList<PackageRecord> PackageDatabase::fetchGlobalAVNames()
{
    QVariantList rows;
    QString error;
    // Unlike the other queries, no instance id is sent. Only name and engineId are filled in, and
    // rows with fewer than two columns are skipped.
    if (!run("engine.fetchGlobalAVNames", {QVariant::fromValue(m_packageType), code(Removed)}, rows, error)) {
        VRK_LOG(Log::LevelError, 4345, kCategory, "Getting all AVs name failed", logField("error", error));
        return {};
    }
    QList<PackageRecord> records;
    for (const QVariant &row : rows) {
        const QVariantList columns = row.toList();
        if (columns.size() < 2)
            continue;
        PackageRecord record;
        record.name = columns.at(0).toString();
        record.engineId = columns.at(1).toString();
        records.append(record);
    }
    return records;
}

int PackageDatabase::fetchPackageStateByFolder(const QString &folder)
{
    QVariantList rows;
    QString error;
    if (!run("engine.fetchPackageStateByFolder",
             {QVariant::fromValue(instanceId()), QVariant::fromValue(m_packageType), folder}, rows, error)) {
        VRK_LOG(Log::LevelError, 1227, kCategory, "Check package status failed", logField("error", error));
        return -1;
    }
    // -1 stands for a failed query, no row, or a first cell that is not an integer.
    const QVariantList first = rows.value(0).toList();
    if (first.isEmpty())
        return -1;
    bool ok = false;
    const int state = first.first().toInt(&ok);
    return ok ? state : -1;
}

QString PackageDatabase::selectLatestFolderById(const QString &engineId, bool exact)
{
    QVariantList rows;
    QString error;
    // With exact set the full id is compared; otherwise engineIdLikePattern(engineId) is sent in
    // its place. The first cell of the first row is taken as the folder.
    if (!run("engine.selectLatestFolderById",
             {QVariant::fromValue(instanceId()), QVariant::fromValue(m_packageType),
              exact ? engineId : engineIdLikePattern(engineId), kLiveStates},
             rows, error)) {
        VRK_LOG(Log::LevelError, 642, kCategory, "Check package status failed", logField("error", error));
        return QString();
    }
    const QVariantList first = rows.value(0).toList();
    return first.isEmpty() ? QString() : first.first().toString();
}

QList<QPair<int, QString>> PackageDatabase::fetchManualUpdatable(const QString &engineId)
{
    QVariantList rows;
    QString error;
    // engineId is sent unstripped, and kManualUpdateStates goes as one text list; each row gives a
    // state and a folder.
    if (!run("engine.fetchManualUpdatable",
             {QVariant::fromValue(instanceId()), QVariant::fromValue(m_packageType), engineId, kManualUpdateStates},
             rows, error)) {
        VRK_LOG(Log::LevelError, 641, kCategory, "Getting package state information failed",
                logField("error", error));
        return {};
    }
    QList<QPair<int, QString>> packages;
    for (const QVariant &row : rows) {
        const QVariantList columns = row.toList();
        // A short row would read as a downloading package with no folder.
        if (columns.size() < 2)
            continue;
        packages.append({columns.at(0).toInt(), columns.at(1).toString()});
    }
    return packages;
}

bool PackageDatabase::isDownloaded(const QString &engineId, const QString &packageVersion)
{
    QVariantList rows;
    QString error;
    // Any returned row counts as downloaded, and a failed query reads as not downloaded.
    if (!run("engine.fetchDownloaded",
             {QVariant::fromValue(instanceId()), QVariant::fromValue(m_packageType), engineId, packageVersion,
              code(Downloading), code(ContentInvalid), code(DownloadFailed)},
             rows, error)) {
        VRK_LOG(Log::LevelError, 428, kCategory, "Check package was downloaded status failed",
                logField("error", error));
        return false;
    }
    return !rows.isEmpty();
}

bool PackageDatabase::isUpdatable(const QString &engineId, const QString &packageVersion)
{
    VRK_LOG(Log::LevelDebug, 928, kCategory, "Checking if package is updatable", logField("engineId", engineId),
            logField("packageVersion", packageVersion));
    // A package that is already downloaded is never updatable. Otherwise it is updatable only when
    // fetchUpdatable returns no row, and a failed query reads as not updatable.
    if (isDownloaded(engineId, packageVersion))
        return false;
    QVariantList rows;
    QString error;
    if (!run("engine.fetchUpdatable",
             {QVariant::fromValue(instanceId()), QVariant::fromValue(m_packageType), engineId, packageVersion,
              code(DownloadFailed), code(Staging)},
             rows, error)) {
        VRK_LOG(Log::LevelError, 254, kCategory, "Check package updatable status failed", logField("error", error),
                logField("engineId", engineId), logField("packageVersion", packageVersion));
        return false;
    }
    return rows.isEmpty();
}

bool PackageDatabase::isBrandNew(const QString &engineId)
{
    // An engine is brand new when no live folder matches its id pattern.
    return selectLatestFolderById(engineId, false).isEmpty();
}

bool PackageDatabase::isEngineDisabled(const QString &engineId)
{
    VRK_LOG(Log::LevelDebug, 929, kCategory, "Checking if package is disabled", logField("engineId", engineId));
    // The engine is disabled when fetchPackageOfEngine finds one of its packages in the Disabled
    // state.
    return !fetchPackageOfEngine(engineId, Disabled).engineId.isEmpty();
}

bool PackageDatabase::updateStateOfLatest(const QString &engineId, int state, bool exact)
{
    // When no live folder is found, the method returns false without any update; exact is passed
    // on to selectLatestFolderById.
    const QString folder = selectLatestFolderById(engineId, exact);
    if (folder.isEmpty())
        return false;
    return updateState(folder, state);
}

} // namespace vrk::update
