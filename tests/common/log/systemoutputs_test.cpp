// The local syslog and service event-log outputs, seen through injected sinks.
#include "common/log/arcsightcefformatter.h"
#include "common/log/syslogcefformatter.h"
#include "common/log/syslogformatter.h"
#include "common/log/syslogoutput.h"
#include "common/log/wineventformatter.h"
#include "common/log/wineventlogoutput.h"
#include "platform/log/servicelog.h"
#include "platform/log/systemlog.h"
#include "qstring_printer.h"

#include <gtest/gtest.h>

namespace {

using vrk::platform::ServiceLog;

TEST(SyslogOutputTest, WritesFlattenedLinesWithTheLevelPriority)
{
    // Each sink call is recorded as a priority and line pair, in order.
    std::vector<std::pair<int, QString>> written;
    // setSink returns the previous sink, which is put back below.
    auto previous = vrk::platform::SystemLog::setSink(
        [&](int priority, const QString &line) { written.emplace_back(priority, line); });
    {
        Log::SyslogOutput output(new Log::SyslogFormatter);
        output.log(4, 950, "common.sql", "Query\nfailed", {logField("rc", -307)});
        output.log(0, 17, "a.b", "dump", {});
        output.log(3, 18, "a.b", "%1", {});
    }
    vrk::platform::SystemLog::setSink(previous);
    // The newline in the message becomes a space, the field prints as rc='-307' and %1 stays
    // literal. Levels 0, 3 and 4 print as DUMP, WARNING and ERROR, each with its own priority.
    const std::vector<std::pair<int, QString>> expected{
        {27, "[ERROR  ]: (common.sql) Query failed, rc='-307' [msgid: 950]"},
        {31, "[DUMP   ]: (a.b) dump [msgid: 17]"},
        {28, "[WARNING]: (a.b) %1 [msgid: 18]"},
    };
    EXPECT_EQ(written, expected);
}

// syslog(3) stops at a NUL: it would take the rest of the line with it.
TEST(SyslogOutputTest, ANulDoesNotCutTheLine)
{
    QString written;
    auto previous = vrk::platform::SystemLog::setSink([&](int, const QString &line) { written = line; });
    {
        Log::SyslogOutput output(new Log::SyslogFormatter);
        output.log(2, 19, "a.b", QStringLiteral("a") + QChar(0) + "b", {logField("f", QString(QChar(0)))});
    }
    vrk::platform::SystemLog::setSink(previous);
    EXPECT_EQ(written, R"([INFO   ]: (a.b) a\u0000b, f='\u0000' [msgid: 19])");
}

TEST(SyslogOutputTest, CefLinesAreFlattenedToo)
{
    QString written;
    auto previous = vrk::platform::SystemLog::setSink([&](int, const QString &line) { written = line; });
    {
        // The formatter gets a clock of current UTC time.
        Log::SyslogOutput output(new Log::SyslogCEFFormatter(std::make_unique<Log::CEFFormatter>(&QDateTime::currentDateTimeUtc)));
        output.log(2, 17, "a.b", "m", {logField("f", "x\ny")});
    }
    vrk::platform::SystemLog::setSink(previous);
    // The newline inside the field value becomes a space. The field and the msgid follow the
    // source, message and level at the end of the line.
    EXPECT_TRUE(written.endsWith("|a.b|m|2|ZELf=x y ZELmsgid=17")) << written.toStdString();
}

// One record per call to the ServiceLog writer, holding every argument it receives.
struct EventRecord
{
    QString message;
    ServiceLog::MessageType type;
    quint32 id;
    quint32 category;
    QByteArray data;
};

TEST(WinEventLogOutputTest, MapsLevelsToTypeAndEventId)
{
    std::vector<EventRecord> events;
    // The output is never handed this service, yet its events reach the lambda while the service
    // exists.
    ServiceLog service("quorvex-test", [&](const QString &m, ServiceLog::MessageType t, quint32 id, quint32 c,
                                           const QByteArray &d) { events.push_back({m, t, id, c, d}); });
    Log::WinEventLogOutput output(new Log::WinEventFormatter);
    struct Case { int level; ServiceLog::MessageType type; quint32 id; };
    const Case cases[] = {
        {0, ServiceLog::Warning, 3},
        {1, ServiceLog::Success, 3},
        {2, ServiceLog::Information, 0x40000000u},
        {3, ServiceLog::Warning, 0x80000001u},
        {4, ServiceLog::Error, 0xC0000002u},
        {7, ServiceLog::Warning, 3},
    };
    for (const Case &c : cases)
        output.log(c.level, 100, "a.b", "line\nfeed", {});
    ASSERT_EQ(events.size(), std::size(cases));
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(cases[i].level);
        EXPECT_EQ(events[i].type, cases[i].type);
        EXPECT_EQ(events[i].id, cases[i].id);
        EXPECT_EQ(events[i].category, 0u);
        EXPECT_TRUE(events[i].data.isEmpty());
    }
    // Unlike the syslog output, the event message keeps its newline.
    EXPECT_EQ(events[4].message, "[ERROR  ]: (a.b) line\nfeed [msgid: 100]");
}

TEST(WinEventLogOutputTest, ProcessWithoutServiceWritesNothing)
{
    // No ServiceLog is alive here, because the previous test's service was destroyed at the end of
    // its scope.
    ASSERT_EQ(ServiceLog::instance(), nullptr);
    QString syslogLine;
    auto previous = vrk::platform::SystemLog::setSink([&](int, const QString &line) { syslogLine = line; });
    Log::WinEventLogOutput output(new Log::WinEventFormatter);
    output.log(4, 100, "a.b", "nowhere", {});
    vrk::platform::SystemLog::setSink(previous);
    // With no service there is no fallback to the syslog sink either.
    EXPECT_TRUE(syslogLine.isEmpty());
}

} // namespace
