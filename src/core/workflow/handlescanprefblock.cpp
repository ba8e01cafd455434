#include "core/workflow/handlescanprefblock.h"

namespace vrk::core {

HandleScanPrefBlock::HandleScanPrefBlock(const QString &engineId, const QString &agentId,
                                         const QString &prefSchemaVersion, const QString &engineConfig,
                                         workflow::WorkflowContext *context)
    : BaseWorkflowBlock(context)
    , engineId(engineId)
    , agentId(agentId)
    , prefSchemaVersion(prefSchemaVersion)
    , engineConfig(engineConfig)
{
}
HandleScanPrefBlock::~HandleScanPrefBlock() = default;
bool HandleScanPrefBlock::execute() { return false; }
bool HandleScanPrefBlock::handleScanPreferences() { return true; }
bool HandleScanPrefBlock::sendTaskAndWait(const QString &, const QString &, QString &, bool &unchanged)
{
    unchanged = false;
    return false;
}
protocol::AgentMsg_TaskResult *HandleScanPrefBlock::exchange(const QString &, const QString &, int)
{
    return nullptr;
}
QString HandleScanPrefBlock::readStoredConfiguration() { return QString(); }
bool HandleScanPrefBlock::writeBack(const QVariantMap &, const QString &, int) { return false; }

} // namespace vrk::core
