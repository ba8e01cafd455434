/*
 * Picks update packages out of a shared pickup folder and hands usable ones to the update pool,
 * remembering which descriptor and archive pairs reached an outcome that cannot change until a
 * file does. run() walks the given list and passes each ".yml" path to applyUpdate. applyUpdate
 * identifies the descriptor and its archive by device, inode, size and modification time, skips
 * pairs found in m_settled, and otherwise parses the descriptor, asks the pool and uploads.
 * Settled pairs met in this run, skipped or newly decided, go into m_settledAfter, while m_settled
 * is only read. removePickedUpFiles deletes what was taken when removeUpdates is set.
 */
#include "common/base/exception.h"
#include "common/log/logger.h"
#include "common/update/packagedescriptor.h"
#include "common/update/updatepool.h"
#include "common/update/updatewatcher.h"
#include "platform/files/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <memory>
#include <optional>

namespace vrk::update {

namespace {

const char kCategory[] = "common.update";
const char kWorkflowCategory[] = "common.workflow";

// What a file is remembered by: a difference in any field makes it another file, so an edit, a
// replacement or a touch gets the package checked again.
struct FileIdentity
{
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 mtimeNs = 0;
};

// Only a regular file counts: a link in the shared folder is never followed.
std::optional<FileIdentity> regularFile(const QString &path)
{
    const platform::FileEntry entry = platform::entryAt(path, platform::Links::Refuse);
    if (entry.type != platform::EntryType::Regular)
        return std::nullopt;
    return FileIdentity{entry.device, entry.inode, entry.size, entry.modifiedNs};
}

// A descriptor alone gets a zeroed archive half; that is the key for a descriptor that failed to
// parse, and the one the first skip check looks up.
PickupFingerprint fingerprintOf(const FileIdentity &descriptor, const FileIdentity &archive = FileIdentity())
{
    PickupFingerprint fingerprint;
    fingerprint.descriptorDevice = descriptor.device;
    fingerprint.descriptorInode = descriptor.inode;
    fingerprint.descriptorSize = descriptor.size;
    fingerprint.descriptorMtimeNs = descriptor.mtimeNs;
    fingerprint.archiveDevice = archive.device;
    fingerprint.archiveInode = archive.inode;
    fingerprint.archiveSize = archive.size;
    fingerprint.archiveMtimeNs = archive.mtimeNs;
    return fingerprint;
}

// A nullopt now, for a file gone or no longer regular, never counts as the same file.
bool sameFile(const std::optional<FileIdentity> &now, const FileIdentity &before)
{
    return now && now->device == before.device && now->inode == before.inode && now->size == before.size
        && now->mtimeNs == before.mtimeNs;
}

Exception notRegularDescriptor(const QString &path)
{
    return Exception(QStringLiteral("Update descriptor is not a regular file in the pickup folder: %1").arg(path));
}

Exception missingArchive(const QString &path)
{
    return Exception(QStringLiteral("Update missing archive, only descriptor is present: %1").arg(path));
}

// A pool that no longer runs answers every question with no, which says
// nothing about the package.
bool poolAnswers(const UpdatePool *pool)
{
    return pool->isRunning() && !pool->isInterruptionRequested();
}

Exception poolNotRunning()
{
    return Exception(QStringLiteral("Update pool is not running"));
}

bool isPlainName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/'));
}

} // namespace

bool PickupFingerprint::operator==(const PickupFingerprint &other) const
{
    return descriptorDevice == other.descriptorDevice && descriptorInode == other.descriptorInode
        && descriptorSize == other.descriptorSize && descriptorMtimeNs == other.descriptorMtimeNs
        && archiveDevice == other.archiveDevice && archiveInode == other.archiveInode
        && archiveSize == other.archiveSize && archiveMtimeNs == other.archiveMtimeNs;
}

// Hashes the same eight fields that operator== compares, so equal fingerprints hash equally, as
// QSet needs; the signed sizes and times are cast only so that all eight fit one array.
uint qHash(const PickupFingerprint &fingerprint, uint seed)
{
    const quint64 parts[] = {fingerprint.descriptorDevice,         fingerprint.descriptorInode,
                             quint64(fingerprint.descriptorSize),  quint64(fingerprint.descriptorMtimeNs),
                             fingerprint.archiveDevice,            fingerprint.archiveInode,
                             quint64(fingerprint.archiveSize),     quint64(fingerprint.archiveMtimeNs)};
    return ::qHashRange(std::begin(parts), std::end(parts), seed);
}

PickupFolderChecker::PickupFolderChecker(const QString &pickupPath, UpdatePool *pool, bool removeUpdates,
                                         const QStringList &files, const PickupFingerprints &settled)
    : pickupPath(pickupPath), pool(pool), removeUpdates(removeUpdates), files(files), m_settled(settled)
{
}

void PickupFolderChecker::run()
{
    // Interruption is checked only between files, not inside applyUpdate.
    for (const QString &path : qAsConst(files)) {
        if (isInterruptionRequested())
            break;
        // Only descriptors start a package; archives in the list are reached through their
        // descriptor. The suffix test is case-sensitive, so "x.YML" is passed over.
        if (!path.endsWith(QLatin1String(".yml"), Qt::CaseSensitive))
            continue;
        VRK_LOG(Log::LevelDebug, 1065, kCategory, "Checking", logField("fileName", path));
        applyUpdate(path);
    }
}

void PickupFolderChecker::applyUpdate(const QString &path)
{
    const QString folder = QDir::cleanPath(QDir(pickupPath).absolutePath());
    const QFileInfo descriptorInfo(path);
    const QString descriptorPath = descriptorInfo.absoluteFilePath();
    // A descriptor path outside the pickup folder itself, in a subfolder or elsewhere, is treated
    // like a non-regular one, so nothing outside the folder is read.
    const std::optional<FileIdentity> descriptorFile = QDir::cleanPath(descriptorInfo.absolutePath()) == folder
        ? regularFile(descriptorPath)
        : std::nullopt;

    // A descriptor that failed to read is known by itself alone; skipping
    // it before reading spares a re-read of what cannot have changed.
    if (descriptorFile && m_settled.contains(fingerprintOf(*descriptorFile))) {
        // Carried over so that the skip holds in the next round too: only the fingerprints met in
        // this run end up in m_settledAfter.
        m_settledAfter.insert(fingerprintOf(*descriptorFile));
        VRK_LOG(Log::LevelDebug, 7151, kCategory, "Pickup package unchanged since its last check, skipped",
                logField("fileName", path));
        return;
    }

    VRK_LOG(Log::LevelDebug, 1066, kCategory, "Trying to apply update", logField("fileName", path));

    // Set once the outcome is known to stay the same until a file changes.
    std::optional<PickupFingerprint> outcome;
    try {
        if (!descriptorFile)
            throw notRegularDescriptor(path);

        // A file we may not read says nothing about its content; a chmod
        // would not change what it is remembered by.
        if (!platform::mayRead(descriptorPath))
            throw Exception(QStringLiteral("Parsing descriptor error: %1 (%2)").arg(path, qt_error_string(errno)));

        std::unique_ptr<PackageDescriptor> parsed;
        try {
            parsed = std::make_unique<PackageDescriptor>(path, false);
            parsed->parse();
        } catch (const Exception &) {
            // Only a parse failure is remembered this way: the descriptor's content alone decided
            // it, so the same error would come again until the descriptor changes.
            outcome = fingerprintOf(*descriptorFile);
            throw;
        }
        const PackageDescriptor &descriptor = *parsed;
        const QString archivePath = QDir(folder).filePath(descriptor.archive.name);
        // An archive name that is empty, ".", ".." or holds "/" is refused, so the archive is only
        // ever looked for directly in the pickup folder.
        const std::optional<FileIdentity> archiveFile =
            isPlainName(descriptor.archive.name) ? regularFile(archivePath) : std::nullopt;
        if (!archiveFile)
            throw missingArchive(path);

        const PickupFingerprint fingerprint = fingerprintOf(*descriptorFile, *archiveFile);
        if (m_settled.contains(fingerprint)) {
            m_settledAfter.insert(fingerprint);
            VRK_LOG(Log::LevelDebug, 7151, kCategory, "Pickup package unchanged since its last check, skipped",
                    logField("fileName", path));
            return;
        }

        // A no counts as the package's answer only while the pool runs. Otherwise poolNotRunning
        // is thrown with no outcome set, and the package is tried again later.
        const bool usable = pool->canUsePackage(descriptor) && pool->isEngineAccepted(descriptor.engine.id);
        if (!usable && !poolAnswers(pool))
            throw poolNotRunning();
        if (usable) {
            // Looked at again right before the pool copies them.
            if (!regularFile(descriptorPath))
                throw notRegularDescriptor(path);
            if (!regularFile(archivePath))
                throw missingArchive(path);
            QList<QString> taken;
            bool timedOut = false;
            const bool uploaded = pool->uploadPackageAndWait(path, taken, &timedOut);
            // Neither a time-out nor a stop says anything about the package.
            if (!uploaded && !timedOut && !poolAnswers(pool))
                throw poolNotRunning();
            // A time-out, or a stop of this checker, leaves the result open so that the pair is
            // tried again; otherwise both success and refusal are remembered.
            if (!timedOut && !isInterruptionRequested())
                outcome = fingerprint;
            if (!uploaded)
                throw Exception(QStringLiteral("Package is invalid"));
            VRK_LOG(Log::LevelDebug, 1067, kWorkflowCategory, "Update picked up successfully",
                    logField("fileName", path));
            // Removes the paths the pool reported as taken, not the two paths looked at here.
            if (removeUpdates)
                removePickedUpFiles(taken);
        } else {
            // Set before the throw, so the catch below only logs, and the refused pair is
            // remembered like an accepted one.
            outcome = fingerprint;
            if (removeUpdates)
                removePickedUpFiles({descriptorPath, archivePath});
            throw Exception(QStringLiteral("Can not use update, maybe already uploaded"));
        }
    } catch (const Exception &e) {
        VRK_LOG(Log::LevelWarning, 1068, kCategory, "Error applying update from pickup folder",
                logField("fileName", path), logField("reason", e.message()));
    } catch (const std::exception &e) {
        VRK_LOG(Log::LevelWarning, 1068, kCategory, "Error applying update from pickup folder",
                logField("fileName", path), logField("reason", QString::fromLocal8Bit(e.what())));
    }

    // Remembered only while the descriptor is still there as it was: a
    // removed one may come back with a reused inode.
    if (outcome && sameFile(regularFile(descriptorPath), *descriptorFile))
        m_settledAfter.insert(*outcome);
}

void PickupFolderChecker::removePickedUpFiles(const QList<QString> &paths)
{
    VRK_LOG(Log::LevelDebug, 1069, kWorkflowCategory, "Removing picked up updates from pickup folder");
    const QString folder = QDir::cleanPath(QDir(pickupPath).absolutePath());
    for (const QString &path : paths) {
        const QFileInfo info(path);
        const QString filePath = QDir::cleanPath(info.absoluteFilePath());
        // Only regular files directly in the folder; no permission change,
        // since removal needs none and a chmod would follow a link.
        if (QDir::cleanPath(info.absolutePath()) != folder || !regularFile(filePath))
            continue;
        VRK_LOG(Log::LevelDebug, 1070, kCategory, "Removing file", logField("filePath", filePath));
        QFile::remove(filePath);
    }
}

} // namespace vrk::update
