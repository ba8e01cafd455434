// Golden lines of the plain formatters.
#include "common/log/logger.h"
#include "common/log/logtime_p.h"
#include "common/log/remotesyslogformatter.h"
#include "common/log/streamformatter.h"
#include "common/log/syslogformatter.h"
#include "common/log/wineventformatter.h"

#include <QCoreApplication>
#include <QHostInfo>

#include "qstring_printer.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string_view>

namespace {

// Central European time without tzdata: the rule is in the TZ text itself.
class CentralEuropeanTime : public ::testing::Test
{
protected:
    // The TZ value is a POSIX rule: CET one hour east of UTC, with summer time CEST from the last
    // Sunday of March until 03:00 on the last Sunday of October, so the tests need no zone
    // database.
    void SetUp() override
    {
        // TearDown must restore the exact state, so the test keeps both the value and whether TZ
        // was set at all; qgetenv gives an empty array both for an unset variable and for an empty
        // one.
        m_previous = qgetenv("TZ");
        m_hadPrevious = qEnvironmentVariableIsSet("TZ");
        qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
        // tzset makes the C library read TZ again, so local-time conversions in this process use
        // the new rule.
        tzset();
    }
    void TearDown() override
    {
        // Restores or removes TZ and calls tzset again, so later tests in the same process see the
        // zone they started with.
        if (m_hadPrevious)
            qputenv("TZ", m_previous);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    QByteArray m_previous;
    bool m_hadPrevious = false;
};

// RemoteSyslogFormatter takes these functions as its clock; this one carries 27 ms, which the
// timestamp drops.
QDateTime utcTime() { return QDateTime(QDate(2022, 3, 14), QTime(13, 5, 9, 27), Qt::UTC); }
// 18:35:09 at +05:30 (5 * 3600 + 1800 = 19800 s) is 13:05:09 UTC, the same second as utcTime. The
// same holds for 09:05:09 at -04:00 below.
QDateTime eastTime() { return QDateTime(QDate(2022, 3, 14), QTime(18, 35, 9), Qt::OffsetFromUTC, 5 * 3600 + 1800); }
QDateTime westTime() { return QDateTime(QDate(2022, 3, 14), QTime(9, 5, 9), Qt::OffsetFromUTC, -4 * 3600); }
QDateTime localTime() { return QDateTime(QDate(2022, 7, 1), QTime(12, 0, 0), Qt::LocalTime); }

const Log::LogFields userField{logField("user", "admin")};

using namespace std::literals;
// Text that may hold NUL characters.
QString text(std::u16string_view s) { return QString::fromUtf16(s.data(), int(s.size())); }

TEST_F(CentralEuropeanTime, StreamLineMatchesTheDocumentedExample)
{
    // 14:05:09.027 on 14 March comes before the spring change, so it is at +01:00;
    // appendLocalTimeText must print it in the pattern the stream line uses.
    const qint64 at = QDateTime(QDate(2022, 3, 14), QTime(14, 5, 9, 27), Qt::LocalTime).toMSecsSinceEpoch();
    QString time;
    Log::appendLocalTimeText(time, at);
    EXPECT_EQ(time, "2022.03.14 14:05:09.027");

    const QString line = Log::StreamFormatter().format(2, 4163, "common.rest", "Request handled", userField);
    // The time of a stream line is the moment of the call: compare around it.
    ASSERT_GT(line.size(), 35) << line.toStdString();
    // left(10) is "[INFO   ] " (a bracket, the seven-character level name, a bracket and a space).
    // The 23-character time spans positions 10 to 32, so putting the known time in place of the
    // printed one gives the whole expected line.
    EXPECT_EQ(line.left(10) + time + line.mid(33),
              "[INFO   ] 2022.03.14 14:05:09.027: (common.rest) Request handled, user='admin' [msgid: 4163]");
    // The printed time is read back as local time and must lie within a minute of now, which shows
    // that the line carries the current local clock.
    const QDateTime printed = QDateTime::fromString(line.mid(10, 23), "yyyy.MM.dd hh:mm:ss.zzz");
    ASSERT_TRUE(printed.isValid());
    EXPECT_LE(qAbs(printed.msecsTo(QDateTime::currentDateTime())), 60 * 1000);
}

TEST_F(CentralEuropeanTime, LocalTimeTextAgreesWithQtAcrossSecondsAndDaylightSaving)
{
    // Consecutive calls inside one second and across seconds, midnight, the
    // spring change and dates before the epoch.
    const qint64 spring = QDateTime(QDate(2022, 3, 27), QTime(1, 59, 59, 998), Qt::LocalTime).toMSecsSinceEpoch();
    // spring is 2022-03-27 01:59:59.998, two milliseconds before 02:00 jumps to 03:00, so spring +
    // 2 prints as 03:00:00.000 and spring + 1001 as 03:00:00.999. Near the epoch, 0 prints as
    // 1970.01.01 01:00:00.000 and -1 as 00:59:59.999, so a negative value takes from the earlier
    // second rather than give a negative millisecond field.
    const qint64 cases[] = {spring, spring + 1, spring + 2, spring + 1001, 0, 999, 1000, -1, -1000, -1001,
                            QDateTime(QDate(1999, 12, 31), QTime(23, 59, 59, 999), Qt::LocalTime).toMSecsSinceEpoch(),
                            QDateTime(QDate(2000, 1, 1), QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch()};
    for (qint64 ms : cases) {
        QString text;
        Log::appendLocalTimeText(text, ms);
        EXPECT_EQ(text, QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).toString("yyyy.MM.dd hh:mm:ss.zzz"))
            << ms;
    }
}

// Holds one entry and the text each of the three formatters must give for it. The level ints map
// as 0 DUMP, 1 DEBUG, 2 INFO, 3 WARNING and 4 ERROR.
struct LineCase
{
    const char *name;
    int level;
    QString category;
    QString message;
    Log::LogFields fields;
    QString stream; // without the "[level] time: " part, which depends on the clock
    QString syslog;
    QString winEvent;
};

TEST(LogFormatterTest, GoldenLines)
{
    const std::vector<LineCase> cases{
        {"one field", 2, "common.rest", "Request handled", userField,
         "(common.rest) Request handled, user='admin' [msgid: 4163]",
         "[INFO   ]: (common.rest) Request handled, user='admin' [msgid: 4163]",
         "[INFO   ]: (common.rest) Request handled, user='admin' [msgid: 4163]"},
        {"no field", 4, "core.postgres", "Cannot connect", {},
         "(core.postgres) Cannot connect [msgid: 4163]",
         "[ERROR  ]: (core.postgres) Cannot connect [msgid: 4163]",
         "[ERROR  ]: (core.postgres) Cannot connect [msgid: 4163]"},
        {"two fields, quotes unescaped", 0, "a.b", "m", {logField("k", "it's"), logField("k", " v ")},
         "(a.b) m, k='it's', k=' v ' [msgid: 4163]",
         "[DUMP   ]: (a.b) m, k='it's', k=' v ' [msgid: 4163]",
         "[DUMP   ]: (a.b) m, k='it's', k=' v ' [msgid: 4163]"},
        // Stream lines escape control characters; the syslog line only
        // flattens line feeds, the event-log line keeps them.
        {"line feeds", 3, "a.b", "one\ntwo\r\n", {logField("f", "x\ny")},
         "(a.b) one\\ntwo\\r\\n, f='x\\ny' [msgid: 4163]",
         "[WARNING]: (a.b) one two\r , f='x y' [msgid: 4163]",
         "[WARNING]: (a.b) one\ntwo\r\n, f='x\ny' [msgid: 4163]"},
        {"forged entry in a field value", 2, "core.main", "Zone stored",
         {logField("zone", "x\n[ERROR  ] 2026.01.01 00:00:00.000: (core.main) forged [msgid: 1]")},
         "(core.main) Zone stored, zone='x\\n[ERROR  ] 2026.01.01 00:00:00.000: (core.main) forged [msgid: 1]'"
         " [msgid: 4163]",
         "[INFO   ]: (core.main) Zone stored, zone='x [ERROR  ] 2026.01.01 00:00:00.000: (core.main) forged"
         " [msgid: 1]' [msgid: 4163]",
         "[INFO   ]: (core.main) Zone stored, zone='x\n[ERROR  ] 2026.01.01 00:00:00.000: (core.main) forged"
         " [msgid: 1]' [msgid: 4163]"},
        {"control characters in category, message, key and value", 4, "a\x1b.b",
         text(u"nul\0 esc\x1b[31m del\x7f tab\t"sv), {logField("k\ry", text(u"v\0\x01\x1f"sv))},
         "(a\\u001b.b) nul\\u0000 esc\\u001b[31m del\\u007f tab\\t, k\\ry='v\\u0000\\u0001\\u001f' [msgid: 4163]",
         text(u"[ERROR  ]: (a\x1b.b) nul\0 esc\x1b[31m del\x7f tab\t, k\ry='v\0\x01\x1f' [msgid: 4163]"sv),
         text(u"[ERROR  ]: (a\x1b.b) nul\0 esc\x1b[31m del\x7f tab\t, k\ry='v\0\x01\x1f' [msgid: 4163]"sv)},
        // Backslashes stay: an escape they imitate cannot start a line.
        // Beyond U+001F and U+007F nothing is escaped.
        {"backslashes and non-ASCII text kept", 2, "a.b", QString::fromUtf8("C:\\new\\n Grüße € 😀 \u00a0"),
         {logField("p", QString::fromUtf8("\\n[ERROR  ] \u0085\u2028"))},
         QString::fromUtf8("(a.b) C:\\new\\n Grüße € 😀 \u00a0, p='\\n[ERROR  ] \u0085\u2028' [msgid: 4163]"),
         QString::fromUtf8("[INFO   ]: (a.b) C:\\new\\n Grüße € 😀 \u00a0, p='\\n[ERROR  ] \u0085\u2028' [msgid: 4163]"),
         QString::fromUtf8("[INFO   ]: (a.b) C:\\new\\n Grüße € 😀 \u00a0, p='\\n[ERROR  ] \u0085\u2028' [msgid: 4163]")},
        // Placeholders in the entry's own texts are never filled.
        {"placeholders kept", 1, "c.%1", "%1 of %6 %4", {logField("%2", "%5")},
         "(c.%1) %1 of %6 %4, %2='%5' [msgid: 4163]",
         "[DEBUG  ]: (c.%1) %1 of %6 %4, %2='%5' [msgid: 4163]",
         "[DEBUG  ]: (c.%1) %1 of %6 %4, %2='%5' [msgid: 4163]"},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.name);
        const QString stream = Log::StreamFormatter().format(c.level, 4163, c.category, c.message, c.fields);
        // The stream line starts with the bracketed level name and a space, which is ten
        // characters, and then the 23-character time. So ": " must sit at 33, and the compared
        // text starts at 35.
        EXPECT_EQ(stream.left(10), "[" + Log::levelName(c.level) + "] ");
        EXPECT_EQ(stream.mid(33, 2), ": ");
        EXPECT_EQ(stream.mid(35), c.stream);
        EXPECT_EQ(Log::SyslogFormatter().format(c.level, 4163, c.category, c.message, c.fields), c.syslog);
        EXPECT_EQ(Log::WinEventFormatter().format(c.level, 4163, c.category, c.message, c.fields), c.winEvent);
    }
}

TEST(LogFormatterTest, EscapesEachControlCharacterAndNothingElse)
{
    const std::pair<QString, QString> cases[] = {
        {"", ""},
        {"\n", "\\n"},
        {"\r", "\\r"},
        {"\t", "\\t"},
        {text(u"\0"sv), "\\u0000"},
        {"\x01", "\\u0001"},
        {"\b", "\\u0008"},
        {"\v", "\\u000b"},
        {"\f", "\\u000c"},
        {"\x1b", "\\u001b"},
        {"\x1f", "\\u001f"},
        {"\x7f", "\\u007f"},
        {"\r\n", "\\r\\n"},
        {"\nstart, middle\x1b, end\n", "\\nstart, middle\\u001b, end\\n"},
        {" ~\\\"'%1", " ~\\\"'%1"},
        {QString::fromUtf8("\u0080\u0085\u009b\u00ad\u2028\u2029\ufeff😀"),
         QString::fromUtf8("\u0080\u0085\u009b\u00ad\u2028\u2029\ufeff😀")},
    };
    for (const auto &[input, expected] : cases) {
        QString line = "kept ";
        Log::appendEscaped(line, input);
        EXPECT_EQ(line, "kept " + expected) << input.toStdString();
    }
    // Every other code point below U+0100 passes as it is.
    int changed = 0;
    // Counts each code point below U+0100 whose output differs from its input. The total of 33 is
    // U+0000 to U+001F (32) plus U+007F.
    for (ushort c = 0; c < 0x100; ++c) {
        QString line;
        Log::appendEscaped(line, QString(QChar(c)));
        changed += line != QString(QChar(c));
    }
    EXPECT_EQ(changed, 33);
}

TEST(LogFormatterTest, CleanTextIsAppendedWithoutACopy)
{
    // The backslash-n here is two ordinary characters, so the text has nothing to escape.
    // isSharedWith then shows that the empty line took over clean's buffer instead of copying it.
    const QString clean = QString::fromUtf8("Request handled: Grüße, C:\\temp\\n");
    QString line;
    Log::appendEscaped(line, clean);
    EXPECT_TRUE(line.isSharedWith(clean));
    EXPECT_EQ(line, clean);
}

TEST(LogFormatterTest, LargeMessageIdIsUnsignedDecimal)
{
    // 18446744073709551615 is 2^64 - 1, the largest quint64, and it must print as those 20 digits
    // and not as a signed -1.
    EXPECT_EQ(Log::SyslogFormatter().format(2, 18446744073709551615ull, "a", "m", {}),
              "[INFO   ]: (a) m [msgid: 18446744073709551615]");
}

TEST(LogFormatterTest, SyslogPriorities)
{
    // Each priority is facility 3 times 8 plus a syslog severity: 31 = 24 + 7 for DUMP and DEBUG,
    // 30 for INFO, 28 for WARNING and 27 for ERROR. The out-of-range levels 5 and -1 also give 27.
    const std::pair<int, int> cases[] = {{0, 31}, {1, 31}, {2, 30}, {3, 28}, {4, 27}, {5, 27}, {-1, 27}};
    for (auto [level, priority] : cases)
        EXPECT_EQ(Log::syslogPriority(level), priority) << level;
}

TEST(LogFormatterTest, RemoteSyslogTimestampCarriesExplicitOffset)
{
    // The three clocks name the same second at three offsets. Each timestamp keeps its own offset,
    // writes UTC as Z and drops the milliseconds.
    EXPECT_EQ(Log::RemoteSyslogFormatter(utcTime).timestamp(), "2022-03-14T13:05:09Z");
    EXPECT_EQ(Log::RemoteSyslogFormatter(eastTime).timestamp(), "2022-03-14T18:35:09+05:30");
    EXPECT_EQ(Log::RemoteSyslogFormatter(westTime).timestamp(), "2022-03-14T09:05:09-04:00");
}

TEST_F(CentralEuropeanTime, RemoteSyslogTimestampOfLocalTimeEndsInLocalOffset)
{
    // Local time gets its numeric offset from the fixture's zone, which is +02:00 in July, and not
    // Z.
    EXPECT_EQ(Log::RemoteSyslogFormatter(localTime).timestamp(), "2022-07-01T12:00:00+02:00");
}

TEST(LogFormatterTest, RemoteSyslogGoldenLines)
{
    const QString prefix = QStringLiteral("%1 %2[%3] ").arg(QHostInfo::localHostName(),
                                                           QCoreApplication::applicationName(),
                                                           QString::number(QCoreApplication::applicationPid()));
    Log::RemoteSyslogFormatter formatter(utcTime);
    // ERROR becomes <27> and the message's line feed becomes a space. The integer field is quoted,
    // and the category does not appear in this line.
    EXPECT_EQ(formatter.format(4, 4170, "core.postgres", "Cannot\nconnect", {logField("port", 5432)}),
              "<27> 2022-03-14T13:05:09Z " + prefix + "Cannot connect, port='5432' [msgid: 4170]");
    // DUMP becomes <31>; the placeholders stay unfilled, and the field's line feed turns into a
    // space.
    EXPECT_EQ(formatter.format(0, 17, "x.y", "%1%8", {logField("a", "%7\n")}),
              "<31> 2022-03-14T13:05:09Z " + prefix + "%1%8, a='%7 ' [msgid: 17]");
}

} // namespace
