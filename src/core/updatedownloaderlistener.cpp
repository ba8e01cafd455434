/*
 * Only keeps the settings loader, update pool and status pointers it is given;
 * configurationChanged ignores its arguments, watchedPaths answers an empty list and start does
 * nothing.
 */
#include "core/updatedownloaderlistener.h"

#include "common/update/configureddownloader.h"

namespace vrk::core {

UpdateDownloaderListener::UpdateDownloaderListener(CoreConfigLoader *settings, update::UpdatePool *pool,
                                                   update::UpdateStatus *status, QObject *parent)
    : QObject(parent), m_settings(settings), m_pool(pool), m_status(status)
{
}

UpdateDownloaderListener::~UpdateDownloaderListener() = default;

void UpdateDownloaderListener::configurationChanged(const QString &path, const QVariantMap &document)
{
    Q_UNUSED(path);
    Q_UNUSED(document);
}

QStringList UpdateDownloaderListener::watchedPaths()
{
    return {};
}

void UpdateDownloaderListener::start() {}

} // namespace vrk::core
