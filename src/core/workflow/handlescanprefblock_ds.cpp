#include "core/workflow/handlescanprefblock.h"

namespace vrk::core {

bool HandleScanPrefBlock::handleDsScanPreferences() { return true; }
bool HandleScanPrefBlock::convertDsEngineConfiguration(const QVariant &) { return true; }
bool HandleScanPrefBlock::convertDsPolicyPreferences() { return true; }

} // namespace vrk::core
