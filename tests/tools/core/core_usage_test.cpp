// quorvex-core's command line: --help answers without any settings, with
// what a newcomer needs to set the program up; anything else is refused
// before the settings are read.

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

namespace {

struct Outcome
{
    int exitCode = -1;
    QString out;
    QString err;
};

// In an empty folder, so no settings file of the working directory is found.
Outcome runCore(const QStringList &arguments)
{
    QTemporaryDir empty;
    QProcess core;
    core.setWorkingDirectory(empty.path());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), empty.path());
    core.setProcessEnvironment(environment);
    core.start(QStringLiteral(CORE_PROGRAM), arguments);
    Outcome run;
    if (!core.waitForFinished(30000)) {
        core.kill();
        core.waitForFinished(5000);
        return run;
    }
    run.exitCode = core.exitStatus() == QProcess::NormalExit ? core.exitCode() : -1;
    run.out = QString::fromUtf8(core.readAllStandardOutput());
    run.err = QString::fromUtf8(core.readAllStandardError());
    return run;
}

// Short: what to run, each option, environment variable and exit code, and
// the pages that say the rest.
TEST(CoreUsageTest, HelpTellsSettingsLayoutSignalsAndExitCodesWithoutAnySettings)
{
    for (const char *flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        const Outcome run = runCore({QString::fromLatin1(flag)});
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
        for (const char *needed :
             {"Usage: quorvex-core", "--stop ", "--stop-leftovers", "HKEY_LOCAL_MACHINE\\Software\\Korvan\\Velmora",
              "/etc/xdg/Korvan/Velmora.conf", "global/restaddress, global/restport", "InstallationFolder",
              "quorvex_postgres.dat", "VRK_PG_ACCOUNT", "VRK_NGINX_ACCOUNT", "SIGTERM, SIGINT or SIGHUP", "Exit codes:",
              "\n  0 ", "\n  1 ", "\n  2 ", "\n  3 ", "\n  4 ", "docs/configuration.md", "docs/operations.md"}) {
            EXPECT_TRUE(run.out.contains(QLatin1String(needed))) << needed << "\n" << run.out.toStdString();
        }
        EXPECT_LE(run.out.count(QLatin1Char('\n')), 50) << run.out.toStdString();
        // What --stop-leftovers ends, in its own entry: as root the
        // workers' account's processes too, not only nginx and the cluster.
        const int entry = run.out.indexOf(QLatin1String("  --stop-leftovers "));
        const QString leftovers = run.out.mid(entry, run.out.indexOf(QLatin1String("\n\n"), entry) - entry);
        EXPECT_TRUE(entry >= 0 && leftovers.simplified().contains(
                                      QLatin1String("as root, also every process of the account nginx's workers run as")))
            << leftovers.toStdString();
    }
}

TEST(CoreUsageTest, UnknownArgumentsAreRefusedBeforeTheSettings)
{
    const struct
    {
        QStringList arguments;
        const char *named;
    } rows[] = {
        {{"--bogus"}, "'--bogus'"},
        {{"--help", "extra"}, "'extra'"},
        {{"-h", "-h"}, "'-h'"},
        {{"run"}, "'run'"},
        {{"--stop-leftovers", "--stop"}, "'--stop'"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.arguments.join(' ').toStdString());
        const Outcome run = runCore(row.arguments);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
        EXPECT_TRUE(run.err.contains(QLatin1String(row.named))) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QLatin1String("--help"))) << run.err.toStdString();
    }
}

TEST(CoreUsageTest, WithoutSettingsTheMissingKeyIsReportedWithExitCodeOne)
{
    const Outcome run = runCore({});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains(QLatin1String("global/restaddress"))) << run.err.toStdString();
}

} // namespace
