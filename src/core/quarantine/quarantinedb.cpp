/*
 * Runs the quarantine database part's commands and keeps an in-memory cache of files waiting to be
 * sent to the cloud. Listings and lookups go through runCommand with this instance's id. When
 * several rows come back for one file, their extra cloud request ids are folded into one
 * QuarantinedFile. The cache maps each file id to its failed-upload count and a flag set while an
 * upload is under way: importToCache fills it, insertCloudRequest and finishCloudRequest move an
 * entry through one upload, and notAnalyzedCachedIds lists the idle ones, all under m_cacheMutex.
 * The cloud-enabled flag has a mutex of its own.
 */
#include "core/quarantine/quarantinedb.h"

#include "common/base/exception.h"
#include "common/extension/extensionmanager.h"
#include "common/log/logger.h"
#include "common/sql/dbschemas.h"

#include <QMutexLocker>
#include <QVariantList>

#include <algorithm>

namespace vrk::core {

namespace {

const char kCategory[] = "core.quarantine";
const QString kFinished = QStringLiteral("FINISHED");

} // namespace

QuarantineDb::QuarantineDb()
    : sql::DbPrivate(QStringLiteral("quarantine"), sql::schemaVersion::quarantine)
{
}

void QuarantineDb::setup(const AssetMap &assets)
{
    auto *manager = assetOf<Extension::ExtensionManager>(assets);
    if (!manager)
        throw Exception(QStringLiteral("Quarantine database set-up: no extension manager"));
    sql::DbPrivate::setup(manager);
    // The subfolder name is the instance id written in decimal, for example 2 becomes "2".
    m_subfolderName = QString::number(instanceId());
}

QVariantMap QuarantineDb::listingArguments(qint64 offset, qint64 limit, const QString &searchTerm,
                                           const QString &view) const
{
    QVariantMap arguments{{QStringLiteral("search_term"), searchTerm},
                          {QStringLiteral("instance_id"), QVariant::fromValue(instanceId())}};
    // A negative offset or limit leaves its key out; countFiles passes -1 for both, so it sends
    // neither.
    if (offset >= 0)
        arguments.insert(QStringLiteral("offset"), offset);
    if (limit >= 0)
        arguments.insert(QStringLiteral("limit"), limit);
    if (!view.isEmpty())
        arguments.insert(QStringLiteral("view"), view);
    return arguments;
}

bool QuarantineDb::getFiles(qint64 offset, qint64 limit, const QString &searchTerm, const QString &view,
                            QVector<QuarantinedFile> &files, QString &error)
{
    QVariant result;
    if (!runCommand(QStringLiteral("quarantine.getFiles"), listingArguments(offset, limit, searchTerm, view), result,
                    error)) {
        VRK_LOG(Log::LevelError, 4203, kCategory, "Error get quarantine file", logField("out_error", error));
        return false;
    }
    for (const QVariant &row : result.toList()) {
        QuarantinedFile file = QuarantinedFile::fromRow(row.toList());
        // Rows with the same file id and number2 are joined. For example, rows for file A with
        // cloud ids c1 and c2 give one file whose cloudIds end with c1, c2. Only the first cloud
        // id of each later row is taken, and the search is linear over the files gathered so far.
        auto earlier = std::find_if(files.begin(), files.end(), [&](const QuarantinedFile &f) {
            return f.fileId == file.fileId && f.number2 == file.number2;
        });
        if (earlier != files.end() && !file.cloudIds.isEmpty())
            earlier->cloudIds.append(file.cloudIds.first());
        else
            files.append(file);
    }
    return true;
}

bool QuarantineDb::countFiles(const QString &searchTerm, const QString &view, quint64 &count, QString &error)
{
    QVariant result;
    if (!runCommand(QStringLiteral("quarantine.countFiles"), listingArguments(-1, -1, searchTerm, view), result,
                    error)) {
        VRK_LOG(Log::LevelError, 4202, kCategory, "Error get quarantine file count", logField("out_error", error));
        return false;
    }
    const QVariantList rows = result.toList();
    if (rows.isEmpty())
        return false;
    // The count is the first value of the first row; an empty answer returns false and leaves
    // count unchanged.
    count = rows.first().toList().value(0).toULongLong();
    return true;
}

bool QuarantineDb::getQuarantinedFileByFileId(const QString &fileId, QuarantinedFile *file, bool anyInstance)
{
    // Passing 0 as the instance argument asks for the file in any instance.
    const QVariantList arguments{QVariant::fromValue(anyInstance ? quint8(0) : instanceId()), fileId};
    QVariant result;
    QString error;
    if (!runCommand(QStringLiteral("quarantine.getQuarantinedFileByFileId"), arguments, result, error)) {
        VRK_LOG(Log::LevelError, 1144, kCategory, "Error checking if file with id is present",
                logField("fileId", fileId), logField("error", error));
        return false;
    }
    const QVariantList rows = result.toList();
    if (rows.isEmpty()) {
        VRK_LOG(Log::LevelDebug, 1145, kCategory, "No file found with given id", logField("fileId", fileId),
                logField("result", false), logField("quarantinedFile", static_cast<const void *>(file)));
        return false;
    }
    if (file) {
        *file = QuarantinedFile::fromRow(rows.first().toList());
        // The first row fills the file through fromRow. Each later row adds only its
        // cloud_request_ids value, and empty values are skipped.
        const int cloudIds = QuarantinedFile::columnTable().indexOf("cloud_request_ids");
        for (int i = 1; i < rows.size(); ++i) {
            const QString cloudId = rows.at(i).toList().value(cloudIds).toString();
            if (!cloudId.isEmpty())
                file->cloudIds.append(cloudId);
        }
    }
    return true;
}

void QuarantineDb::getNotAnalyzedFileIds(QStringList &fileIds)
{
    QVariant result;
    QString error;
    const bool ok = runCommand(QStringLiteral("quarantine.getNotAnalyzedFileIds"),
                               QVariantList{QVariant::fromValue(instanceId())}, result, error);
    if (!ok)
        VRK_LOG(Log::LevelWarning, 4325, kCategory, "Could not get file ids that are not submitted to cloud",
                logField("reason", error));
    // The raw result is logged even after a failure. Ids are appended to whatever fileIds already
    // holds; the list is not cleared.
    VRK_LOG(Log::LevelInfo, 4326, kCategory, "Get not analyze file ids from SQL", logField("results", result));
    if (!ok)
        return;
    for (const QVariant &row : result.toList())
        fileIds.append(row.toList().value(0).toString());
}

void QuarantineDb::insertCloudRequest(const QString &fileId)
{
    QMutexLocker lock(&m_cacheMutex);
    const auto it = m_cache.find(fileId);
    // Only importToCache creates entries, so an id that was never imported is logged and ignored.
    if (it == m_cache.end()) {
        VRK_LOG(Log::LevelError, 4324, kCategory, "Not found file id in cache quarantine", logField("fileId", fileId),
                logField("cache", QStringList(m_cache.keys())));
        return;
    }
    // The flag hides the entry from notAnalyzedCachedIds, so handOut stops posting it while its
    // upload runs.
    it->analyzing = true;
}

void QuarantineDb::finishCloudRequest(const QString &fileId, const QString &state)
{
    QMutexLocker lock(&m_cacheMutex);
    const auto it = m_cache.find(fileId);
    if (it == m_cache.end()) {
        VRK_LOG(Log::LevelError, 4320, kCategory, "Not found file id in cache quarantine", logField("fileId", fileId));
        return;
    }
    // FINISHED drops the entry; any other state counts as one failed upload.
    if (state == kFinished) {
        VRK_LOG(Log::LevelDebug, 4321, kCategory, "Remove file id from cache quarantine", logField("fileId", fileId));
        m_cache.erase(it);
        return;
    }
    // For example, an entry at 1 goes to 2. If that is still below kMaxFailedUploads, the entry
    // becomes idle and is posted again; the failure that reaches the maximum drops it.
    if (++it->failedUploads < kMaxFailedUploads) {
        it->analyzing = false;
        VRK_LOG(Log::LevelDebug, 4323, kCategory, "Mark quarantine file as not analyzing", logField("fileId", fileId));
        return;
    }
    VRK_LOG(Log::LevelDebug, 4322, kCategory,
            "Remove file id from cache quarantine since total failed uploading is exceeded maximum",
            logField("fileId", fileId));
    m_cache.erase(it);
}

void QuarantineDb::importToCache(const QVariantMap &failedUploads)
{
    // An empty map returns before the lock is taken.
    if (failedUploads.isEmpty())
        return;
    QMutexLocker lock(&m_cacheMutex);
    for (auto in = failedUploads.constBegin(); in != failedUploads.constEnd(); ++in) {
        const int count = in.value().toInt();
        const auto it = m_cache.find(in.key());
        // A new id starts idle with its imported count. For an id already cached, the count is
        // added to the cached count, and the entry is dropped once the total reaches
        // kMaxFailedUploads.
        if (it == m_cache.end()) {
            m_cache.insert(in.key(), CacheEntry{count, false});
            continue;
        }
        it->failedUploads += count;
        if (it->failedUploads >= kMaxFailedUploads)
            m_cache.erase(it);
    }
}

void QuarantineDb::notAnalyzedCachedIds(QStringList &fileIds)
{
    QMutexLocker lock(&m_cacheMutex);
    for (auto it = m_cache.constBegin(); it != m_cache.constEnd(); ++it) {
        // Only idle entries are listed, and they are appended to whatever fileIds already holds.
        if (!it->analyzing)
            fileIds.append(it.key());
    }
}

void QuarantineDb::clearCache()
{
    QMutexLocker lock(&m_cacheMutex);
    // Clearing drops every failure count as well as the ids.
    m_cache.clear();
}

void QuarantineDb::setCloudEnabled(bool enabled)
{
    QMutexLocker lock(&m_flagMutex);
    // The flag is guarded by its own mutex, so setting it never waits on the cache lock.
    m_cloudEnabled = enabled;
}

bool QuarantineDb::isCloudEnabled() const
{
    QMutexLocker lock(&m_flagMutex);
    return m_cloudEnabled;
}

} // namespace vrk::core
