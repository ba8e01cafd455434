#pragma once
// The text form of a protocol message for log lines, with what must never
// reach a log in clear taken out: byte fields appear as their length;
// header values, fields whose names vrk::isSensitiveKey marks as secrets and
// values of key/value pairs whose key it marks appear as "***".
//
//   VRK_LOG(..., logField("message", vrk::protocol::redactedDump(msg)));

#include <QString>

namespace google::protobuf {
class Message;
} // namespace google::protobuf

namespace vrk::protocol {

QString redactedDump(const google::protobuf::Message &message);

} // namespace vrk::protocol
