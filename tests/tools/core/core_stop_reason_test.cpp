// quorvex-core stopping before it serves says why on standard error, in one
// line, whether or not its settings give it a log; the log, when there is
// one, says the same. No server is needed: each case stops while the core
// is being built.

#include "installation.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

namespace {

using coreprogram::Installation;

TEST(CoreStopReasonTest, ReasonOfAStopBeforeServingIsOnStandardErrorWithOrWithoutALog)
{
    const QStringList logKeys{QStringLiteral("logger/logfile"), QStringLiteral("logger/loglevel")};
    const struct
    {
        const char *name;
        QVariantMap settings;
        const char *missingModule; // removed from extensions/, or nullptr
        const char *reason;
    } rows[] = {
        {"portNotANumber", {{"global/restport", "abc"}}, nullptr, "Invalid port value: abc"},
        {"portOutOfRange", {{"global/restport", 70000}}, nullptr, "Invalid port value: 70000"},
        {"hostNameAsAddress", {{"global/restaddress", "localhost"}}, nullptr, "Invalid address: localhost"},
        {"missingDatabaseModule", {}, "libdbpg.so", "Failed to load extension 'dbpg'"},
        {"missingAuthModule", {}, "libauth.so", "Failed to load extension 'auth'"},
    };
    for (const auto &row : rows) {
        for (const bool logged : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (logged ? " with a log" : " without a log"));
            Installation install;
            ASSERT_NO_FATAL_FAILURE(install.setSettings(row.settings));
            if (!logged) {
                ASSERT_NO_FATAL_FAILURE(install.removeSettings(logKeys));
            }
            if (row.missingModule) {
                ASSERT_TRUE(QFile::remove(install.file(QStringLiteral("extensions/") + row.missingModule)));
            }

            const Installation::Outcome run = install.runAnother();
            EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
            EXPECT_TRUE(run.err.startsWith(QLatin1String("ERROR: Cannot build the core: "))) << run.err.toStdString();
            EXPECT_TRUE(run.err.contains(QLatin1String(row.reason))) << run.err.toStdString();
            EXPECT_EQ(run.err.count(QLatin1Char('\n')), 1) << run.err.toStdString();

            const QString log = install.runLog();
            if (logged)
                EXPECT_TRUE(log.contains(QLatin1String(row.reason))) << log.toStdString();
            else
                EXPECT_FALSE(QFileInfo::exists(install.logPath()));
            EXPECT_FALSE(install.nginxRunning());
            EXPECT_FALSE(QFileInfo::exists(install.clusterFolder()));
        }
    }
}

} // namespace
