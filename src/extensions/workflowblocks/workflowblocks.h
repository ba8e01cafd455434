#pragma once
// The block types the workflow definitions name, filled into the engine's
// creator map in one call.
//
//   vrk::workflow::BlockCreators creators;
//   vrk::workflowblocks::registerBlocks(creators);
//   vrk::workflow::WorkflowFactory factory(creators, &coreAssets);
//
// The store blocks find the configuration store, and ValidateSession the
// user manager, in the run context's asset registry.

#include "common/workflow/workflowcontext.h"

namespace vrk::workflowblocks {

void registerBlocks(workflow::BlockCreators &creators);

} // namespace vrk::workflowblocks
