/*
 * Checks how PostgreSQL tool paths are chosen. systemBinDirectory must name the same folder that
 * "pg_config --bindir" prints. toolPath takes a tool from an installation's bin folder only when
 * it is an executable file there, and otherwise from the system folder. The tests need a system
 * PostgreSQL installation with pg_config on the PATH, and makeFile plants small shell scripts that
 * stand for bundled tools.
 */
#include "platform/postgres/postgrestools.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using vrk::platform::PostgresTools::hasBundledTool;
using vrk::platform::PostgresTools::systemBinDirectory;
using vrk::platform::PostgresTools::toolPath;

// Makes the parent folders, writes a script that exits with 0, and gives the owner read and write
// rights, plus execute only when executable is set.
void makeFile(const QString &path, bool executable)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // This ASSERT ends only this helper, so the test goes on after a failed open.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\nexit 0\n");
    file.close();
    QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
    if (executable)
        permissions |= QFile::ExeOwner;
    file.setPermissions(permissions);
}

TEST(PostgresToolsTest, SystemInstallationIsFoundThroughPgConfig)
{
    const QString bin = systemBinDirectory();
    ASSERT_FALSE(bin.isEmpty());
    // Both tools must be runnable from the folder named, not merely present.
    EXPECT_TRUE(QFileInfo(QDir(bin).absoluteFilePath("initdb")).isExecutable());
    EXPECT_TRUE(QFileInfo(QDir(bin).absoluteFilePath("pg_ctl")).isExecutable());

    // Whether found by pg_config or without running it: the folder it names.
    QProcess pgConfig;
    pgConfig.start("pg_config", {"--bindir"});
    ASSERT_TRUE(pgConfig.waitForFinished(30000));
    // Both sides are compared as absolute paths, with pg_config's trailing newline trimmed.
    EXPECT_EQ(bin, QDir(QString::fromLocal8Bit(pgConfig.readAllStandardOutput()).trimmed()).absolutePath());
}

TEST(PostgresToolsTest, BundledToolWinsOnlyWhenItIsAnExecutableFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString postgresDir = dir.filePath("postgres");
    makeFile(postgresDir + "/bin/pg_ctl", true);
    makeFile(postgresDir + "/bin/initdb", false);
    // A folder carries an execute bit, so this row checks that being executable is not enough
    // without being a file.
    QDir().mkpath(postgresDir + "/bin/postgres");

    const QString system = systemBinDirectory();
    struct Case
    {
        const char *tool;
        QString expected;
    } cases[] = {
        {"pg_ctl", postgresDir + "/bin/pg_ctl"},                  // bundled executable
        {"initdb", QDir(system).absoluteFilePath("initdb")},      // bundled but not executable
        {"postgres", QDir(system).absoluteFilePath("postgres")},  // a folder of that name
        {"psql", QDir(system).absoluteFilePath("psql")},          // not bundled
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tool);
        EXPECT_EQ(toolPath(postgresDir, c.tool), c.expected);
    }
    // hasBundledTool applies the same rule: the non-executable initdb does not count as bundled.
    EXPECT_TRUE(hasBundledTool(postgresDir, "pg_ctl"));
    EXPECT_FALSE(hasBundledTool(postgresDir, "initdb"));
}

TEST(PostgresToolsTest, MissingInstallationFolderFallsBackToTheSystem)
{
    EXPECT_EQ(toolPath("/nonexistent/postgres", "pg_ctl"), QDir(systemBinDirectory()).absoluteFilePath("pg_ctl"));
}

} // namespace
