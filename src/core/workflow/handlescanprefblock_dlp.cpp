#include "core/workflow/handlescanprefblock.h"

namespace vrk::core {

bool HandleScanPrefBlock::handleDlpScanPreferences() { return true; }
void HandleScanPrefBlock::applyDlpScanPreferences(const protocol::EngineMsg_HandleScanPref_HandleScanPrefResult &,
                                                  const QString &)
{
}
bool HandleScanPrefBlock::cleanupDlpScanPreferences(const QString &) { return true; }

} // namespace vrk::core
