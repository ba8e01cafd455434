// A value a program refuses, at whatever stage it reads it, is named in
// its one "ERROR: " line with its key and the settings file it was read
// from, the way the settings check names the keys it refuses. Each row
// edits one installation's settings and runs one real program; no server
// is needed, since each refusal comes before any connection.
#include "tools/core/installation.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QProcess>

namespace {

using coreprogram::Installation;

enum class Program { Core, Normalizer, Migrate, Upgrade };

// The program run to its end in the installation's folder: exit code and
// standard error.
Installation::Outcome run(Installation &install, Program program)
{
    if (program == Program::Core)
        return install.runAnother();
    const char *path = program == Program::Normalizer ? NORMALIZER_PROGRAM
                       : program == Program::Migrate  ? MIGRATE_DB_PROGRAM
                                                      : UPGRADE_DB_PROGRAM;
    QProcess process;
    process.setWorkingDirectory(install.path());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(QString::fromUtf8(path), QStringList());
    Installation::Outcome outcome;
    if (!process.waitForFinished(coreprogram::kStopMs)) {
        process.kill();
        process.waitForFinished(10000);
    } else if (process.exitStatus() == QProcess::NormalExit) {
        outcome.exitCode = process.exitCode();
    }
    outcome.err = QString::fromUtf8(process.readAllStandardError());
    return outcome;
}

TEST(RefusedValuesTest, EachRefusedValueIsNamedWithItsKeyAndTheSettingsFile)
{
    const struct
    {
        const char *name;
        Program program;
        QVariantMap settings;
        // A connection record, so that the program reaches the database's settings.
        bool record;
        // %S stands for the settings file.
        const char *expected;
    } rows[] = {
        {"REST port out of range", Program::Core, {{"global/restport", 70000}}, false,
         "ERROR: Cannot build the core: Invalid port value: 70000 (global/restport in %S)"},
        {"REST port no number", Program::Core, {{"global/restport", "abc"}}, false,
         "ERROR: Cannot build the core: Invalid port value: abc (global/restport in %S)"},
        {"REST port zero", Program::Core, {{"global/restport", 0}}, false,
         "ERROR: Cannot build the core: Invalid port value: 0 (global/restport in %S)"},
        {"REST address no IP address", Program::Core, {{"global/restaddress", "not-an-ip"}}, false,
         "ERROR: Cannot build the core: Invalid address: not-an-ip (global/restaddress in %S)"},
        // The installation sets global/address to 127.0.0.1.
        {"agents' port out of range", Program::Core, {{"global/port", 99999}}, false,
         "ERROR: Cannot build the core: Invalid port value: 99999 (global/port in %S)"},
        {"agents' address no IP address", Program::Core, {{"global/address", "not-an-ip"}}, false,
         "ERROR: Cannot build the core: Invalid address: not-an-ip (global/address in %S)"},
        {"remote syslog without a port", Program::Core,
         {{"logger/syslog", "udp://127.0.0.1"}, {"logger/syslog_level", "info"}}, false,
         "ERROR: The given URL is invalid: udp://127.0.0.1 (logger/syslog in %S)"},
        // The message names the key already: the file goes with it alone.
        {"REST port without a value", Program::Core, {{"global/restport", QVariant()}}, false,
         "ERROR: Cannot build the core: The following key 'global/restport' exists, but has no value (in %S)"},
        {"no database connections", Program::Core, {{"internal/db_connection", 0}}, true,
         "ERROR: Core stopped on an error: Invalid total database connections value: 0 "
         "(internal/db_connection in %S)"},
        {"database connections no number", Program::Normalizer, {{"internal/db_connection", "abc"}}, true,
         "ERROR: Invalid total database connections value: 0 (internal/db_connection in %S)"},
        // The message names the key already: the file goes with it alone.
        {"shared mode without a name", Program::Core, {{"global/dbmode", 4}}, true,
         "ERROR: Core stopped on an error: Cannot initialize Postgres service, stop the service: Shared database mode "
         "(global/dbmode 4) needs global/instance_name to be set (in %S)"},
        {"shared mode without a name, normalizer", Program::Normalizer, {{"global/dbmode", 4}}, true,
         "ERROR: Shared database mode (global/dbmode 4) needs global/instance_name to be set (in %S)"},
        {"value the check refuses, normalizer", Program::Normalizer, {{"internal/body_transfer_method", 2}}, false,
         "ERROR: internal/body_transfer_method must be between 0 and 1 (in %S)"},
        {"value the check refuses, migration", Program::Migrate, {{"internal/body_transfer_method", 2}}, false,
         "ERROR: Migration failed: internal/body_transfer_method must be between 0 and 1 (in %S)"},
        {"value the check refuses, upgrade", Program::Upgrade, {{"global/dbmode", "shared"}}, false,
         "ERROR: Upgrade failed: global/dbmode must be standalone(1), non-persistence(3) or shared(4) (in %S)"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Installation install;
        if (row.record) {
            // Nothing listens there, and nothing is connected to.
            ASSERT_NO_FATAL_FAILURE(install.writeConnectionRecord({{"host", "127.0.0.1"},
                                                                    {"port", 9},
                                                                    {"user", "quorvex"},
                                                                    {"password", "Unused-Pass1"},
                                                                    {"type", "remote"},
                                                                    {"dbname", "unused_db"},
                                                                    {"upgrade_v2_status", true}}));
        }
        ASSERT_NO_FATAL_FAILURE(install.setSettings(row.settings));

        const Installation::Outcome outcome = run(install, row.program);
        EXPECT_EQ(outcome.exitCode, 1) << outcome.err.toStdString();
        const QString expected = QString::fromUtf8(row.expected).replace(QLatin1String("%S"), install.settingsFile());
        EXPECT_EQ(outcome.err.toStdString(), (expected + QLatin1Char('\n')).toStdString());
        EXPECT_FALSE(install.nginxRunning());
    }
}

} // namespace
