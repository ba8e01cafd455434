#pragma once
// The factory a channel is built with: it makes a new, empty message of the
// one envelope type that the channel receives, and the channel parses each
// received frame into it. The factory alone decides what a channel reads.
//
//   auto *channel = new TcpChannel(socket, vrk::protocol::agentMsgFactory());
//   auto test = vrk::protocol::envelopeFactory<vrk::protocol::CoreMsg>();
//   std::unique_ptr<google::protobuf::Message> message(test());
//
// The caller owns each message a factory returns. Factories hold no state
// and may be called from any thread.

#include <functional>

namespace google {
namespace protobuf {
class Message;
} // namespace protobuf
} // namespace google

namespace vrk {
namespace protocol {

using MessageFactory = std::function<google::protobuf::Message *()>;

template <class Envelope>
MessageFactory envelopeFactory()
{
    return []() -> google::protobuf::Message * { return new Envelope; };
}

// The core's agent channels, over TCP and local sockets: AgentMsg.
MessageFactory agentMsgFactory();
// The REST back end's channels: FrontendMsg.
MessageFactory frontendMsgFactory();

} // namespace protocol
} // namespace vrk
