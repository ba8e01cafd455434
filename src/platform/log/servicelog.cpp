/*
 * Keeps a process-wide pointer to the latest live ServiceLog and sends each message either to the
 * object's sink or to the system log, with a daemon-facility priority chosen by message type. The
 * constructor publishes the object, and the destructor withdraws it only while the pointer still
 * names that object.
 */
#include "platform/log/servicelog.h"

#include "platform/log/systemlog.h"

#include <atomic>

#include <syslog.h>

namespace vrk::platform {

namespace {
std::atomic<ServiceLog *> s_instance{nullptr};

int syslogPriority(ServiceLog::MessageType type)
{
    switch (type) {
    case ServiceLog::Error: return LOG_DAEMON | LOG_ERR;
    case ServiceLog::Warning: return LOG_DAEMON | LOG_WARNING;
    case ServiceLog::Information: return LOG_DAEMON | LOG_INFO;
    // Success has no syslog severity of its own and falls through to LOG_NOTICE below.
    case ServiceLog::Success: break;
    }
    return LOG_DAEMON | LOG_NOTICE;
}
} // namespace

ServiceLog::ServiceLog(const QString &serviceName, Sink sink)
    : m_serviceName(serviceName)
    , m_sink(std::move(sink))
{
    s_instance.store(this, std::memory_order_release);
}

ServiceLog::~ServiceLog()
{
    ServiceLog *self = this;
    // Clears the pointer only if it still holds this object, so a ServiceLog made later stays
    // published.
    s_instance.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

ServiceLog *ServiceLog::instance()
{
    return s_instance.load(std::memory_order_acquire);
}

void ServiceLog::logMessage(const QString &message, MessageType type, quint32 id, quint32 category,
                            const QByteArray &data)
{
    if (m_sink) {
        m_sink(message, type, id, category, data);
        return;
    }
    SystemLog::write(syslogPriority(type), message);
}

} // namespace vrk::platform
