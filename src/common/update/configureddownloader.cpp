#include "common/update/configureddownloader.h"

#include "common/base/network/httpdownloader.h"

namespace vrk::update {

ConfiguredDownloader::ConfiguredDownloader(const DownloaderSettings &settings, UpdatePool *pool, UpdateStatus *status)
    : UpdateDownloaderAndExporter(nullptr, pool, status), m_exportFolder(settings.exportFolder)
{
}
ConfiguredDownloader::~ConfiguredDownloader() { stop(); }
QString ConfiguredDownloader::exportFolder() { return m_exportFolder; }
bool ConfiguredDownloader::isExportAllowed() { return false; }
void ConfiguredDownloader::exportDrained() {}
void ConfiguredDownloader::initialize() {}
void ConfiguredDownloader::cleanup() { UpdateDownloaderAndExporter::cleanup(); }

} // namespace vrk::update
