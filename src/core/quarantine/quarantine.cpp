/*
 * Sets up the quarantine of one instance: its database part, its folder, a FileStorage over that
 * folder, the salt file beside it, and the clean-up range from the settings. The constructor takes
 * the folder from the core settings; init must follow, and it may move the folder into a
 * per-instance subfolder before anything is opened. The range arrives through
 * configurationChanged, is stored under a mutex, and reaches setCleanupRange_slot through a queued
 * signal, so the timer is only touched on the object's thread. init replays the stored range for a
 * document that came before the connection existed. The read and cache methods forward to
 * QuarantineDb.
 */
#include "core/quarantine/quarantine.h"

#include "common/base/exception.h"
#include "common/log/logger.h"
#include "core/config/coreconfigloader.h"
#include "core/storage/filestorage.h"

#include <QDir>
#include <QFile>
#include <QMutexLocker>
#include <QSaveFile>
#include <QUuid>

namespace vrk::core {

namespace {

const char kCategory[] = "core.quarantine";
const QString kSettingsPath = QStringLiteral("/admin/config/quarantine");
const QString kSaltFileName = QStringLiteral("quarantine.db.sqlite.salt");
// One hour in milliseconds: both the timer's period and the factor that turns the range in hours
// into a retention.
constexpr qint64 kHourMs = 3600000;
// 672 hours is 28 days.
constexpr qlonglong kDefaultRangeHours = 672;

CoreConfigLoader *coreSettings(const AssetMap &assets)
{
    auto *settings = assetOf<CoreConfigLoader>(assets);
    // Throwing here makes the constructor fail at once, since m_path is taken from this object in
    // the initializer list.
    if (!settings)
        throw Exception(QStringLiteral("Quarantine: no core settings object"));
    return settings;
}

} // namespace

Quarantine::Quarantine(const AssetMap &assets, QObject *parent)
    : QObject(parent)
    , m_assets(assets)
    , m_cleanupTimer(this)
    , m_path(coreSettings(assets)->quarantinePath())
{
}

Quarantine::~Quarantine() = default;

void Quarantine::init()
{
    m_database.setup(m_assets);
    const CoreConfigLoader *settings = coreSettings(m_assets);
    // Instances sharing one database share the configured folder too, so
    // each keeps its files in a subfolder of its own.
    if (settings->dbMode() == 4 && !settings->isValueEmpty(QStringLiteral("global/quarantinepath")))
        m_path = m_path + QLatin1Char('/') + m_database.subfolderName() + QStringLiteral("/quarantine");
    m_database.setFolder(QDir(m_path));
    m_fileStorage = QSharedPointer<FileStorage>(new FileStorage(m_path));
    // The salt is read from the folder settled above, so it must come after any move into the
    // subfolder.
    m_salt = loadSalt(QDir(m_path).absoluteFilePath(kSaltFileName));

    // UniqueConnection keeps a second call to init from connecting the slots twice.
    connect(&m_cleanupTimer, &QTimer::timeout, this, &Quarantine::remindCleanup_slot, Qt::UniqueConnection);
    connect(this, &Quarantine::modifyCleanupRange_signal, this, &Quarantine::setCleanupRange_slot,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));

    // The range is copied under the lock and emitted outside it.
    std::optional<qlonglong> range;
    {
        QMutexLocker lock(&m_rangeMutex);
        range = m_lastRange;
    }
    if (range)
        emit modifyCleanupRange_signal(*range);
}

void Quarantine::configurationChanged(const QString &path, const QVariantMap &document)
{
    if (path != kSettingsPath)
        return;
    // A missing key gives the 672-hour default. A value that does not convert to a number reads as
    // 0, which switches clean-up off.
    const qlonglong range = document.value(QStringLiteral("cleanuprange"), kDefaultRangeHours).toLongLong();
    {
        QMutexLocker lock(&m_rangeMutex);
        // The range is stored before it is emitted, so an init that runs later replays the newest
        // value.
        m_lastRange = range;
    }
    emit modifyCleanupRange_signal(range);
}

QStringList Quarantine::watchedPaths()
{
    return {kSettingsPath};
}

QByteArray Quarantine::loadSalt(const QString &saltFilePath)
{
    QFile file(saltFilePath);
    // An existing file is never replaced: if it cannot be opened, or is empty, start-up throws.
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            VRK_LOG(Log::LevelError, 1177, kCategory, "Error opening salt file",
                    logField("saltFilePath", saltFilePath));
            throw Exception(QStringLiteral("Could not open salt file"));
        }
        const QByteArray salt = file.readAll();
        file.close();
        if (salt.isEmpty()) {
            VRK_LOG(Log::LevelError, 1178, kCategory, "Error reading salt file",
                    logField("saltFilePath", saltFilePath));
            throw Exception(QStringLiteral("Could not read salt file"));
        }
        return salt;
    }

    // 16 random bytes from a UUID, written as 32 hexadecimal characters.
    const QByteArray salt = QUuid::createUuid().toRfc4122().toHex();
    // Written aside and renamed into place: a crash leaves no file or the
    // whole salt, never an empty one that would stop every later start.
    QSaveFile out(saltFilePath);
    if (!out.open(QIODevice::WriteOnly)) {
        VRK_LOG(Log::LevelError, 1179, kCategory, "Error creating salt file", logField("saltFilePath", saltFilePath));
        throw Exception(QStringLiteral("Could not create salt file"));
    }
    // A short write or a failed commit throws, and the uncommitted temporary file is not renamed
    // into place.
    if (out.write(salt) != salt.size() || !out.commit()) {
        VRK_LOG(Log::LevelError, 1180, kCategory, "Error writing salt file", logField("saltFilePath", saltFilePath));
        throw Exception(QStringLiteral("Could not write salt file"));
    }
    return salt;
}

QVector<QuarantinedFile> Quarantine::getFiles(qint64 offset, qint64 limit, const QString &searchTerm,
                                              const QString &view)
{
    QVector<QuarantinedFile> files;
    QString error;
    // Failure is judged by the error text, so an empty result with no error is returned as no
    // files and is not logged.
    m_database.getFiles(offset, limit, searchTerm, view, files, error);
    if (!error.isEmpty())
        VRK_LOG(Log::LevelError, 1193, kCategory, "Error acquiring quarantined files", logField("error", error));
    return files;
}

quint64 Quarantine::countFiles(const QString &searchTerm, const QString &view)
{
    quint64 count = 0;
    QString error;
    // count stays 0 when the command fails or returns no rows; only the first case is logged.
    m_database.countFiles(searchTerm, view, count, error);
    if (!error.isEmpty())
        VRK_LOG(Log::LevelError, 2361, kCategory, "Error acquiring quarantined files", logField("error", error));
    return count;
}

bool Quarantine::getQuarantinedFileByFileId(const QString &fileId, QuarantinedFile *file, bool anyInstance)
{
    return m_database.getQuarantinedFileByFileId(fileId, file, anyInstance);
}

void Quarantine::getNotAnalyzedFileIds(QStringList &fileIds)
{
    m_database.getNotAnalyzedFileIds(fileIds);
}

void Quarantine::notAnalyzedCachedIds(QStringList &fileIds)
{
    m_database.notAnalyzedCachedIds(fileIds);
}

void Quarantine::importToCache(const QVariantMap &failedUploads)
{
    m_database.importToCache(failedUploads);
}

void Quarantine::clearCache()
{
    m_database.clearCache();
}

void Quarantine::setCloudEnabled(bool enabled)
{
    m_database.setCloudEnabled(enabled);
}

void Quarantine::setCleanupRange_slot(qlonglong range)
{
    qint64 retentionMs = -1;
    // For example, 672 hours gives 2,419,200,000 ms and an hourly timer. A range of 0, or one
    // whose product overflows qint64, stops the timer instead.
    if (range != 0 && !__builtin_mul_overflow(qint64(range), kHourMs, &retentionMs)) {
        m_cleanupTimer.start(int(kHourMs));
    } else {
        m_cleanupTimer.stop();
        retentionMs = -1;
    }
    // -1 is what the database part receives when clean-up is off.
    m_database.setCleanupTime(retentionMs);
}

void Quarantine::remindCleanup_slot()
{
    // Each hourly tick asks the database part to reschedule its clean-up with the retention set
    // above.
    m_database.rescheduleCleanup();
}

} // namespace vrk::core
