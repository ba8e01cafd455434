// quorvex-migrate-db and quorvex-upgrade-db-v2 answer their command line
// before they read the settings or reach a database: help prints the usage,
// any argument is refused, and neither run creates anything.

#include "support/program_run.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

namespace {

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

TEST(SchemaProgramUsage, HelpAndRefusedArgumentsTouchNeitherSettingsNorDatabase)
{
    const struct
    {
        QStringList arguments;
        int exitCode;
        const char *out; // fragment of standard output, nullptr for none
        const char *err; // fragment of standard error, nullptr for none
    } rows[] = {
        {{"--help"}, 0, "Usage: ", nullptr},
        {{"-h"}, 0, "Usage: ", nullptr},
        {{"--bogus"}, 2, nullptr, "'--bogus'"},
        {{"run"}, 2, nullptr, "'run'"},
        {{"--help", "extra"}, 2, nullptr, "'extra'"},
        {{"-h", "-h"}, 2, nullptr, "'-h'"},
    };
    for (const char *program : {MIGRATE_PROGRAM, UPGRADE_PROGRAM}) {
        const QString name = QDir(QString::fromUtf8(program)).dirName();
        for (const auto &row : rows) {
            SCOPED_TRACE(name.toStdString() + " " + row.arguments.join(' ').toStdString());
            // Settings a run would act on: a migration would create the
            // data folder's logs and its progress file there.
            QTemporaryDir dir;
            ASSERT_TRUE(dir.isValid());
            test::writeProductSettings(dir.path(), dir.filePath(QStringLiteral("data")));
            const QStringList before = entries(dir.path());

            const test::RunResult run = test::runProgram(QString::fromUtf8(program), row.arguments, dir.path());
            EXPECT_EQ(run.exitCode, row.exitCode) << run.err.toStdString();
            if (row.out) {
                EXPECT_TRUE(run.out.startsWith(QLatin1String(row.out) + name)) << run.out.toStdString();
                EXPECT_TRUE(run.out.contains(QLatin1String("Exit codes"))) << run.out.toStdString();
                EXPECT_TRUE(run.out.contains(QLatin1String("docs/configuration.md"))) << run.out.toStdString();
            } else {
                EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
            }
            if (row.err) {
                EXPECT_TRUE(run.err.contains(QLatin1String(row.err))) << run.err.toStdString();
                EXPECT_TRUE(run.err.contains(name + QLatin1String(" --help"))) << run.err.toStdString();
            } else {
                EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
            }
            EXPECT_EQ(entries(dir.path()), before);
        }
    }
}

} // namespace
