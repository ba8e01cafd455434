#pragma once
// The binary form of one protocol message, as a channel frame carries it.
//
//   QByteArray payload;
//   vrk::protocol::encodeMessage(message, payload);          // never checks required fields
//   std::unique_ptr<google::protobuf::Message> in(factory());
//   if (!vrk::protocol::decodeMessage(payload, *in)) ...      // malformed or incomplete
//
// Encoding writes what is set, complete or not: required fields are the
// receiver's business, and the protobuf runtime would otherwise throw on an
// incomplete message. Decoding refuses malformed bytes, bytes left over and
// a missing required field anywhere in the message, without the runtime
// printing to standard error. Fields and enum values this schema does not
// know are kept and written back out on re-encoding.
//
// Thread safety: the functions are reentrant; a message is used by one
// thread at a time.

#include <QByteArray>

namespace google {
namespace protobuf {
class Message;
} // namespace protobuf
} // namespace google

namespace vrk {
namespace protocol {

// Fills `payload` with exactly the encoded bytes (none for an empty
// message). False, with `payload` empty, only for a message too large for
// the binary form (2 GiB or more).
bool encodeMessage(const google::protobuf::Message &message, QByteArray &payload);

// Clears `message`, then decodes into it. On false the message holds
// whatever was decoded and should be discarded.
bool decodeMessage(const char *data, int size, google::protobuf::Message &message);
bool decodeMessage(const QByteArray &payload, google::protobuf::Message &message);

} // namespace protocol
} // namespace vrk
