#pragma once
// Stops scans that still run: for each data id the request must exist,
// belong to this core's scanning instance and not be finished; its running
// download is cancelled, the cache records it as cancelled, and every
// connected agent is told to skip the file.
//
//   QString status;
//   const bool confirmed = vrk::core::cancelScanByDataId(assets, {dataId}, status);
//   // status: "invalid", "instance_mismatched" or "finished" for the last
//   // data id with such a problem; confirmed: every agent skipped it
//
// Blocks the calling thread while each agent answers, at most waitMs per
// agent and data id; a lost agent or an interruption of the calling thread
// ends a wait early (counting as not confirmed).
//
// Thread safety: any thread; the cache, the agent pool and the
// communication manager guard themselves.

#include "common/base/assetregistry.h"

#include <QString>
#include <QStringList>

namespace vrk::core {

constexpr int kCancelScanWaitMs = 5000;

bool cancelScanByDataId(const AssetMap &assets, const QStringList &dataIds, QString &status,
                        int waitMs = kCancelScanWaitMs);

} // namespace vrk::core
