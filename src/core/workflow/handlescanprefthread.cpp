#include "core/workflow/handlescanprefthread.h"

#include "core/workflow/handlescanprefblock.h"

namespace vrk::core {

HandleScanPrefThread::HandleScanPrefThread(AssetMap *assets, int attempts, int pauseMs)
    : blockWaitMs(HandleScanPrefBlock::kDefaultWaitMs), assets(assets), m_attempts(attempts), m_pauseMs(pauseMs)
{
}
HandleScanPrefThread::~HandleScanPrefThread() = default;
void HandleScanPrefThread::requestStop() {}
void HandleScanPrefThread::loadDsEngineConfiguration() {}
void HandleScanPrefThread::handleDlpPreferences() {}
void HandleScanPrefThread::handleDsPreferences() {}
void HandleScanPrefThread::run() {}
bool HandleScanPrefThread::pause() { return false; }

} // namespace vrk::core
