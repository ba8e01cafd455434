// Lines of the remote syslog output, holding control characters, as a real
// rsyslog receives them over UDP and TCP: one log call, one record.
#include "common/log/cefformatter.h"
#include "common/log/logger.h"
#include "common/log/remotesyslogcefformatter.h"
#include "common/log/remotesyslogformatter.h"
#include "common/log/remotesyslogoutput.h"
#include "qstring_printer.h"
#include "support/rsyslog_server.h"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

namespace {

using namespace std::literals;

QDateTime utcTime() { return QDateTime(QDate(2022, 3, 14), QTime(13, 5, 9), Qt::UTC); }

QString text(std::u16string_view s) { return QString::fromUtf16(s.data(), int(s.size())); }

// How rsyslog shows a received control character: '#' and three octal digits.
QString asRsyslogShowsIt(const QString &line)
{
    QString shown;
    for (QChar c : line) {
        if (c.unicode() < 0x20)
            shown += QLatin1Char('#') + QString::number(c.unicode(), 8).rightJustified(3, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}

TEST(RemoteSyslogToRsyslogTest, EveryCallIsOneRecordWhateverControlCharactersItHolds)
{
    test::RsyslogServer rsyslog;
    QString error;
    ASSERT_TRUE(rsyslog.start(&error)) << qPrintable(error);

    struct Formatter
    {
        const char *name;
        std::function<Log::LogFormatter *()> make;
    };
    const std::vector<Formatter> formatters{
        {"plain", [] { return new Log::RemoteSyslogFormatter(utcTime); }},
        {"CEF",
         [] { return new Log::RemoteSyslogCEFFormatter(std::make_unique<Log::CEFFormatter>(utcTime), utcTime); }},
    };
    // Each message begins and ends with a marker, so a record cut short or a
    // piece of a split one shows.
    struct Entry
    {
        QString category;
        QString message;
        Log::LogFields fields;
    };
    const std::vector<Entry> entries{
        {"core.main", text(u"NUL\0inside"sv), {logField("zone", text(u"a\0b"sv))}},
        {"core.main", "CR\rinside", {logField("zone", "a\rb")}},
        {"core.main", "LF\ninside\n[ERROR  ] 2026.01.01 00:00:00.000: (core.main) forged",
         {logField("zone", "x\n[ERROR  ] forged")}},
        {"core.main", "tab\tinside", {logField("zone", "a\tb")}},
        {"core.main", "ESC\x1b[31minside", {logField("zone", "a\x1b[0mb")}},
        {"core\r\n.main", text(u"all\0\r\n\t\x1b" u"at once"sv), {logField("k\ney", text(u"\0\r\n\t\x1b"sv))}},
    };
    for (const Formatter &f : formatters) {
        for (auto input : {test::RsyslogServer::Udp, test::RsyslogServer::Tcp}) {
            const QString transport = input == test::RsyslogServer::Udp ? "udp" : "tcp";
            SCOPED_TRACE(f.name + (" over " + transport.toStdString()));
            const quint16 port = input == test::RsyslogServer::Udp ? rsyslog.udpPort() : rsyslog.tcpPort();
            const int before = rsyslog.records(input).size();
            const std::unique_ptr<Log::LogFormatter> expected(f.make());
            QStringList lines;
            {
                Log::RemoteSyslogOutput output(QStringLiteral("%1://127.0.0.1:%2").arg(transport).arg(port), f.make());
                for (size_t i = 0; i < entries.size(); ++i) {
                    const Entry &e = entries[i];
                    const QString message = QStringLiteral("begin-%1-%2 ").arg(f.name).arg(i) + e.message
                        + QStringLiteral(" end-%1-%2").arg(f.name).arg(i);
                    output.log(Log::LevelError, 4170, e.category, message, e.fields);
                    lines << expected->format(Log::LevelError, 4170, e.category, message, e.fields);
                }
                output.log(Log::LevelError, 4170, "core.main", QStringLiteral("last-%1").arg(f.name), {});
                ASSERT_TRUE(rsyslog.waitForRecord(input, QStringLiteral("last-%1").arg(f.name), 15000));
            }
            const QVector<test::RsyslogServer::Record> records = rsyslog.records(input).mid(before);
            ASSERT_EQ(records.size(), int(entries.size()) + 1);
            for (int i = 0; i < lines.size(); ++i) {
                SCOPED_TRACE(i);
                const test::RsyslogServer::Record &r = records.at(i);
                // Priority 27: facility 3 (system daemons), severity 3 (error).
                EXPECT_EQ(r.facility, 3);
                EXPECT_EQ(r.severity, 3);
                // The record ends the way the line ends, every character in
                // its place; how much of the header rsyslog counts as message
                // text is its own affair.
                const QString shown = asRsyslogShowsIt(lines.at(i));
                EXPECT_TRUE(shown.endsWith(r.message))
                    << qPrintable(r.message) << "\nis not the end of\n" << qPrintable(shown);
                for (const char *marker : {"begin-%1-%2", "end-%1-%2"})
                    EXPECT_TRUE(r.message.contains(QString(marker).arg(f.name).arg(i))) << qPrintable(r.message);
            }
        }
    }
}

} // namespace
