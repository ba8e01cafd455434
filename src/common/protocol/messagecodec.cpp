#include "common/protocol/messagecodec.h"

#include "common/protocol/protobuflog.h"

#include <google/protobuf/message.h>

#include <limits>

namespace vrk {
namespace protocol {

namespace {
// Whoever encodes or decodes has the runtime's own complaints routed into
// our log from start-up on.
const bool s_logHandlerInstalled = (installProtobufLogHandler(), true);
} // namespace

bool encodeMessage(const google::protobuf::Message &message, QByteArray &payload)
{
    const size_t size = message.ByteSizeLong();
    if (size > size_t(std::numeric_limits<int>::max())) {
        payload.clear();
        return false;
    }
    payload.resize(int(size));
    if (!message.SerializePartialToArray(payload.data(), int(size))) {
        payload.clear();
        return false;
    }
    return true;
}

bool decodeMessage(const char *data, int size, google::protobuf::Message &message)
{
    (void)s_logHandlerInstalled;
    // The partial parse, unlike ParseFromArray, does not log the missing
    // fields; the caller reports the failure in its own words.
    return message.ParsePartialFromArray(data, size) && message.IsInitialized();
}

bool decodeMessage(const QByteArray &payload, google::protobuf::Message &message)
{
    return decodeMessage(payload.constData(), payload.size(), message);
}

} // namespace protocol
} // namespace vrk
