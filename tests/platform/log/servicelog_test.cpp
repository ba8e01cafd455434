// The service event log stand-in and the system log writer.
#include "platform/log/servicelog.h"
#include "platform/log/systemlog.h"

#include <gtest/gtest.h>

#include <syslog.h>

namespace {

using vrk::platform::ServiceLog;
using vrk::platform::SystemLog;

// instance() points at a ServiceLog only while one is in scope, and is null before and after.
TEST(ServiceLogTest, ExistsOnlyWhileTheServiceObjectLives)
{
    EXPECT_EQ(ServiceLog::instance(), nullptr);
    {
        ServiceLog service("quorvex-test");
        EXPECT_EQ(ServiceLog::instance(), &service);
        EXPECT_EQ(service.serviceName(), "quorvex-test");
    }
    EXPECT_EQ(ServiceLog::instance(), nullptr);
}

TEST(ServiceLogTest, WritesToTheSystemLogWithThePriorityOfItsType)
{
    std::vector<std::pair<int, QString>> written;
    // setSink returns the sink it replaces; restoring it afterwards sends later writes back to the
    // real system log.
    auto previous = SystemLog::setSink([&](int priority, const QString &line) { written.emplace_back(priority, line); });
    {
        ServiceLog service("quorvex-test");
        service.logMessage("e", ServiceLog::Error, 0xC0000002u);
        service.logMessage("w", ServiceLog::Warning, 3);
        service.logMessage("i", ServiceLog::Information);
        // Every write uses the LOG_DAEMON facility. Error, Warning and Information map to LOG_ERR,
        // LOG_WARNING and LOG_INFO, and a message given no type goes out at LOG_NOTICE. Ids do not
        // appear in the line.
        service.logMessage("s");
    }
    SystemLog::setSink(previous);
    const std::vector<std::pair<int, QString>> expected{
        {LOG_DAEMON | LOG_ERR, "e"},
        {LOG_DAEMON | LOG_WARNING, "w"},
        {LOG_DAEMON | LOG_INFO, "i"},
        {LOG_DAEMON | LOG_NOTICE, "s"},
    };
    EXPECT_EQ(written, expected);
}

TEST(ServiceLogTest, SinkReceivesEverything)
{
    QString message;
    quint32 id = 0;
    // A callback passed to the constructor receives the message and its id; the other arguments
    // are ignored here.
    ServiceLog service("quorvex-test", [&](const QString &m, ServiceLog::MessageType, quint32 i, quint32,
                                           const QByteArray &) { message = m; id = i; });
    service.logMessage("hello", ServiceLog::Warning, 0x80000001u);
    EXPECT_EQ(message, "hello");
    EXPECT_EQ(id, 0x80000001u);
}

// The line is data: format directives in it reach syslog(3) as text.
TEST(SystemLogTest, RealSyslogTakesFormatDirectivesAsText)
{
    // The test passes by returning at all: the directives must be logged as text and not read as a
    // format with arguments that are not there.
    SystemLog::write(LOG_DAEMON | LOG_DEBUG, "quorvex test line %s %n %x");
    SUCCEED();
}

} // namespace
