#pragma once
// The update downloader as a settings listener: its settings come from
// "/admin/config/update" and "/admin/config/updateurl", and a change makes
// a new downloader over them (the old one is destroyed, which stops its
// source downloader). Nothing runs until start().
//
//   vrk::core::UpdateDownloaderListener downloader(&settings, &updatePool, &status);
//   configDb.addListener(&downloader);   // documents arrive
//   downloader.start();                  // the downloader and its watching run
//
// Thread safety: the Core's thread.

#include "common/rest/config/configdb.h"

#include <QObject>
#include <QVariantMap>

#include <memory>

namespace vrk::update {
class ConfiguredDownloader;
class UpdatePool;
struct UpdateStatus;
} // namespace vrk::update

namespace vrk::core {

class CoreConfigLoader;

class UpdateDownloaderListener : public QObject, public rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    // None owned; all must outlive the listener.
    UpdateDownloaderListener(CoreConfigLoader *settings, update::UpdatePool *pool, update::UpdateStatus *status,
                             QObject *parent = nullptr);
    ~UpdateDownloaderListener() override;

    void configurationChanged(const QString &path, const QVariantMap &document) override;
    QStringList watchedPaths() override;

    void start();
    // The running downloader; null before start().
    update::ConfiguredDownloader *downloader() const { return m_downloader.get(); }

private:
    CoreConfigLoader *m_settings;
    update::UpdatePool *m_pool;
    update::UpdateStatus *m_status;
    QVariantMap m_update;
    QVariantMap m_updateUrl;
    std::unique_ptr<update::ConfiguredDownloader> m_downloader;
};

} // namespace vrk::core
