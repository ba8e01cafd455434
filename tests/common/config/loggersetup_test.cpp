// The logger's outputs from the settings: which outputs, in which order, at
// which level, with which formatter and clock; and failures that leave the
// previous outputs in place.
#include "common/config/commonconfigloader.h"
#include "common/config/loggersetup_p.h"
#include "common/log/arcsightcefformatter.h"
#include "common/log/remotesyslogcefformatter.h"
#include "common/log/remotesyslogformatter.h"
#include "common/log/remotesyslogoutput.h"
#include "common/log/streamformatter.h"
#include "common/log/streamoutput.h"
#include "common/log/syslogcefformatter.h"
#include "common/log/syslogformatter.h"
#include "common/log/syslogoutput.h"
#include "common/log/wineventformatter.h"
#include "common/log/wineventlogoutput.h"
#include "platform/files/files.h"

#include "config_test_support.h"
#include "support/log_capture.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <sys/stat.h>
#include <typeindex>
#include <vector>

namespace {

using test::Error;
using test::errorOf;
using Loader = test::CommonLoader;

// Reads an output's formatter; the pointer-to-member is taken through a
// subclass, which may name the protected member.
struct FormatterOf : Log::LogOutput
{
    // The member pointer's type is that of LogOutput, since m_formatter is declared there. It
    // therefore applies to any output, and no FormatterOf object is ever made; the struct only
    // lends access to the protected member.
    static Log::LogFormatter *get(Log::LogOutput *output) { return output->*(&FormatterOf::m_formatter); }
};

// One call of the hand-over callback: the output, now owned here, together with its threshold
// level and the overrides passed with it.
struct Handed
{
    std::unique_ptr<Log::LogOutput> output;
    int level;
    Log::LogOverrides overrides;

    // typeid on the dereferenced output yields the dynamic class, so the tests can tell
    // StreamOutput from SyslogOutput through a base pointer.
    std::type_index outputType() const { return typeid(*output); }
    std::type_index formatterType() const { return typeid(*FormatterOf::get(output.get())); }
    QString line() const
    {
        // Formats a fixed error entry with message id 7. This lets a test inspect a formatter's
        // stamps and framing without writing to any output.
        return FormatterOf::get(output.get())->format(Log::LevelError, 7, QStringLiteral("cat"), QStringLiteral("msg"), {});
    }
};

// Builds a LoggerSetup from the settings and collects what handOver passes, rather than installing
// it. Each raw output pointer is taken into a unique_ptr, so the outputs are destroyed with the
// returned vector.
std::vector<Handed> handOver(const vrk::config::CommonConfigLoader &config)
{
    vrk::config::LoggerSetup setup(config);
    std::vector<Handed> handed;
    setup.handOver([&](Log::LogOutput *output, int level, const Log::LogOverrides &overrides) {
        handed.push_back({std::unique_ptr<Log::LogOutput>(output), level, overrides});
    });
    return handed;
}

// Binding port 0 lets the system pick a free loopback port. The port is released when probe goes
// out of scope, so a later sender or receiver can use it.
quint16 freeUdpPort()
{
    QUdpSocket probe;
    EXPECT_TRUE(probe.bind(QHostAddress(QHostAddress::LocalHost), 0));
    return probe.localPort();
}

// Fixture giving each test a private folder for log files and a UDP port for the %UDP%
// placeholder.
class LoggerSetupTest : public ::testing::Test
{
protected:
    // Outputs installed by reload() stay on the process-wide Logger singleton. Each test therefore
    // clears them under the write lock, or one test's log file could receive the next test's
    // lines.
    void TearDown() override
    {
        QWriteLocker lock(&Log::loggerLock);
        Log::Logger::instance().clearOutputs(lock);
    }

    // %FILE% is a log file in a private folder, %DIR% that folder, %UDP% a
    // syslog URL on the loopback.
    QByteArray ini(QByteArray text)
    {
        // QFile::encodeName converts the path to the local 8-bit file name encoding. The same
        // replacement is also applied to expected error messages in the failure table.
        text.replace("%FILE%", QFile::encodeName(logPath()));
        text.replace("%DIR%", QFile::encodeName(m_dir.path()));
        text.replace("%UDP%", "udp://127.0.0.1:" + QByteArray::number(m_udpPort));
        return text;
    }
    QString logPath() const { return m_dir.filePath(QStringLiteral("core.log")); }
    // An absent or unreadable log file reads as empty, so a test can assert that nothing was
    // written without first checking that the file exists.
    QByteArray logText() const
    {
        QFile file(logPath());
        return file.open(QFile::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir m_dir;
    // Each fixture instance picks its own port when it is built. RemoteSyslogReceivesLines
    // overwrites it before calling ini().
    quint16 m_udpPort = freeUdpPort();
};

// Every output kind at once: the file at info, a local and a remote syslog at warning, the console
// at debug and the event log at error. It also overrides two message ids, one with its own level
// and one without.
const char kAllOutputs[] = "[internal]\nconsole_level=debug\n"
                           "[logger]\nlogfile=%FILE%\nloglevel=info\n"
                           "syslog=\"local,%UDP%\"\nsyslog_level=warning\n"
                           "wineventlog_level=error\noverride=100:info,200\n";

// The file, local syslog, remote syslog, console and event log outputs are handed over in that
// order. Both syslog targets take syslog_level.
TEST_F(LoggerSetupTest, OutputsComeInFixedOrderWithTheirLevels)
{
    test::IniSource source(ini(kAllOutputs));
    Loader loader(source.settings());
    const std::vector<Handed> handed = handOver(loader);
    // Stops here if the count is wrong, so the loop below never indexes past the vector.
    ASSERT_EQ(handed.size(), 5u);

    const std::vector<std::type_index> outputs{typeid(Log::StreamOutput), typeid(Log::SyslogOutput),
                                               typeid(Log::RemoteSyslogOutput), typeid(Log::StreamOutput),
                                               typeid(Log::WinEventLogOutput)};
    const std::vector<std::type_index> formatters{typeid(Log::StreamFormatter), typeid(Log::SyslogFormatter),
                                                  typeid(Log::RemoteSyslogFormatter), typeid(Log::StreamFormatter),
                                                  typeid(Log::WinEventFormatter)};
    const std::vector<int> levels{Log::LevelInfo, Log::LevelWarning, Log::LevelWarning, Log::LevelDebug,
                                  Log::LevelError};
    for (size_t i = 0; i < handed.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(handed[i].outputType(), outputs[i]);
        EXPECT_EQ(handed[i].formatterType(), formatters[i]);
        EXPECT_EQ(handed[i].level, levels[i]);
        // One set of overrides for every output.
        EXPECT_EQ(handed[i].overrides.levels, (QMap<quint64, int>{{100, Log::LevelInfo}, {200, Log::LevelError}}));
    }
    // The first stream output is the log file, the second standard output.
    handed[0].output->write(Log::LevelInfo, QStringLiteral("to the file"));
    // The console write must not reach the file, so the file holds exactly the one line written to
    // handed[0], followed by a newline.
    handed[3].output->write(Log::LevelInfo, QStringLiteral("to the console"));
    EXPECT_EQ(logText(), QByteArray("to the file\n"));
}

// cef=true swaps all five formatters and leaves the output classes as they were. The file, console
// and event log outputs share one CEF formatter class, and every formatted line must carry the CEF
// header.
TEST_F(LoggerSetupTest, CefReplacesEveryFormatter)
{
    test::IniSource source(ini(QByteArray(kAllOutputs) + "cef=true\n"));
    Loader loader(source.settings());
    const std::vector<Handed> handed = handOver(loader);
    ASSERT_EQ(handed.size(), 5u);
    const std::vector<std::type_index> formatters{
        typeid(Log::ArcSightCEFFormatter), typeid(Log::SyslogCEFFormatter), typeid(Log::RemoteSyslogCEFFormatter),
        typeid(Log::ArcSightCEFFormatter), typeid(Log::ArcSightCEFFormatter)};
    for (size_t i = 0; i < handed.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(handed[i].formatterType(), formatters[i]);
        EXPECT_TRUE(handed[i].line().contains(QStringLiteral("CEF:0|Korvan|"))) << handed[i].line().toStdString();
    }
}

// With only the syslog pair set, a single local syslog output exists, and with no override key its
// override ids stay empty.
TEST_F(LoggerSetupTest, OnlyConfiguredOutputsExist)
{
    test::IniSource source(ini("[logger]\nsyslog=local\nsyslog_level=info\n"));
    Loader loader(source.settings());
    const std::vector<Handed> handed = handOver(loader);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].outputType(), std::type_index(typeid(Log::SyslogOutput)));
    EXPECT_EQ(handed[0].level, Log::LevelInfo);
    EXPECT_TRUE(handed[0].overrides.ids.isEmpty());

    source.write("[logger]\nnginx_logfile=/x\n");
    // write() replaces the file and the QSettings object, so a new loader over source.settings()
    // reads the new text. A file holding only nginx_logfile yields no output at all.
    EXPECT_TRUE(handOver(Loader(source.settings())).empty());
}

// Local time only reaches the remote syslog stamp and the CEF framing; the
// inner CEF line and the plain stream lines do not take a clock.
class TimeZoneTest : public LoggerSetupTest
{
protected:
    // IST-5:30 is a POSIX TZ string for a zone named IST, five and a half hours ahead of UTC.
    // tzset() makes the C library use it at once.
    void SetUp() override
    {
        m_oldTz = qgetenv("TZ");
        qputenv("TZ", "IST-5:30");
        ::tzset();
    }
    // Restores the earlier TZ, unsetting it if it was absent, then lets the base teardown clear
    // the outputs.
    void TearDown() override
    {
        if (m_oldTz.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", m_oldTz);
        ::tzset();
        LoggerSetupTest::TearDown();
    }
    QByteArray m_oldTz;
};

// The remote line's stamp ends in +05:30 or Z according to local_timezone. In plain mode the file
// line carries no zone, so its only mark is the opening bracket. With CEF, the framing names the
// zone as IST or UTC.
TEST_F(TimeZoneTest, LocalTimezoneMovesOnlyRemoteAndFramingStamps)
{
    const QByteArray base = "[logger]\nlogfile=%FILE%\nloglevel=info\nsyslog=%UDP%\nsyslog_level=info\n";
    struct Case
    {
        QByteArray extra;
        QString remoteStamp; // follows the time stamp in the remote line
        QString fileMark;    // in the file line
    };
    const Case cases[] = {
        {"local_timezone=true\n", "+05:30 ", "["},
        {"local_timezone=false\n", "Z ", "["},
        {"local_timezone=true\ncef=true\n", "+05:30 ", " IST "},
        {"local_timezone=false\ncef=true\n", "Z ", " UTC "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extra.toStdString());
        test::IniSource source(ini(base + c.extra));
        Loader loader(source.settings());
        const std::vector<Handed> handed = handOver(loader);
        // handed[0] is the file output and handed[1] the remote syslog, following the fixed
        // hand-over order.
        ASSERT_EQ(handed.size(), 2u);
        EXPECT_TRUE(handed[1].line().contains(c.remoteStamp)) << handed[1].line().toStdString();
        EXPECT_TRUE(handed[0].line().contains(c.fileMark)) << handed[0].line().toStdString();
    }
}

// reload() installs the outputs on the global Logger, and VRK_LOG writes through it.
TEST_F(LoggerSetupTest, ReloadReplacesTheWholeConfiguration)
{
    // The capture is set up before reload and must see none of the later entries, because reload
    // replaces it.
    test::LogCapture previous;
    test::IniSource source(ini("[logger]\nlogfile=%FILE%\nloglevel=info\n"));
    Loader loader(source.settings());
    loader.reload();
    // Debug is below the file's info level, so this entry must not reach the file.
    VRK_LOG(Log::LevelDebug, 4301, "test.config", "below the level");
    VRK_LOG(Log::LevelInfo, 4302, "test.config", "first");
    EXPECT_TRUE(previous.entries().isEmpty());

    // A second run opens the file anew; one set of outputs, not two.
    loader.reload();
    VRK_LOG(Log::LevelWarning, 4303, "test.config", "second");
    const QString text = QString::fromUtf8(logText());
    EXPECT_FALSE(text.contains(QStringLiteral("below the level")));
    // Exactly one copy of each line. The second reload keeps the earlier text instead of
    // truncating the file, and it does not leave two file outputs that would write the later line
    // twice.
    EXPECT_EQ(text.count(QStringLiteral("(test.config) first [msgid: 4302]")), 1);
    EXPECT_EQ(text.count(QStringLiteral("(test.config) second [msgid: 4303]")), 1);
}

// Without logger keys, reload succeeds but installs no output. The error entry goes nowhere, and
// the threshold reads LevelError.
TEST_F(LoggerSetupTest, ReloadWithoutLoggerKeysLeavesNoOutput)
{
    test::LogCapture previous;
    test::IniSource source(ini("[internal]\ndata_directory=/d\n"));
    Loader loader(source.settings());
    loader.reload();
    VRK_LOG(Log::LevelError, 4304, "test.config", "nobody hears this");
    EXPECT_TRUE(previous.entries().isEmpty());
    EXPECT_EQ(Log::Logger::instance().threshold(), Log::LevelError);
}

// The second QSettings writes its change to the same file when it is destroyed at the end of the
// block. reload() then reads the file again, so the debug level takes effect.
TEST_F(LoggerSetupTest, ReloadSeesChangedSettings)
{
    test::IniSource source(ini("[logger]\nlogfile=%FILE%\nloglevel=error\n"));
    Loader loader(source.settings());
    loader.reload();
    {
        QSettings other(source.path(), QSettings::IniFormat);
        other.setValue(QStringLiteral("logger/loglevel"), QStringLiteral("debug"));
    }
    loader.reload();
    VRK_LOG(Log::LevelDebug, 4305, "test.config", "now visible");
    EXPECT_TRUE(logText().contains("now visible"));
}

// One failing reload. A message ending in '*' is matched by prefix, for text the system supplies,
// such as the reason a file cannot be opened.
struct FailureCase
{
    const char *name;
    const char *ini;
    Error error;              // %FILE% and %DIR% are filled in the message too
    bool fileMayExist = true; // false: the file must not even be opened
};

class SetupFailure : public LoggerSetupTest, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(SetupFailure, KeepsThePreviousOutputs)
{
    const FailureCase &c = GetParam();
    test::LogCapture previous;
    test::IniSource source(ini(c.ini));
    Loader loader(source.settings());

    // The expected message gets its placeholders filled the same way as the INI text.
    Error expected = c.error;
    expected.message = QString::fromUtf8(ini(c.error.message.toUtf8()));
    const Error got = errorOf([&] { loader.reload(); });
    // A trailing '*' turns the check into a prefix match on everything before it. A message of
    // just '*' therefore checks only the class.
    if (expected.message.endsWith(QLatin1Char('*'))) {
        EXPECT_EQ(got.kind, expected.kind);
        EXPECT_TRUE(got.message.startsWith(expected.message.chopped(1))) << got;
    } else {
        EXPECT_EQ(got, expected);
    }
    // In rows marked false, the failure must come before the log file is created.
    if (!c.fileMayExist) {
        EXPECT_FALSE(QFileInfo::exists(logPath()));
    }

    // After any failure, the capture installed before still receives entries and the new file gets
    // none. A failed reload must leave the logger as it was.
    VRK_LOG(Log::LevelError, 4306, "test.config", "still here");
    EXPECT_TRUE(previous.contains(4306));
    EXPECT_FALSE(logText().contains("still here"));
}

// Level names are matched case-sensitively, and an empty console level fails too. A blank before
// local in the syslog list is refused. An override entry needs a numeric id, and local_timezone
// accepts only recognised boolean text.
INSTANTIATE_TEST_SUITE_P(
    Table, SetupFailure,
    ::testing::Values(
        FailureCase{"LevelNamesAreCaseSensitive", "[logger]\nlogfile=%FILE%\nloglevel=Info\n",
                    {"Logger", "Trying to use invalid log level 'Info'"}, false},
        FailureCase{"MissingLogLevel", "[logger]\nlogfile=%FILE%\n",
                    {"MissingKey", "Trying to access the following key 'logger/loglevel', but it does not exist"},
                    false},
        FailureCase{"UnopenableLogFile", "[logger]\nlogfile=/dev/null/core.log\nloglevel=info\n",
                    {"LoggerCantOpenFile", "Can't open log file for writing: /dev/null/core.log, error: *"}},
        FailureCase{"EmptyConsoleLevel", "[internal]\nconsole_level=\n[logger]\nlogfile=%FILE%\nloglevel=info\n",
                    {"Logger", "Trying to use invalid log level ''"}},
        FailureCase{"BlankBeforeLocal",
                    "[logger]\nlogfile=%FILE%\nloglevel=info\nsyslog=\"%UDP%, local\"\nsyslog_level=info\n",
                    {"InvalidValue", "*"}},
        FailureCase{"BadEventLogLevel", "[logger]\nsyslog=%UDP%\nsyslog_level=info\nwineventlog_level=verbose\n",
                    {"Logger", "Trying to use invalid log level 'verbose'"}},
        FailureCase{"BadOverrideEntry", "[logger]\nlogfile=%FILE%\nloglevel=info\noverride=x:info\n",
                    {"Logger", "Invalid log override config present: x:info"}},
        FailureCase{"BadOverrideLevel", "[logger]\nsyslog=%UDP%\nsyslog_level=info\noverride=\"1:loud\"\n",
                    {"Logger", "Trying to use invalid log level 'loud'"}},
        FailureCase{"BadLocalTimezone", "[logger]\nlogfile=%FILE%\nloglevel=info\nlocal_timezone=maybe\n",
                    {"InvalidValue", "Invalid value for \"logger/local_timezone\": \"maybe\""}, false},
        // The CEF switch is settled before anything in the logger changes.
        FailureCase{"BadCef", "[internal]\nconsole_level=info\n[logger]\nlogfile=%FILE%\nloglevel=info\ncef=maybe\n",
                    {"InvalidValue", "Invalid value for \"logger/cef\": \"maybe\""}}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

// A level name fits several keys: the error's hint names the one whose value
// failed, so that an operator who reads only the value knows what to fix.
TEST_F(LoggerSetupTest, FailedLoggerValueNamesItsKey)
{
    // Each row fails once through errorOf to check the class, then again to read the hint that
    // names the key.
    const struct
    {
        const char *name;
        const char *ini;
        const char *key;
        const char *kind; // as test::errorOf names it
    } rows[] = {
        {"log file's level", "[logger]\nlogfile=%FILE%\nloglevel=Info\n", "logger/loglevel", "Logger"},
        {"console's level", "[internal]\nconsole_level=\n[logger]\nlogfile=%FILE%\nloglevel=info\n",
         "internal/console_level", "Logger"},
        {"syslog's level", "[logger]\nsyslog=%UDP%\nsyslog_level=loud\n", "logger/syslog_level", "Logger"},
        {"event log's level", "[logger]\nsyslog=%UDP%\nsyslog_level=info\nwineventlog_level=verbose\n",
         "logger/wineventlog_level", "Logger"},
        {"override's level", "[logger]\nsyslog=%UDP%\nsyslog_level=info\noverride=\"1:loud\"\n", "logger/override",
         "Logger"},
        {"unopenable log file", "[logger]\nlogfile=/dev/null/core.log\nloglevel=info\n", "logger/logfile",
         "LoggerCantOpenFile"},
        // The error names the target; several may be listed.
        {"remote syslog without a port", "[logger]\nsyslog=\"local, udp://127.0.0.1\"\nsyslog_level=info\n",
         "logger/syslog", "InvalidValue"},
        {"remote syslog of another scheme", "[logger]\nsyslog=http://127.0.0.1:514\nsyslog_level=info\n",
         "logger/syslog", "InvalidValue"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        test::IniSource source(ini(row.ini));
        Loader loader(source.settings());
        // The first reload fails without changing anything, so the second reload repeats the same
        // failure, this time to read its hint.
        EXPECT_EQ(test::errorOf([&] { loader.reload(); }).kind, QLatin1String(row.kind));
        QString hint;
        // Two catch clauses are needed because logger errors are reported separately from
        // vrk::Exception, as errorOf treats them. Both carry hint().
        try {
            loader.reload();
        } catch (const Log::LoggerException &e) {
            hint = e.hint();
        } catch (const vrk::Exception &e) {
            hint = e.hint();
        }
        EXPECT_EQ(hint, QLatin1String(row.key));
    }
}

// A fresh installation: the missing folders of the log file are made,
// writable by this process's user alone and open to the others whatever the
// umask, and the file opens in them.
TEST_F(LoggerSetupTest, MakesTheMissingFoldersOfTheLogFile)
{
    // A mask of 077 would leave new folders at 0700, yet 0755 is expected below, so the modes
    // cannot come from the mask alone. The old mask is restored before any assertion can return
    // early.
    const quint32 oldMask = vrk::platform::setFileCreationMask(077);
    test::IniSource source(ini("[logger]\nlogfile=%DIR%/data/logs/core.log\nloglevel=info\n"));
    Loader loader(source.settings());
    const Error got = errorOf([&] { loader.reload(); });
    vrk::platform::setFileCreationMask(oldMask);
    ASSERT_EQ(got, Error());
    VRK_LOG(Log::LevelInfo, 4308, "test.config", "in a fresh folder");
    for (const char *name : {"data", "data/logs"}) {
        SCOPED_TRACE(name);
        struct stat st;
        // lstat is used rather than stat, so a link standing in place of a folder would be
        // examined itself instead of followed.
        ASSERT_EQ(::lstat(QFile::encodeName(m_dir.filePath(QLatin1String(name))).constData(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask keeps the setuid, setgid and sticky bits as well, so none of them may be set
        // either.
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
    QFile file(m_dir.filePath(QStringLiteral("data/logs/core.log")));
    ASSERT_TRUE(file.open(QFile::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("in a fresh folder [msgid: 4308]"));
}

// A link in place of the log folder itself, or of a folder above it, must make reload fail with
// LoggerCantOpenFile. The dangling link's target must not be created.
TEST_F(LoggerSetupTest, MakesNoFolderThroughALink)
{
    const QString target = m_dir.filePath(QStringLiteral("elsewhere"));
    // A dangling link in place of the log folder, and of a folder above it.
    const struct
    {
        const char *link;
        QByteArray logFile;
    } cases[] = {{"logs", "%DIR%/logs/core.log"}, {"data", "%DIR%/data/logs/core.log"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.link);
        const QString linkPath = m_dir.filePath(QLatin1String(c.link));
        // Makes linkPath point at target, which does not exist yet.
        ASSERT_TRUE(QFile::link(target, linkPath));
        test::IniSource source(ini("[logger]\nlogfile=" + c.logFile + "\nloglevel=info\n"));
        Loader loader(source.settings());
        EXPECT_EQ(errorOf([&] { loader.reload(); }).kind, QStringLiteral("LoggerCantOpenFile"));
        EXPECT_FALSE(QFileInfo::exists(target));
        // The link is removed so that the next case can create its own at the same path.
        ASSERT_TRUE(QFile::remove(linkPath));
    }
}

// An invalid cef value fails only when there are outputs to format. With none configured, reload
// succeeds.
TEST_F(LoggerSetupTest, InvalidCefIsHarmlessWithoutOutputs)
{
    test::IniSource source(ini("[logger]\ncef=maybe\n"));
    Loader loader(source.settings());
    EXPECT_EQ(errorOf([&] { loader.reload(); }), Error());
}

TEST_F(LoggerSetupTest, RemoteSyslogReceivesLines)
{
    // The receiver takes a port itself and replaces m_udpPort before ini() runs, so %UDP% points
    // at it.
    QUdpSocket receiver;
    ASSERT_TRUE(receiver.bind(QHostAddress(QHostAddress::LocalHost), 0));
    m_udpPort = receiver.localPort();
    test::IniSource source(ini("[logger]\nsyslog=%UDP%\nsyslog_level=info\n"));
    Loader loader(source.settings());
    loader.reload();
    VRK_LOG(Log::LevelInfo, 4307, "test.config", "hello remote");

    QByteArray datagram;
    // Up to ten waits of one second each. Checking hasPendingDatagrams first catches a datagram
    // that arrived before waitForReadyRead was called.
    for (int i = 0; i < 10 && datagram.isEmpty(); ++i) {
        if (receiver.hasPendingDatagrams() || receiver.waitForReadyRead(1000)) {
            datagram.resize(int(receiver.pendingDatagramSize()));
            receiver.readDatagram(datagram.data(), datagram.size());
        }
    }
    // The datagram must begin with a priority in angle brackets followed by a space. The message
    // text, its id and a closing newline must follow somewhere in it.
    EXPECT_TRUE(datagram.startsWith("<30> ")) << datagram.constData();
    EXPECT_TRUE(datagram.contains("hello remote [msgid: 4307]\n")) << datagram.constData();
}

} // namespace
