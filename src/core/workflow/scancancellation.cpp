/*
 * Cancels running scans by data id. Each id is checked in the scan cache. A running download is
 * cancelled, the cache entry is finished as cancelled and flagged, and then every agent known to
 * the pool is sent a skip task whose answer is awaited. Only the agents' confirmations count
 * toward the result. An id rejected by the checks sets status and is passed over without touching
 * the result.
 */
#include "core/workflow/scancancellation.h"

#include "common/base/exception.h"
#include "common/log/logger.h"
#include "common/protocol/AgentMsg.pb.h"
#include "common/protocol/CoreMsg.pb.h"
#include "core/communication/agentpool.h"
#include "core/communication/corecommunicationmanager.h"
#include "core/communication/taskwaiter.h"
#include "core/download/basedownloader.h"
#include "core/scancache/scandb.h"

#include <QElapsedTimer>
#include <QThread>

#include <memory>

namespace vrk::core {

namespace {

constexpr auto kCategory = "core.workflow";

// Whether the agent confirmed that it skips the data id.
bool askAgentToSkip(communication::CoreCommunicationManager *manager, const QString &agentId,
                    const QString &dataId, int waitMs)
{
    if (!manager)
        return false;
    // The task id joins the agent and data ids and is passed to sendTask with the task.
    const std::string taskId = QStringLiteral("CancelScan_%1_%2").arg(agentId, dataId).toStdString();
    auto *task = new protocol::CoreMsg_Task;
    task->set_task_id(taskId);
    task->mutable_skip()->set_data_id(dataId.toStdString());

    QElapsedTimer sinceSend;
    sinceSend.start();
    communication::TaskWaiter *waiter = manager->sendTask(agentId, {task}, taskId, QString());
    // With no waiter, no answer can come, which counts as not confirmed.
    if (!waiter)
        return false;
    // takeResult itself waits on the waiter's condition, so this loop does
    // not spin; an interruption is seen within one such wait.
    const QThread *caller = QThread::currentThread();
    std::unique_ptr<protocol::AgentMsg_TaskResult> result;
    while (!result && !waiter->isAgentDisconnected() && !caller->isInterruptionRequested()
           && !sinceSend.hasExpired(waitMs))
        result.reset(waiter->takeResult());
    // The waiter is released after every wait, whatever ended it.
    manager->releaseWaiter(&waiter);
    // Only a skip result with success set confirms; any other answer counts as a refusal.
    return result && result->has_skip() && result->skip().success();
}

} // namespace

bool cancelScanByDataId(const AssetMap &assets, const QStringList &dataIds, QString &status, int waitMs)
{
    // An empty list returns before the registry is read, so it cannot throw.
    if (dataIds.isEmpty())
        return true;
    auto *cache = assetOf<ScanDb>(assets);
    if (!cache)
        throw Exception(QStringLiteral("Scan cancellation: no scan-request cache in the asset registry"));
    const auto *pool = assetOf<AgentPool>(assets);
    // The agent list is read once. With no pool there are no agents, and every accepted id counts
    // as confirmed.
    const QList<QString> agents = pool ? pool->getAgents().keys() : QList<QString>();
    auto *downloader = assetOf<BaseDownloader>(assets);
    auto *manager = assetOf<communication::CoreCommunicationManager>(assets);

    bool allConfirmed = true;
    for (const QString &dataId : dataIds) {
        {
            const std::unique_ptr<ScanRequest> request = cache->getCachedRequest(dataId);
            if (!request) {
                VRK_LOG(Log::LevelWarning, 2652, kCategory, "Given dataid has not been found.",
                        logField("dataId", dataId));
                status = QStringLiteral("invalid");
                // status is overwritten on each rejection, so it names the last problem found.
                continue;
            }
            if (request->instanceId != cache->instanceId()) {
                status = QStringLiteral("instance_mismatched");
                continue;
            }
            // -1 marks a request that is still running; any other value means it is finished.
            if (request->completion != -1) {
                VRK_LOG(Log::LevelWarning, 2653, kCategory, "Given scan is already finished. Cancel is not allowed.",
                        logField("dataId", dataId));
                status = QStringLiteral("finished");
                continue;
            }
            // A failed download cancellation is only logged; the scan is cancelled anyway.
            if (!request->downloadSource.isEmpty() && request->downloadStatus == ScanRequest::Downloading
                && !(downloader && downloader->cancelDownload(dataId)))
                VRK_LOG(Log::LevelWarning, 4129, kCategory, "Cancel download failed", logField("dataId", dataId));
        }
        cache->finishCachedRequest(dataId, VerdictCancelled);
        cache->updateCachedRequestFlag(dataId, true, {});

        for (const QString &agentId : agents) {
            const bool confirmed = askAgentToSkip(manager, agentId, dataId, waitMs);
            // askAgentToSkip runs before the && check, so every agent is still asked after one
            // fails.
            allConfirmed = allConfirmed && confirmed;
        }
    }
    return allConfirmed;
}

} // namespace vrk::core
