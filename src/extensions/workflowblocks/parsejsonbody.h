#pragma once
// Reads the request's body from the run's channel and stores it, parsed as
// JSON, under the context key "output" names.
//
//   "body": {"type": "ParseJsonBody", "options": {"output": "item"},
//            "transition": {"default": "create", "error": "errorJSON"}}
//
// The front end sends the body after the request head as FrontendMsg
// chunks, the last one marked last_chunk. The block fails when the body is
// not complete within the wait, grows over the size limit, is aborted, the
// channel closes first, the whole is not a JSON object or array, or its
// parsed form would take more than JsonBodyParser allows for its size.
//
// Thread safety: runs on the run's thread, which owns the channel; it reads
// the socket itself while it waits, since the thread's event loop is not
// running during a block.

#include "common/workflow/baseworkflowblock.h"

#include <QtGlobal>

namespace vrk::workflowblocks {

class ParseJsonBody : public workflow::BaseWorkflowBlock
{
public:
    static constexpr int kDefaultWaitMs = 60000;
    static constexpr qint64 kDefaultMaxBytes = 32 * 1024 * 1024;

    // waitMs bounds the whole body; maxBytes its size.
    explicit ParseJsonBody(workflow::WorkflowContext *context, int waitMs = kDefaultWaitMs,
                           qint64 maxBytes = kDefaultMaxBytes);
    bool execute() override;

private:
    int m_waitMs;
    qint64 m_maxBytes;
};

} // namespace vrk::workflowblocks
