/*
 * Sends the protobuf runtime's log lines to the product logger. installProtobufLogHandler
 * registers protobufLogHandler with the runtime. The handler converts the runtime's level with
 * productLevel and logs the text, file and line under one event code and category.
 */
#include "common/protocol/protobuflog.h"

#include "common/log/logger.h"

#include <google/protobuf/stubs/logging.h>

#include <string>

namespace vrk {
namespace protocol {

namespace {

int productLevel(google::protobuf::LogLevel level)
{
    switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
        return Log::LevelInfo;
    case google::protobuf::LOGLEVEL_WARNING:
        return Log::LevelWarning;
    // Any level other than info or warning is logged as an error, fatal included.
    default:
        return Log::LevelError;
    }
}

void protobufLogHandler(google::protobuf::LogLevel level, const char *filename, int line,
                        const std::string &message)
{
    VRK_LOG(productLevel(level), 3120, "common.protocol", "Protobuf library message",
            logField("text", message), logField("file", filename), logField("line", line));
}

} // namespace

void installProtobufLogHandler()
{
    google::protobuf::SetLogHandler(&protobufLogHandler);
}

} // namespace protocol
} // namespace vrk
