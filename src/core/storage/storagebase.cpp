/*
 * Implements the storage base. The constructor reads the configured folder from the core settings
 * when the registry holds them. init sets up the database part, derives the folder and opens a
 * fresh file storage there. The settings listener turns the "maxage" minutes into a clean-up range
 * in milliseconds, which is applied on the storage's thread.
 */
#include "core/storage/storagebase.h"

#include "common/base/exception.h"
#include "core/config/coreconfigloader.h"

#include <QMetaObject>

#include <cmath>

namespace vrk::core {

namespace {

const QString kMaxAge = QStringLiteral("maxage");
constexpr double kMinuteMs = 60.0 * 1000.0;
// 2^63: the first value a signed 64-bit count cannot hold.
constexpr double kMsLimit = 9223372036854775808.0;

} // namespace

StorageBase::StorageBase(AssetMap *assets, const Kind &kind, QObject *parent)
    : QObject(parent), m_assets(assets), m_kind(kind), m_db(QLatin1String(kind.schema), kind.schemaVersion)
{
    // Without a registry or a settings object the configured folder stays empty; init then throws
    // before it uses the folder.
    if (const auto *settings = m_assets ? assetOf<CoreConfigLoader>(*m_assets) : nullptr)
        m_configuredPath = (settings->*m_kind.folder)();
    m_path = m_configuredPath;
}

StorageBase::~StorageBase() = default;

void StorageBase::init()
{
    if (!m_assets)
        throw Exception(QStringLiteral("Storage %1: no asset registry").arg(QLatin1String(m_kind.schema)));
    m_db.setup(*m_assets);
    const auto *settings = assetOf<CoreConfigLoader>(*m_assets);
    if (!settings)
        throw Exception(QStringLiteral("Storage %1: no core settings object in the asset registry")
                            .arg(QLatin1String(m_kind.schema)));

    QString path = m_configuredPath;
    // Example: configured "/data", subfolder "7" and folder name "/sanitized" give
    // "/data/7/sanitized"; in any other mode, or with the key empty, the folder stays "/data".
    if (settings->dbMode() == 4 && !settings->isValueEmpty(QLatin1String(m_kind.settingsKey)))
        path += QLatin1Char('/') + m_db.subfolder() + QLatin1String(m_kind.folderName);
    m_path = path;
    m_db.setDir(QDir(m_path));
    // create replaces the pointer held before, so a second init drops this storage's hold on the
    // old file storage.
    m_fileStorage = QSharedPointer<FileStorage>::create(m_path);
}

void StorageBase::configurationChanged(const QString &path, const QVariantMap &document)
{
    if (path != QLatin1String(m_kind.configPath))
        return;
    const auto it = document.constFind(kMaxAge);
    if (it == document.cend())
        return;
    // A missing or non-numeric "maxage" leaves the current range as it is.
    bool ok = false;
    const double range = it->toDouble(&ok);
    if (!ok)
        return;
    // Direct when the document comes on the storage's own thread, as at
    // registration, so the range is in place before init.
    QMetaObject::invokeMethod(this, "setCleanupRange_slot", Qt::AutoConnection, Q_ARG(double, range));
}

QStringList StorageBase::watchedPaths()
{
    return {QLatin1String(m_kind.configPath)};
}

void StorageBase::setCleanupRange_slot(double range)
{
    qint64 rangeMs = -1;
    const double ms = range * kMinuteMs;
    // Example: 1440 minutes gives 86,400,000 ms and starts the reminder; 0, NaN, an infinity or a
    // product beyond the 64-bit range stops it and passes -1.
    if (range != 0 && std::isfinite(ms) && ms < kMsLimit && ms >= -kMsLimit) {
        emit startCleanupReminder_signal();
        rangeMs = qint64(ms);
    } else {
        emit stopCleanupReminder_signal();
    }
    m_db.setCleanupTime(rangeMs);
}

void StorageBase::remindCleanup_slot()
{
    m_db.rescheduleCleanup();
}

} // namespace vrk::core
