#pragma once
// The event log of a process that runs as a system service.
//
// A service creates one ServiceLog for its lifetime; while it exists,
// instance() answers it, otherwise null (a process started by hand has no
// event log):
//
//   vrk::platform::ServiceLog service(QStringLiteral("quorvex-core"));
//   if (auto *log = vrk::platform::ServiceLog::instance())
//       log->logMessage(line, vrk::platform::ServiceLog::Warning, 3);
//
// Messages go to syslog(3) unless a sink is given (tests capture them so).
//
// Thread safety: create and destroy the object on one thread while nothing
// logs; logMessage may be called from any thread.

#include <QByteArray>
#include <QString>

#include <functional>

namespace vrk::platform {

class ServiceLog
{
public:
    enum MessageType { Success = 0, Error, Warning, Information };

    using Sink = std::function<void(const QString &message, MessageType type, quint32 id,
                                    quint32 category, const QByteArray &data)>;

    explicit ServiceLog(const QString &serviceName, Sink sink = {});
    ~ServiceLog();
    ServiceLog(const ServiceLog &) = delete;
    ServiceLog &operator=(const ServiceLog &) = delete;

    // The running service's log, or null when the process is no service.
    static ServiceLog *instance();

    QString serviceName() const { return m_serviceName; }

    void logMessage(const QString &message, MessageType type = Success, quint32 id = 0,
                    quint32 category = 0, const QByteArray &data = QByteArray());

private:
    QString m_serviceName;
    Sink m_sink;
};

} // namespace vrk::platform
