/*
 * Binds each channel factory declared in the header to its envelope type, so every call returns a
 * new, empty AgentMsg or FrontendMsg.
 */
#include "common/protocol/messagefactory.h"

#include "common/protocol/AgentMsg.pb.h"
#include "common/protocol/FrontendMsg.pb.h"

namespace vrk {
namespace protocol {

MessageFactory agentMsgFactory()
{
    return envelopeFactory<AgentMsg>();
}

MessageFactory frontendMsgFactory()
{
    return envelopeFactory<FrontendMsg>();
}

} // namespace protocol
} // namespace vrk
