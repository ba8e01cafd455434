#include "core/startup/updatedownloaderlistener.h"

#include "common/rest/config/variantchecks.h"
#include "common/update/configureddownloader.h"
#include "core/config/coreconfigloader.h"

#include <QMetaObject>
#include <QThread>

namespace vrk::core {

namespace {

const QString kUpdatePath = QStringLiteral("/admin/config/update");
const QString kUpdateUrlPath = QStringLiteral("/admin/config/updateurl");

constexpr int kLastMinuteOfDay = 24 * 60 - 1;

QList<update::DisabledTimeWindow> windowsFrom(const QVariantList &entries)
{
    QList<update::DisabledTimeWindow> windows;
    for (const QVariant &entry : entries) {
        const QVariantMap period = entry.toMap();
        int from = 0;
        int to = 0;
        // The validator refuses such entries; one stored before it existed
        // is skipped rather than read as minute 0.
        if (!rest::toInt32(period.value(QStringLiteral("from")), &from)
            || !rest::toInt32(period.value(QStringLiteral("to")), &to) || to < from)
            continue;
        windows.append({1, 7, qBound(0, from, kLastMinuteOfDay), qBound(0, to, kLastMinuteOfDay)});
    }
    return windows;
}

} // namespace

UpdateDownloaderListener::UpdateDownloaderListener(CoreConfigLoader *settings, update::UpdatePool *pool,
                                                   update::UpdateStatus *status, QObject *parent)
    : QObject(parent), m_settings(settings), m_pool(pool), m_status(status)
{
}

UpdateDownloaderListener::~UpdateDownloaderListener() = default;

void UpdateDownloaderListener::configurationChanged(const QString &path, const QVariantMap &document)
{
    QMutexLocker lock(&m_lock);
    QVariantMap *kept = path == kUpdatePath ? &m_update : path == kUpdateUrlPath ? &m_updateUrl : nullptr;
    if (!kept || *kept == document)
        return;
    *kept = document;
    if (!m_started || m_restartQueued)
        return;
    // Writes come from the REST threads; the downloader is only ever made
    // and destroyed on ours, one change after the other.
    m_restartQueued = true;
    QMetaObject::invokeMethod(this, &UpdateDownloaderListener::restart, Qt::QueuedConnection);
}

QStringList UpdateDownloaderListener::watchedPaths()
{
    return {kUpdatePath, kUpdateUrlPath};
}

void UpdateDownloaderListener::start()
{
    {
        QMutexLocker lock(&m_lock);
        m_started = true;
    }
    restart();
}

void UpdateDownloaderListener::stop()
{
    {
        QMutexLocker lock(&m_lock);
        m_started = false;
    }
    m_downloader.reset();
}

void UpdateDownloaderListener::restart()
{
    const QString defaultUrl = m_settings ? m_settings->installationUpdateUrl() : QString();
    update::DownloaderSettings settings;
    {
        QMutexLocker lock(&m_lock);
        m_restartQueued = false;
        if (!m_started)
            return;
        settings = settingsFrom(m_update, m_updateUrl, defaultUrl);
    }
    // The old downloader goes first: its destructor ends its transfers, so
    // two never fetch into the pool at once.
    m_downloader.reset();
    m_downloader = std::make_unique<update::ConfiguredDownloader>(settings, m_pool, m_status);
    m_downloader->start(QThread::InheritPriority);
    // An empty folder would only be refused with an error line.
    if (!settings.pickupFolder.isEmpty())
        emit m_downloader->setupWatching_signal();
}

update::DownloaderSettings UpdateDownloaderListener::settingsFrom(const QVariantMap &update,
                                                                  const QVariantMap &updateUrl,
                                                                  const QString &defaultUpdateUrl)
{
    update::DownloaderSettings settings;
    const QString url = updateUrl.value(QStringLiteral("updateurl")).toString();
    settings.updateUrl = QUrl(url.isEmpty() ? defaultUpdateUrl : url);
    // The address names the source's folder: without the final slash, the
    // offer's relative URL would replace its last segment.
    if (!settings.updateUrl.isEmpty() && !settings.updateUrl.path().endsWith(QLatin1Char('/')))
        settings.updateUrl.setPath(settings.updateUrl.path() + QLatin1Char('/'));
    settings.connectionMode = updateUrl.value(QStringLiteral("updatemode")).toString();

    const QString source = update.value(QStringLiteral("source")).toString();
    int minutes = 0;
    if (source == QLatin1String("internet")
        && rest::toInt32(update.value(QStringLiteral("autoupdateperiod")), &minutes))
        settings.updateInterval = qMax(minutes, 0);
    if (source == QLatin1String("folder"))
        settings.pickupFolder = update.value(QStringLiteral("pickupfolder")).toString();
    settings.removeUpdates = update.value(QStringLiteral("deleteafterimport")).toBool();
    settings.disabledWindows = windowsFrom(update.value(QStringLiteral("disabledupdate")).toList());
    return settings;
}

} // namespace vrk::core
