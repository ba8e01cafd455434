/*
 * Runs the update cycle on its own event-loop thread. Each cycle fetches the metadescriptor,
 * checks the offer against the serial and hash recorded for its source, and queues each package
 * descriptor the pool asks for. For each descriptor it then queues either the archive or only the
 * single files that the earlier database package lacks. Transfers run in the source HttpDownloader
 * and each ends in fileReceived_slot, which dispatches by file name to descriptorReceived_slot or
 * archiveReceived_slot. A package folder is handed to the pool once none of its transfers is
 * pending. pendingDownloads and m_transferFiles, keyed by local path, track open transfers, and
 * m_pendingCount mirrors their number for pendingCount(). Requests from other threads arrive
 * through queued signals.
 */
#include "common/update/updatedownloader.h"

#include "common/base/exception.h"
#include "common/base/hashutils.h"
#include "common/network/diskspace.h"
#include "common/network/downloadrequest.h"
#include "common/network/downloadresource.h"
#include "common/network/httpdownloader.h"
#include "common/network/networktext.h"
#include "common/log/logger.h"
#include "common/update/acceptedoffer.h"
#include "common/update/cappedfile.h"
#include "common/update/metadescriptorparser.h"
#include "common/update/packagedescriptor.h"
#include "common/update/packagestate.h"
#include "common/update/updatepool.h"
#include "common/update/updatevocabulary.h"
#include "common/update/updatewatcher.h"
#include "platform/files/files.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <limits>

namespace vrk::update {

namespace {

const char kCategory[] = "common.update";

constexpr int kCheckTimerMs = 5000;
constexpr int kRefreshTimerMs = 60000;

// A name from a descriptor or the pool that becomes one entry of a package
// folder; anything else could name a file elsewhere.
bool isPlainName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/'));
}

QString plainName(const QString &name, const char *what)
{
    if (!isPlainName(name))
        throw Exception(QStringLiteral("Invalid %1 in package descriptor: '%2'").arg(QLatin1String(what), name));
    return name;
}

// An archive named like a descriptor would be handled as one when it
// arrives: it could overwrite the descriptor and fetch itself for ever.
QString archiveName(const QString &name)
{
    // Any name ending in the descriptor file name is refused, a prefixed one too, before the
    // plain-name check.
    if (name.endsWith(kDescriptorFileName))
        throw Exception(QStringLiteral("Invalid archive name in package descriptor: '%1'").arg(name));
    return plainName(name, "archive name");
}

bool isSha256Hex(const QString &hash)
{
    // A 64-character hex digest marks an item whose stated size transferLimit takes as its cap.
    return hash.size() == 64 && isHexDigest(hash);
}

// Sizes come from outside: a negative one adds nothing and the sum stops at
// the largest value instead of wrapping.
qint64 addSize(qint64 sum, qint64 size)
{
    if (size <= 0)
        return sum;
    const qint64 max = std::numeric_limits<qint64>::max();
    // Example: with sum = max - 10 and size 20 the result is max rather than a negative total, so
    // oversized claims only make the space check fail.
    return size > max - sum ? max : sum + size;
}

qint64 transferLimit(const DownloadItem &item)
{
    // Descriptors get the parser's cap whatever size is claimed; an item with a SHA-256 hash is
    // capped at its stated size; any other item gets its size when that is not negative, else the
    // parser's cap.
    if (item.localPath.endsWith(kDescriptorFileName))
        return DescriptorParser::maxContentSize;
    if (isSha256Hex(item.hash))
        return item.size;
    return item.size >= 0 ? item.size : DescriptorParser::maxContentSize;
}

// The time limit of a queued transfer follows what it may write.
int transferTimeLimit(const DownloadItem &item, const TransferTimeLimits &limits)
{
    if (item.localPath.endsWith(kDescriptorFileName))
        return limits.descriptorMs;
    return limits.forPackage(transferLimit(item));
}

// The pool's QDir caches its absolute path lazily; resolving a copy of its
// text keeps this thread from writing into the pool's object.
QString baseFolder(const QDir &dir)
{
    return QDir::cleanPath(QDir(dir.path()).absolutePath());
}

std::shared_ptr<PackageDescriptor> readDescriptor(const QString &path)
{
    auto descriptor = std::make_shared<PackageDescriptor>(path, false);
    descriptor->parse();
    return descriptor;
}

} // namespace

int TransferTimeLimits::forPackage(qint64 bytes) const
{
    // In double: a size near the top of qint64 must not wrap on the way.
    const double rate = double(qMax<qint64>(floorBytesPerSecond, 1));
    // Example: packageStartMs 30000, a floor of 1000 bytes/s and 5,000,000 bytes give 30000 +
    // 5,000,000 = 5,030,000 ms. Negative inputs count as 0, and a rate of zero or below counts as
    // 1 byte/s.
    const double ms = double(qMax(packageStartMs, 0)) + double(qMax<qint64>(bytes, 0)) * 1000.0 / rate;
    const int max = std::numeric_limits<int>::max();
    // A result beyond the int range stops at INT_MAX instead of overflowing the conversion.
    return ms >= double(max) ? max : int(ms);
}

UpdateDownloader::UpdateDownloader(HttpDownloader *sourceDownloader, UpdatePool *pool, UpdateStatus *status)
    : sourceDownloader(sourceDownloader), pool(pool), status(status), m_watcher(std::make_unique<UpdateWatcher>(pool))
{
    // EventLoopThread moved this object before these members existed.
    m_updateTimer.moveToThread(this);
    m_watcher->moveToThread(this);
    m_watcher->checkTimer().setSingleShot(true);
    m_watcher->checkTimer().setInterval(kCheckTimerMs);
    m_watcher->refreshTimer().setInterval(kRefreshTimerMs);

    // Queued connections to this object itself: an emit from another thread runs the slot on this
    // object's thread, after the current event.
    connect(this, &UpdateDownloader::update_signal, this, &UpdateDownloader::update_slot, Qt::QueuedConnection);
    connect(this, &UpdateDownloader::modifyUpdateInterval_signal, this, &UpdateDownloader::modifyUpdateInterval_slot,
            Qt::QueuedConnection);
    connect(this, &UpdateDownloader::stopWatching_signal, this, &UpdateDownloader::stopWatching_slot,
            Qt::QueuedConnection);
    connect(this, &UpdateDownloader::setupWatching_signal, this, &UpdateDownloader::setupWatching_slot,
            Qt::QueuedConnection);
    // A timer tick is a scheduled run, so the disabled time windows apply; only a call with
    // isManual true passes them by.
    connect(&m_updateTimer, &QTimer::timeout, this, [this] { update_slot(false); });
    if (sourceDownloader) {
        connect(sourceDownloader, &HttpDownloader::downloadDone_signal, this, &UpdateDownloader::fileReceived_slot,
                Qt::QueuedConnection);
    }
}

UpdateDownloader::~UpdateDownloader()
{
    stop();
    if (sourceDownloader)
        disconnect(sourceDownloader, nullptr, this, nullptr);
    // While the source still runs it may write into these; once it stopped
    // nobody else will free them.
    if (!sourceDownloader || !sourceDownloader->isRunning())
        qDeleteAll(m_transferFiles);
    m_transferFiles.clear();
}

void UpdateDownloader::setUpdateInterval(int minutes)
{
    // Negative minutes are stored as 0, which modifyUpdateInterval_slot takes as no scheduled
    // updates.
    m_updateInterval = qMax(minutes, 0);
}

int UpdateDownloader::intervalMs(int minutes)
{
    if (minutes <= 0)
        return 0;
    // Computed in 64 bits: 40,000 minutes is 2,400,000,000 ms, beyond int, and is clamped to
    // INT_MAX.
    const qint64 ms = qint64(minutes) * 60000;
    return int(qMin<qint64>(ms, std::numeric_limits<int>::max()));
}

void UpdateDownloader::setDisabledWindows(const QList<DisabledTimeWindow> &windows)
{
    disabledWindows = windows;
}

void UpdateDownloader::setPickupFolder(const QString &folder, bool remove)
{
    pickupFolder = folder;
    removeUpdates = remove;
}

void UpdateDownloader::setTransferTimeLimits(const TransferTimeLimits &limits)
{
    m_timeLimits = limits;
}

void UpdateDownloader::setConnectionMode(const QString &mode)
{
    QWriteLocker locker(&m_connectionModeLock);
    m_connectionMode = mode;
}

QString UpdateDownloader::connectionMode() const
{
    QReadLocker locker(&m_connectionModeLock);
    return m_connectionMode;
}

int UpdateDownloader::pendingCount() const
{
    return m_pendingCount.load();
}

bool UpdateDownloader::stopRequested() const
{
    // A stop of the pool counts as a stop of this downloader too, so transfers that end after the
    // pool stopped are only freed.
    return isInterruptionRequested() || (pool && pool->isInterruptionRequested());
}

void UpdateDownloader::requirePoolRunning() const
{
    if (!pool || !pool->isRunning() || pool->isInterruptionRequested())
        throw Exception(QStringLiteral("Update pool is not running"));
}

void UpdateDownloader::forgetPending(const QString &localPath)
{
    pendingDownloads.remove(localPath);
    m_transferFiles.remove(localPath);
    // The atomic count is refreshed after every change of pendingDownloads, so pendingCount()
    // matches the map's size.
    m_pendingCount.store(pendingDownloads.size());
}

void UpdateDownloader::update_slot(bool isManual)
{
    const qint64 now = currentMSecsSinceEpoch();
    qint64 nextUpdate = 0;
    // nextUpdate is when the timer next fires, or 0 when no timer runs. A timer already due
    // (remaining 0) is reported one full interval ahead.
    if (m_updateTimer.isActive()) {
        const int remaining = m_updateTimer.remainingTime();
        nextUpdate = now + (remaining > 0 ? remaining : m_updateTimer.interval());
    }
    status->nextUpdate = nextUpdate;

    // No cycle starts while any transfer of the last one is pending, manual or not.
    if (!pendingDownloads.isEmpty()) {
        VRK_LOG(Log::LevelDebug, 468, kCategory, "Downloading in progress",
                logField("packages left", pendingDownloads.size()));
        return;
    }
    if (!isManual && isUpdateTimeDisabled(disabledWindows)) {
        VRK_LOG(Log::LevelDebug, 3667, kCategory, "Package aborted because current time is disabled",
                logField("packages left", pendingDownloads.size()));
        return;
    }

    status->lastUpdateStart = now;
    status->downloading = true;
    status->updating = true;
    VRK_LOG(Log::LevelDebug, 281, kCategory, "Acquiring metadescriptor");
    try {
        QUrl baseUrl;
        // acquireMetadescriptor hands over an open-free, owned file, which processMetadescriptor
        // deletes first; when acquire throws, its own unique_ptr frees the file.
        QFile *file = acquireMetadescriptor(baseUrl);
        processMetadescriptor(file, baseUrl);
    } catch (const Exception &e) {
        // A transfer ended by our own stop is no failure of the source.
        if (!stopRequested())
            VRK_LOG(Log::LevelError, 282, kCategory, "Error parsing metadescriptor", logField("message", e.message()));
        status->updating = false;
        status->downloading = false;
        return;
    }
    // Nothing to fetch: no transfer will ever end this cycle.
    if (pendingDownloads.isEmpty()) {
        status->updating = false;
        status->downloading = false;
    }
}

QFile *UpdateDownloader::acquireMetadescriptor(QUrl &baseUrl)
{
    const RemoteFile source = pool->metadescriptorFile();
    // The cap keeps the metadescriptor within what the parser accepts. A failed open is only
    // logged, and the transfer below decides the outcome.
    auto file = std::make_unique<CappedFile>(source.filePath, DescriptorParser::maxContentSize);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        VRK_LOG(Log::LevelWarning, 621, kCategory, "File could not be opened for writing",
                logField("file_name", source.filePath));
    }

    // The base URL is rebuilt from its text; the metadescriptor URL and every package URL resolve
    // against it.
    baseUrl = QUrl(sourceDownloader ? sourceDownloader->baseUrl().toString() : QString());
    const QUrl url = baseUrl.resolved(source.url);
    DownloadRequest request;
    request.timeLimit = m_timeLimits.descriptorMs;
    // A transfer that waits on this thread, bounded by the descriptor time limit; without a source
    // every cycle ends here.
    if (!sourceDownloader || !sourceDownloader->downloadAndWait(url, file.get(), &request))
        throw Exception(QStringLiteral("Could not download metadescriptor"));

    file->close();
    VRK_LOG(Log::LevelInfo, 622, kCategory, "Metadescriptor received", logField("file_name", source.filePath),
            logField("url", loggableUrl(source.url)));
    return file.release();
}

void UpdateDownloader::processMetadescriptor(QFile *file, QUrl &baseUrl)
{
    const QString path = file->fileName();
    // Freed before parsing: only the path is needed, since the parser reads the file anew.
    delete file;

    MetaDescriptorParser parser(path);
    parser.parse();
    // Offers are recorded per source, the resolved metadescriptor URL reduced by
    // AcceptedOffer::sourceOf, so two sources keep separate serials.
    const QString source = AcceptedOffer::sourceOf(baseUrl.resolved(pool->metadescriptorFile().url));
    // A refused offer ends the cycle with nothing queued; update_slot then clears the busy flags.
    if (!acceptOffer(parser.metaDescriptor, path, source))
        return;

    requirePoolRunning();
    const RemoteFileList list = pool->getPackageDownloadList(parser.metaDescriptor);
    for (const RemoteFile &remote : qAsConst(list)) {
        // Entries without a local path could not be tracked by pendingDownloads, so they are
        // skipped.
        if (remote.filePath.isEmpty())
            continue;
        // Descriptors carry size -1; transferLimit caps them by their file name instead.
        queueDownload(DownloadItem{baseUrl.resolved(remote.url), remote.filePath, remote.hash, -1, false});
    }
}

bool UpdateDownloader::acceptOffer(const MetaDescriptor &offer, const QString &path, const QString &source)
{
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(currentMSecsSinceEpoch(), Qt::UTC);
    // Compared in UTC; an offer that expires exactly now is refused.
    if (offer.expires <= now) {
        VRK_LOG(Log::LevelWarning, 625, kCategory, "Metadescriptor has expired, offer refused",
                logField("serial", offer.serial), logField("expires", offer.expires.toString(Qt::ISODate)));
        return false;
    }

    requirePoolRunning();
    // A record file left beside the metadescriptor is merged into the database before the first
    // comparison of this downloader.
    seedAcceptedOffer(path, source);
    AcceptedOffer stored;
    QString error;
    // Without the record any old offer would pass again.
    if (!pool->recordOffer(source, AcceptedOffer{offer.serial, offer.contentHash}, &stored, &error))
        throw Exception(error);
    // An equal serial passes only with an equal content hash. A stored serial below the offer
    // means the offer did not land, which is an error rather than a refusal.
    if (offer.serial < stored.serial) {
        VRK_LOG(Log::LevelWarning, 623, kCategory, "Metadescriptor serial is lower than the one accepted, offer refused",
                logField("serial", offer.serial), logField("accepted_serial", stored.serial));
        return false;
    }
    if (offer.serial > stored.serial)
        throw Exception(QStringLiteral("Accepted offer of %1 was not recorded").arg(source));
    if (offer.contentHash != stored.contentHash) {
        VRK_LOG(Log::LevelWarning, 624, kCategory,
                "Metadescriptor serial was accepted with different content, offer refused",
                logField("serial", offer.serial));
        return false;
    }
    return true;
}

void UpdateDownloader::seedAcceptedOffer(const QString &path, const QString &source)
{
    // Once the file has been looked at, even when missing or unreadable, this downloader never
    // reads it again.
    if (m_recordFileSeen)
        return;
    const QString file = AcceptedOffer::filePathBeside(path);
    AcceptedOffer record;
    QString error;
    switch (AcceptedOffer::readFile(file, &record, &error)) {
    case AcceptedOffer::FileRecord::Missing:
        break;
    case AcceptedOffer::FileRecord::Unreadable:
        // Not a first run either: what the database holds still bounds every
        // offer. Left for someone to look at; it is never read as a record.
        VRK_LOG(Log::LevelError, 626, kCategory,
                "Accepted metadescriptor record file cannot be read, offers are held to the database's record",
                logField("file", file), logField("reason", error));
        break;
    case AcceptedOffer::FileRecord::Read: {
        AcceptedOffer stored;
        if (!pool->recordOffer(source, record, &stored, &error))
            throw Exception(error);
        VRK_LOG(Log::LevelInfo, 627, kCategory, "Accepted metadescriptor record file taken into the database",
                logField("file", file), logField("serial", record.serial), logField("accepted_serial", stored.serial));
        // The database holds it now; a file left behind would look like the
        // record to anyone reading the folder.
        if (!platform::removeEntry(file)) {
            VRK_LOG(Log::LevelWarning, 629, kCategory, "Accepted metadescriptor record file could not be removed",
                    logField("file", file));
        }
        break;
    }
    }
    // Set only after the switch: when recordOffer throws, the file is read again in the next
    // cycle.
    m_recordFileSeen = true;
}

void UpdateDownloader::queueDownload(const DownloadItem &item)
{
    // One writer per file: a second transfer into it would interleave.
    if (!sourceDownloader || pendingDownloads.contains(item.localPath))
        return;

    // The file stays in m_transferFiles until its transfer ends, and fileReceived_slot gets it
    // back as the resource's device.
    auto *file = new CappedFile(item.localPath, transferLimit(item));
    // A file that cannot be opened fails its transfer on the first write.
    file->open(QIODevice::WriteOnly | QIODevice::Truncate);
    pendingDownloads.insert(item.localPath, item);
    m_transferFiles.insert(item.localPath, file);
    m_pendingCount.store(pendingDownloads.size());
    DownloadRequest request;
    request.timeLimit = transferTimeLimit(item, m_timeLimits);
    sourceDownloader->download(item.url, file, request);
}

void UpdateDownloader::fileReceived_slot(DownloadResource *resource)
{
    std::unique_ptr<DownloadResource> owned(resource);
    // The resource and its device are both owned here from now on; the device is nulled in the
    // resource so that this unique_ptr alone holds it.
    std::unique_ptr<QIODevice> device(resource->device);
    resource->device = nullptr;
    auto *file = qobject_cast<QFile *>(device.get());
    const QString fileName = file ? file->fileName() : QString();

    if (stopRequested()) {
        // Nothing is handled any more; only the objects are freed.
        if (file)
            forgetPending(fileName);
        return;
    }
    if (!file)
        return;
    file->close();

    // take() returns a default item with an empty localPath for an unknown file, which the first
    // branch below treats as invalid.
    const DownloadItem item = pendingDownloads.take(fileName);
    m_transferFiles.remove(fileName);
    m_pendingCount.store(pendingDownloads.size());

    QFile *remaining = file;
    try {
        bool checkFolder = false;
        if (item.localPath.isEmpty()) {
            VRK_LOG(Log::LevelError, 285, kCategory, "Invalid download", logField("file", fileName));
            file->remove();
        } else if (resource->error) {
            VRK_LOG(Log::LevelError, 838, kCategory, "Download error occurred, removing downloaded package",
                    logField("file", fileName));
            // On a transfer error the whole package folder goes to the pool as failed, and no
            // hand-over follows.
            pool->errorPackage(QDir(QFileInfo(fileName).absolutePath()));
        } else if (fileName.endsWith(kDescriptorFileName)) {
            // A descriptor that queued nothing (0) completes its folder at once; one that queued
            // transfers waits for them, and -1 marks a failure already handled.
            checkFolder = descriptorReceived_slot(file, resource->url, item.hash) == 0;
        } else if (fileName.endsWith(QLatin1String(".zip"))) {
            // The archive handler may take the file: it nulls remaining when the pool keeps it, so
            // only a file it left goes back to the unique_ptr to be freed.
            device.release();
            archiveReceived_slot(remaining);
            device.reset(remaining);
        } else {
            // Any other name is a single file of a database package, so its folder may now be
            // complete.
            checkFolder = true;
        }
        if (checkFolder)
            handOverIfComplete(fileName);
    } catch (const Exception &e) {
        VRK_LOG(Log::LevelInfo, 2674, kCategory, "Error occured while processing update package",
                logField("reason", e.message()));
    }

    // The device is freed before the resource; once the last pending transfer is handled,
    // downloadsFinished clears the busy flags.
    device.reset();
    owned.reset();
    if (pendingDownloads.isEmpty())
        downloadsFinished();
}

void UpdateDownloader::handOverIfComplete(const QString &filePath)
{
    // The received file's folder must lie strictly inside one of the two package base folders; a
    // file directly in a base folder has no root.
    const QString start = QDir::cleanPath(QFileInfo(filePath).absolutePath());
    QString root;
    for (const QString &candidate : {baseFolder(pool->enginePackagesDir()), baseFolder(pool->databasePackagesDir())}) {
        if (start.startsWith(candidate + QLatin1Char('/')))
            root = candidate;
    }

    // Upwards, but never to a package base folder or above it.
    QString folder;
    if (!root.isEmpty()) {
        // Walks up until a folder holds a descriptor: for base/pkg/sub/file it checks
        // base/pkg/sub, then base/pkg, and stops before base.
        for (QString current = start; current.startsWith(root + QLatin1Char('/'));
             current = QFileInfo(current).path()) {
            if (QFileInfo::exists(current + QLatin1Char('/') + kDescriptorFileName)) {
                folder = current;
                break;
            }
        }
    }
    if (folder.isEmpty()) {
        VRK_LOG(Log::LevelDebug, 946, kCategory, "Package directory is pointing to an impossible location",
                logField("packageDir", start));
        return;
    }

    const QString inside = folder + QLatin1Char('/');
    // A folder with any transfer still pending inside it, in subfolders too, is not handed over
    // yet; the last transfer to end hands it over.
    for (auto it = pendingDownloads.cbegin(); it != pendingDownloads.cend(); ++it) {
        if (it->localPath.startsWith(inside))
            return;
    }
    pool->takeDownloadedPackage(QDir(folder));
}

int UpdateDownloader::descriptorReceived_slot(QFile *file, QUrl url, QString hash)
{
    if (stopRequested())
        return -1;

    const QString fileName = file->fileName();
    VRK_LOG(Log::LevelInfo, 618, kCategory, "Package descriptor received", logField("file_name", fileName),
            logField("url", loggableUrl(url)));
    const QDir folder = QFileInfo(fileName).absoluteDir();

    try {
        const QString actual = hashFile(*file, QCryptographicHash::Sha256).toLower();
        if (!hash.isEmpty() && hash != actual) {
            throw Exception(
                QStringLiteral("Package descriptor hash mismatch; expected_hash='%1', actual_hash='%2', url='%3'")
                    .arg(hash, actual, loggableUrl(url)));
        }

        const std::shared_ptr<PackageDescriptor> descriptor = readDescriptor(fileName);
        VRK_LOG(Log::LevelInfo, 2320, kCategory,
                "Checksum and digital signature validation of package descriptor is ok",
                logField("packageDir", folder.absolutePath()), logField("descriptor", fileName));
        // Registered by the folder's last name only, as a relative QDir.
        pool->updatePackageInfo(QDir(folder.dirName()), descriptor);

        const QString mode = connectionMode();
        const QString engineId = descriptor->engine.id;
        // In offline mode, and for a first database package, a single-files package falls through
        // to fetching its archive below, which archiveReceived_slot then unpacks.
        if (descriptor->updateMethod == UpdateMethod::File && !isOfflineMode(mode)) {
            requirePoolRunning();
            if (!pool->isBrandNewDbPackage(engineId)) {
                VRK_LOG(Log::LevelInfo, 619, kCategory, "Already existing DB package", logField("engine_id", engineId));

                const QString oldName = pool->getDbPackagesFolderById(engineId);
                // The earlier folder name comes from the pool and becomes a path component, so it
                // must be a plain name.
                if (!isPlainName(oldName))
                    throw Exception(QStringLiteral("Invalid folder of the earlier database package: '%1'").arg(oldName));
                const QDir oldFolder(baseFolder(pool->databasePackagesDir()) + QLatin1Char('/') + oldName);
                const std::shared_ptr<PackageDescriptor> old = readDescriptor(oldFolder.filePath(kDescriptorFileName));

                QSet<QString> oldHashes;
                for (const FileInfo &oldFile : qAsConst(old->files))
                    oldHashes.insert(oldFile.hash);

                qint64 required = 0;
                for (const FileInfo &newFile : qAsConst(descriptor->files)) {
                    // Only files whose hash the earlier package lacks need space; a hash listed
                    // twice is counted twice.
                    if (!oldHashes.contains(newFile.hash))
                        required = addSize(required, newFile.size);
                }
                if (!hasFreeDiskSpace(required, folder.absolutePath()))
                    throw Exception(QStringLiteral("Not enough free space to download files"));

                QStringList copyList;
                QList<DownloadItem> items;
                QSet<QString> queued;
                for (const FileInfo &newFile : qAsConst(descriptor->files)) {
                    // Each file is stored under its hash as its name, so a hash that is not a
                    // plain name throws before anything is copied or queued.
                    const QString name = plainName(newFile.hash, "file hash");
                    if (oldHashes.contains(newFile.hash)) {
                        copyList.append(name);
                    } else if (!queued.contains(newFile.hash)) {
                        queued.insert(newFile.hash);
                        items.append({url.resolved(QUrl(newFile.url)), folder.absoluteFilePath(name), newFile.hash,
                                      newFile.size, false});
                    }
                }
                // The copies must be requested before any hand-over of this folder.
                emit pool->copyFiles_signal(oldFolder, folder, copyList);
                for (const DownloadItem &item : qAsConst(items))
                    queueDownload(item);
                // Returns the number of transfers queued; when every file is already present this
                // is 0, and fileReceived_slot hands the folder over at once.
                return items.size();
            }
        }

        // The archive and every listed file are counted together for the space check.
        qint64 required = descriptor->archive.size > 0 ? descriptor->archive.size : 0;
        for (const FileInfo &each : qAsConst(descriptor->files))
            required = addSize(required, each.size);
        if (!hasFreeDiskSpace(required, folder.absolutePath()))
            throw Exception(QStringLiteral("Not enough free space to download package"));
        const QString name = archiveName(descriptor->archive.name);
        queueDownload({url.resolved(QUrl(descriptor->archive.url)), folder.absoluteFilePath(name),
                       descriptor->archive.hash, descriptor->archive.size, false});
        return 1;
    } catch (const Exception &e) {
        VRK_LOG(Log::LevelError, 283, kCategory, "Package descriptor downloading error", logField("file", fileName),
                logField("message", e.message()));
        // Any failure drops the whole package folder and clears the busy flags.
        pool->removePackage(QDir(folder.absolutePath()));
        status->updating = false;
        status->downloading = false;
        return -1;
    }
}

// file is taken by reference: nulling it tells fileReceived_slot that the pool now owns it.
void UpdateDownloader::archiveReceived_slot(QFile *&file)
{
    if (stopRequested())
        return;

    const QString fileName = file->fileName();
    VRK_LOG(Log::LevelDebug, 284, kCategory, "Update archive received", logField("file", fileName));
    const QDir folder = QFileInfo(fileName).absoluteDir();
    try {
        const std::shared_ptr<PackageDescriptor> descriptor = readDescriptor(folder.filePath(kDescriptorFileName));
        if (descriptor->updateMethod == UpdateMethod::File) {
            // On success extractNewPackage takes the file; on failure the file stays with the
            // caller and the folder is marked failed.
            if (!pool->extractNewPackage(file, nullptr))
                throw Exception(QStringLiteral("Update pool is not running"));
            file = nullptr;
        } else {
            // An archive-method package needs no unpacking, so its folder goes to the pool as it
            // is.
            pool->takeDownloadedPackage(folder);
        }
    } catch (const Exception &e) {
        VRK_LOG(Log::LevelError, 620, kCategory, "Exception caught when parsing packagedescriptor",
                logField("message", e.message()));
        pool->errorPackage(folder);
    }
}

void UpdateDownloader::modifyUpdateInterval_slot()
{
    const int interval = intervalMs(m_updateInterval);
    if (interval == 0) {
        status->nextUpdate = 0;
        m_updateTimer.stop();
        return;
    }
    // Restarting with an unchanged interval would push the next run back and start an extra cycle,
    // so nothing is done.
    if (m_updateTimer.isActive() && m_updateTimer.interval() == interval)
        return;
    m_updateTimer.start(interval);
    // A changed interval also runs one scheduled cycle at once.
    update_slot(false);
}

void UpdateDownloader::packageValidated_slot(int) {}

void UpdateDownloader::stopWatching_slot()
{
    m_watcher->stopWatching();
}

void UpdateDownloader::setupWatching_slot()
{
    m_watcher->setupWatching(pickupFolder, removeUpdates, disabledWindows);
}

bool UpdateDownloader::hasFreeDiskSpace(qint64 bytes, const QString &path)
{
    // Negative byte counts become 0 before the unsigned conversion.
    return vrk::hasFreeDiskSpace(quint64(qMax<qint64>(bytes, 0)), path);
}

void UpdateDownloader::downloadsFinished()
{
    status->updating = false;
    status->downloading = false;
}

qint64 UpdateDownloader::currentMSecsSinceEpoch() const
{
    return QDateTime::currentMSecsSinceEpoch();
}

void UpdateDownloader::cleanup()
{
    m_updateTimer.stop();
    m_watcher->stopWatching();
}

} // namespace vrk::update
