/*
 * Checks the logger core: per-message-id overrides parsed from text entries decide whether a
 * statement reaches the outputs. It also checks the threshold that follows the outputs' levels,
 * the exceptions that override parsing throws, and the texts for level names and field values. The
 * threshold test works on the shared Logger instance directly and holds loggerLock for writing
 * while it does.
 */
#include "common/log/logger.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace {

TEST(LoggerCoreTest, OverridesDecideDeliveryButNotPrintedLevel)
{
    struct Case
    {
        const char *name;
        QStringList overrides;
        int outputLevel;
        int statementLevel;
        bool delivered;
    };
    // Each case gives the override entries, the capture's output level, the statement's level and
    // whether the entry must arrive. The empty entry in the last case is accepted without error.
    const std::vector<Case> cases{
        {"below", {}, Log::LevelInfo, Log::LevelDebug, false},
        {"at", {}, Log::LevelInfo, Log::LevelInfo, true},
        {"bare raises", {"4163"}, Log::LevelError, Log::LevelDebug, true},
        {"named lowers", {"4163:dump_internal"}, Log::LevelDebug, Log::LevelError, false},
        {"later wins", {"", "4163", "4163:info"}, Log::LevelWarning, Log::LevelError, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture capture(c.outputLevel, Log::parseLogOverrides(c.overrides));
        int built = 0;
        // The counter shows that the field arguments are built only when the statement is
        // delivered.
        auto field = [&] { ++built; return logField("k", 1); };
        VRK_LOG(c.statementLevel, 4163, "common.logger", "message", field());
        ASSERT_EQ(capture.contains(4163), c.delivered);
        EXPECT_EQ(built, c.delivered ? 1 : 0);
        if (c.delivered) {
            // An override changes only delivery; the captured level stays the statement's own.
            EXPECT_EQ(capture.find(4163)->level, c.statementLevel);
        }
    }
}

TEST(LoggerCoreTest, ThresholdIsLowestOutputLevel)
{
    QWriteLocker lock(&Log::loggerLock);
    Log::Logger &logger = Log::Logger::instance();
    logger.clearOutputs(lock);
    // With no outputs the threshold is 4, the ERROR level. Each added output can lower it to the
    // least output level, and clearing the outputs returns it to 4.
    EXPECT_EQ(logger.threshold(), 4);
    // An output that discards its lines, which is enough to register a level.
    struct Null : Log::LogOutput
    {
        Null() : LogOutput(nullptr) {}
        void write(int, const QString &) override {}
    };
    logger.addOutput(lock, new Null, 3, {});
    EXPECT_EQ(logger.threshold(), 3);
    logger.addOutput(lock, new Null, 1, {});
    EXPECT_EQ(logger.threshold(), 1);
    logger.addOutput(lock, new Null, 4, {});
    EXPECT_EQ(logger.threshold(), 1);
    logger.clearOutputs(lock);
    EXPECT_EQ(logger.threshold(), 4);
}

TEST(LoggerCoreTest, ParseOverrideErrors)
{
    struct Case { QString entry; QString message; };
    // Level names must match exactly, so 'Info' is refused while 'info' is accepted below. Empty
    // levels, extra colons, non-numeric ids and negative ids are also refused.
    const std::vector<Case> cases{
        {"17:", "Trying to use invalid log level ''"},
        {"17:Info", "Trying to use invalid log level 'Info'"},
        {"1:2:info", "Invalid log override config present: 1:2:info"},
        {"x:info", "Invalid log override config present: x:info"},
        {"-5", "Invalid log override config present: -5"},
    };
    for (const Case &c : cases) {
        try {
            // The first entry, "17", is valid, so the exception comes from the second entry.
            Log::parseLogOverrides({"17", c.entry});
            ADD_FAILURE() << c.entry.toStdString();
        } catch (const Log::LoggerException &e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
    const Log::LogOverrides o = Log::parseLogOverrides({"", "17", "17:info"});
    EXPECT_EQ(o.levels.value(17), 2);
    EXPECT_TRUE(o.ids.contains(17));
}

TEST(LoggerCoreTest, LevelNamesAndFieldTexts)
{
    EXPECT_EQ(Log::levelName(0), "DUMP   ");
    EXPECT_EQ(Log::levelName(3), "WARNING");
    EXPECT_EQ(Log::levelName(4), "ERROR  ");
    EXPECT_EQ(Log::logLevelFromName("debug"), 1);

    // Strings keep their surrounding spaces and char arrays are read as UTF-8. Byte arrays and
    // list items are quoted, and large unsigned values print in full.
    EXPECT_EQ(logField("k", QString("  x  ")).second, "  x  ");
    EXPECT_EQ(logField("k", "caf\xc3\xa9").second, QString::fromUtf8("caf\xc3\xa9"));
    EXPECT_EQ(logField("k", QByteArray("ab")).second, "\"ab\"");
    EXPECT_EQ(logField("k", true).second, "true");
    EXPECT_EQ(logField("k", quint64(18446744073709551615ull)).second, "18446744073709551615");
    EXPECT_EQ(logField("k", QStringList{"a", "b"}).second, "(\"a\", \"b\")");
    EXPECT_TRUE(logField("k", QVariantMap{{"a", 1}}).second.startsWith("QMap("));
}

} // namespace
