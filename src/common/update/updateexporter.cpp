#include "common/update/updateexporter.h"

#include <QDateTime>

namespace vrk::update {

UpdateExporter::UpdateExporter(const QString &exportPath, UpdatePool *pool, bool saveUpdate, bool saveLegacyUpdate,
                               qint64 exportMaxAge)
    : exportPath(exportPath)
    , pool(pool)
    , saveUpdate(saveUpdate)
    , saveLegacyUpdate(saveLegacyUpdate)
    , exportMaxAge(exportMaxAge)
{
}
void UpdateExporter::work() {}
void UpdateExporter::cleanup() {}
void UpdateExporter::exportEnginePackage(const QDir &, const QString &) {}
void UpdateExporter::exportDatabasePackage(const QDir &, const QString &) {}
bool UpdateExporter::archivePackageFolder(const QDir &, const QString &) { return false; }
bool UpdateExporter::createDatabaseArchive(const QStringList &, const QString &) { return false; }
bool UpdateExporter::checkPackageFolder(const QString &, int) { return false; }
void UpdateExporter::removeInvalidPackage(const QString &) {}
bool UpdateExporter::isWindowsAvPackage(const Package &) { return false; }
bool UpdateExporter::legacyPackageExists(const QString &) const { return false; }
bool UpdateExporter::hasFreeDiskSpace(qint64, const QString &) { return false; }
qint64 UpdateExporter::currentMSecsSinceEpoch() const { return QDateTime::currentMSecsSinceEpoch(); }

} // namespace vrk::update
