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
// How the documents become settings (settingsFrom): "source" picks one way
// in: "internet" runs a cycle every "autoupdateperiod" minutes, "folder"
// watches "pickupfolder", "manual" neither. Each "disabledupdate" entry is
// a range of minutes of the day, "from" to "to", on every day of the week.
// An empty "updateurl" means the product's update server; the address is
// taken as a folder (a final "/" is added when missing).
//
// Thread safety: documents may arrive on any thread (settings writes run on
// the REST threads); a change after start() is carried out on the
// listener's own thread, where start() and stop() are called.

#include "common/rest/config/configdb.h"

#include <QMutex>
#include <QObject>
#include <QVariantMap>

#include <memory>

namespace vrk::update {
class ConfiguredDownloader;
class UpdatePool;
struct DownloaderSettings;
struct UpdateStatus;
} // namespace vrk::update

namespace vrk::core {

class CoreConfigLoader;

class UpdateDownloaderListener : public QObject, public rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    // None owned; all must outlive the listener. settings may be null (no
    // default update URL then).
    UpdateDownloaderListener(CoreConfigLoader *settings, update::UpdatePool *pool, update::UpdateStatus *status,
                             QObject *parent = nullptr);
    ~UpdateDownloaderListener() override;

    void configurationChanged(const QString &path, const QVariantMap &document) override;
    QStringList watchedPaths() override;

    void start();
    // Destroys the running downloader; later changes are only recorded.
    void stop();
    // The running downloader; null before start() and after stop().
    update::ConfiguredDownloader *downloader() const { return m_downloader.get(); }

    static update::DownloaderSettings settingsFrom(const QVariantMap &update, const QVariantMap &updateUrl,
                                                   const QString &defaultUpdateUrl);

private:
    void restart();

    CoreConfigLoader *m_settings;
    update::UpdatePool *m_pool;
    update::UpdateStatus *m_status;

    QMutex m_lock; // guards the documents and the two flags
    QVariantMap m_update;
    QVariantMap m_updateUrl;
    bool m_started = false;
    bool m_restartQueued = false;

    std::unique_ptr<update::ConfiguredDownloader> m_downloader;
};

} // namespace vrk::core
