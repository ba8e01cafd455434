#pragma once
// An option whose value is data, such as a request body or a stored item.
//
//   const QVariantMap item = vrk::workflowblocks::dataOption(*this, "item").toMap();
//
// BaseWorkflowBlock::option resolves the "&" entries of every map it
// returns, which is what a map written in a definition wants. A map taken
// whole from the context by a "&" reference came from outside (a posted
// body, a stored item): its entries beginning with "&" are plain text and
// must stay so, or a client could copy other context values into what is
// stored or answered.

#include "common/workflow/baseworkflowblock.h"

#include <QString>
#include <QVariant>

namespace vrk::workflowblocks {

// option(name), checks and logs included, except that a value named by a
// "&" reference comes back exactly as the context holds it.
QVariant dataOption(workflow::BaseWorkflowBlock &block, const QString &name);

} // namespace vrk::workflowblocks
