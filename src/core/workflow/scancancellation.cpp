#include "core/workflow/scancancellation.h"

namespace vrk::core {

bool cancelScanByDataId(const AssetMap &, const QStringList &, QString &, int) { return true; }

} // namespace vrk::core
