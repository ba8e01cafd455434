#include "common/update/updateexporter.h"

namespace vrk::update {

void UpdateExporter::cleanupExportFolder() {}
void UpdateExporter::removeOldExports() {}
void UpdateExporter::removeIfOld(const QString &) {}
void UpdateExporter::removeExportedPackage(const QString &) {}

} // namespace vrk::update
