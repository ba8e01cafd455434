#pragma once
// Routes the protobuf runtime's own log lines (a parse that misses required
// fields, a fatal check) into the product logger instead of standard error.
//
//   vrk::protocol::installProtobufLogHandler();   // once, early; repeating is harmless
//
// Any program that links the message codec has it installed before main.
// The handler logs through VRK_LOG, so protobuf must not be called while
// holding the logger's write lock.

namespace vrk {
namespace protocol {

void installProtobufLogHandler();

} // namespace protocol
} // namespace vrk
