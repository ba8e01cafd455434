/*
 * Builds, on the pool's thread, the list of packages to fetch from a metadescriptor offer.
 * getPackageDownloadList_slot keeps one entry per engine key, drops disabled engines and passes
 * each survivor to addToDownloadList twice, once for the engine package and once for the database
 * package. addToDownloadList filters on pins, updatability and newer kept versions.
 * createPackageFromDescriptor then retires older rows of the same engine pattern, inserts a
 * Downloading row and returns a RemoteFile aimed at the descriptor file in that new folder.
 * safeRemoveFolder does the folder deletions, and it never leaves the base folder it is given.
 */
#include "common/update/updatepool.h"

#include "common/log/logger.h"
#include "common/update/packagedatabase.h"
#include "common/update/packagestate.h"

#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>

namespace vrk::update {

namespace {

const char kCategory[] = "common.update";

// An id becomes a folder name and a LIKE pattern: one that breaks the
// engine-id rule could retire the packages of another engine and then fail
// to be created, so such an entry is dropped before anything is compared.
void logRefusedEngineId(const QString &engineId)
{
    VRK_LOG(Log::LevelWarning, 7140, kCategory, "Engine id of metadescriptor entry is not valid, entry skipped",
            logField("engineId", engineId));
}

// The interface version, when the id has one that fits 32 bits; an
// oversized number is no more comparable than a missing one.
bool readInterfaceVersion(const QString &engineId, quint32 &version)
{
    // The first run of digits between two underscores is the interface version, so "av_12_x" reads
    // 12. toUInt fails on anything above 4294967295, and the id is then treated like one with no
    // version.
    static const QRegularExpression versionPart(QStringLiteral("_(\\d+)_"));
    const QRegularExpressionMatch match = versionPart.match(engineId);
    if (!match.hasMatch())
        return false;
    bool ok = false;
    version = match.captured(1).toUInt(&ok, 10);
    return ok;
}

} // namespace

// True only when newId's interface version is strictly higher: "av_3_x" against "av_5_x" is true.
// "av_5_x" against "av_5_y" is false with sameVersion set. When either id has no version, matched
// is false and sameVersion is left as the caller set it.
bool UpdatePool::checkEngineIdNewer(const QString &current, const QString &newId, bool &matched, bool &sameVersion)
{
    quint32 currentVersion = 0;
    quint32 newVersion = 0;
    if (!readInterfaceVersion(current, currentVersion) || !readInterfaceVersion(newId, newVersion)) {
        VRK_LOG(Log::LevelDebug, 4399, kCategory, "Engine id does not match regex", logField("current", current),
                logField("new", newId));
        matched = false;
        return false;
    }
    matched = true;
    sameVersion = false;
    if (currentVersion < newVersion)
        return true;
    if (currentVersion > newVersion) {
        VRK_LOG(Log::LevelDebug, 4400, kCategory, "Old package has newer engine ID, not adding to list",
                logField("current", current), logField("new", newId));
        return false;
    }
    sameVersion = true;
    return false;
}

void UpdatePool::getPackageDownloadList_slot(MetaDescriptor metaDescriptor, RemoteFileList *list)
{
    // Without a list there is nowhere to put results, so nothing is checked, logged or inserted.
    if (!list)
        return;
    VRK_LOG(Log::LevelDebug, 919, kCategory, "Checking what to update");

    // Entries sharing an engine key collapse to one. The first one seen stays unless a later one
    // carries a higher interface version. QMap then visits the survivors in key order.
    QMap<QString, MetaDescriptorEntry> byEngine;
    for (const MetaDescriptorEntry &entry : qAsConst(metaDescriptor.entries)) {
        if (!isValidEngineId(entry.engineId)) {
            logRefusedEngineId(entry.engineId);
            continue;
        }
        const QString key = engineKey(entry.engineId);
        const auto stored = byEngine.find(key);
        if (stored == byEngine.end()) {
            byEngine.insert(key, entry);
            continue;
        }
        bool matched = false;
        bool sameVersion = false;
        // A false result covers equal versions, a lower version and an unreadable id, so in each
        // of those cases the stored entry is kept.
        if (checkEngineIdNewer(stored->engineId, entry.engineId, matched, sameVersion))
            *stored = entry;
    }

    for (const MetaDescriptorEntry &entry : qAsConst(byEngine)) {
        const bool disabled = m_engineStore->isEngineDisabled(entry.engineId);
        VRK_LOG(Log::LevelDebug, 920, kCategory, "Checking descriptor", logField("engId", entry.engineId),
                logField("engPckVer", entry.enginePackageVersion), logField("dbPckVer", entry.databasePackageVersion),
                logField("isDisabled", disabled));
        // A disabled engine gets neither its engine package nor its database package.
        if (disabled)
            continue;
        addToDownloadList(entry, ContentType::Engine, list);
        addToDownloadList(entry, ContentType::Database, list);
    }
}

void UpdatePool::addToDownloadList(const MetaDescriptorEntry &entry, int contentType, RemoteFileList *list)
{
    PackageDatabase *store = nullptr;
    QString version;
    if (contentType == ContentType::Engine) {
        store = m_engineStore;
        version = entry.enginePackageVersion;
    } else if (contentType == ContentType::Database) {
        store = m_databaseStore;
        version = entry.databasePackageVersion;
    } else {
        return;
    }

    // A database package is fetched only alongside an engine package version, unless
    // acceptsDatabaseWithoutEngine was set before the thread started.
    const bool needsEnginePackage = contentType == ContentType::Engine || !acceptsDatabaseWithoutEngine;
    if (needsEnginePackage && entry.enginePackageVersion.isEmpty())
        return;
    if (store->isPinned(entry.engineId))
        return;
    if (!store->isUpdatable(entry.engineId, version))
        return;
    // Before anything is retired: an older offer must not displace what the
    // pool holds.
    if (isOlderThanKept(contentType, entry.engineId, version, QStringLiteral("metadescriptor")))
        return;
    VRK_LOG(Log::LevelDebug, 4397, kCategory, "Package updatable", logField("engineId", entry.engineId),
            logField("packageType", contentType));

    // This call changes the store: it may delete or retire old rows and folders and insert a
    // Downloading row. An empty filePath means it refused, and nothing is appended.
    RemoteFile remoteFile = createPackageFromDescriptor(entry, contentType);
    if (remoteFile.filePath.isEmpty())
        return;
    // The hook comes from the virtual checkDatabasePackage, which answers false unless a subclass
    // overrides it.
    if (contentType == ContentType::Database)
        remoteFile.databaseHook = checkDatabasePackage(entry, remoteFile);
    VRK_LOG(Log::LevelDebug, 4398, kCategory, "Package will be downloaded", logField("engineId", entry.engineId),
            logField("packageType", contentType), logField("targetPath", remoteFile.filePath));
    if (list)
        list->append(remoteFile);
}

RemoteFile UpdatePool::createPackageFromDescriptor(const MetaDescriptorEntry &entry, int contentType)
{
    VRK_LOG(Log::LevelDebug, 910, kCategory, "Generating RemoteFile");
    const bool engine = contentType == ContentType::Engine;
    const QDir &baseDir = engine ? m_enginePackagesDir : m_databasePackagesDir;
    PackageDatabase *store = engine ? m_engineStore : m_databaseStore;
    const QString &version = engine ? entry.enginePackageVersion : entry.databasePackageVersion;
    const QString &url = engine ? entry.engineDescriptorUrl : entry.databaseDescriptorUrl;
    const QString &hash = engine ? entry.engineDescriptorHash : entry.databaseDescriptorHash;
    VRK_LOG(Log::LevelDebug, 911, kCategory, "RemoteFile details", logField("url", url),
            logField("dir", baseDir.absolutePath()), logField("version", version), logField("hash", hash));

    // Checked again here because this method is public and may be reached without the filtering in
    // getPackageDownloadList_slot.
    if (!isValidEngineId(entry.engineId)) {
        logRefusedEngineId(entry.engineId);
        return RemoteFile();
    }

    // Rows are matched by engine pattern, not by exact id, so rows holding other interface
    // versions of the same engine are found too.
    const QString pattern = enginePattern(entry.engineId);
    const Packages packages = store->fetchPackages();
    for (const Package &package : packages) {
        if (enginePattern(package.engineId) != pattern)
            continue;
        VRK_LOG(Log::LevelDebug, 912, kCategory, "Found previous package with same engine id");
        bool matched = false;
        bool sameVersion = false;
        const bool newer = checkEngineIdNewer(package.engineId, entry.engineId, matched, sameVersion);
        // A row whose id, or the offered id, has no readable interface version is left untouched.
        if (!newer && !matched)
            continue;
        // The store holds a higher interface version, so the offer is refused by returning an
        // empty RemoteFile, and no row is inserted.
        if (!newer && !sameVersion) {
            VRK_LOG(Log::LevelDebug, 2122, kCategory, "Old package has newer ID", logField("current", entry.engineId),
                    logField("db", package.engineId));
            return RemoteFile();
        }
        // Staging and Production rows of an equal or lower interface version stay in place, folder
        // included.
        if (package.state == PackageState::Staging || package.state == PackageState::Production)
            continue;
        // Rows that never finished arriving are deleted outright. Any other state is kept as a
        // Removed row, and its descriptor is dropped from the cache by absolute path.
        if (package.state == PackageState::Downloading || package.state == PackageState::DownloadFailed) {
            VRK_LOG(Log::LevelDebug, 913, kCategory, "Removing previous package with same engine id");
            store->removePackage(package.folder);
        } else {
            VRK_LOG(Log::LevelDebug, 914, kCategory, "Updating old package's state to Removed");
            store->updateState(package.folder, PackageState::Removed);
            forgetDescriptor(baseDir.absoluteFilePath(package.descPath));
        }
        VRK_LOG(Log::LevelDebug, 915, kCategory, "Safe removing old package folder",
                logField("dir", baseDir.absolutePath()), logField("folder", package.folder));
        safeRemoveFolder(baseDir, package.folder);
    }

    VRK_LOG(Log::LevelDebug, 916, kCategory, "Creating new package folder");
    // The folder path of the new row comes back, and the false flag marks it as not generated. An
    // empty path means the insert failed, and no RemoteFile is produced.
    const QString path = store->insertPackage(QDir(baseDir.absolutePath()), entry.engineId, version,
                                              PackageState::Downloading, false);
    if (path.isEmpty())
        return RemoteFile();

    RemoteFile remoteFile;
    remoteFile.url = QUrl(url);
    // The download target is the descriptor file inside the new row's folder.
    remoteFile.filePath = QDir(path).filePath(kDescriptorFileName);
    remoteFile.hash = hash;
    remoteFile.size = -1;
    remoteFile.databaseHook = false;
    VRK_LOG(Log::LevelDebug, 917, kCategory, "RemoteFile created", logField("url", url),
            logField("path", remoteFile.filePath), logField("hash", hash));
    return remoteFile;
}

bool UpdatePool::safeRemoveFolder(const QDir &baseDir, const QString &folderName)
{
    // A name that is empty, "." or "..", or that holds a "/" could reach the base itself or leave
    // it, so it is refused before any path is built.
    if (folderName.isEmpty() || folderName == QLatin1String(".") || folderName == QLatin1String("..") ||
        folderName.contains(QLatin1Char('/')))
        return false;
    const QString root = QDir::cleanPath(baseDir.absolutePath());
    const QString target = QDir::cleanPath(baseDir.absoluteFilePath(folderName));
    // The trailing slash keeps a sibling out. With a root of "/pkg", the target "/pkg2/a" does not
    // start with "/pkg/" and is refused.
    const QString inside = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    if (target == root || !target.startsWith(inside))
        return false;
    const QFileInfo info(target);
    const bool isLink = info.isSymLink();
    // A dangling link reports exists() as false but isSymLink() as true, so it still goes through
    // to removal.
    if (!isLink && !info.exists())
        return false;

    bool removed = false;
    // A link goes as a link: what it points to is not ours to delete.
    if (isLink || !info.isDir())
        removed = QFile::remove(target);
    else
        removed = QDir(target).removeRecursively();
    if (!removed)
        VRK_LOG(Log::LevelWarning, 1785, kCategory, "Removing folder failed", logField("folder", target));
    return removed;
}

} // namespace vrk::update
