// quorvex-postgres-info as an installer runs it: help and wrong command
// lines touch nothing, a record the core would refuse is refused before
// anything is made, and an accepted one is what the core reads back.

#include "common/crypto/passwordkey.h"
#include "core/postgres/postgresinfofile.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace {

struct ToolRun
{
    int exitCode = -1; // also when it crashed or did not end
    QString out;
    QString err;
};

ToolRun runTool(const QStringList &arguments, const QByteArray &input, const QString &workingDirectory)
{
    QProcess tool;
    tool.setWorkingDirectory(workingDirectory);
    tool.start(QStringLiteral(POSTGRES_INFO_PROGRAM), arguments);
    ToolRun run;
    if (!tool.waitForStarted(30000))
        return run;
    tool.write(input);
    tool.closeWriteChannel();
    if (!tool.waitForFinished(30000)) {
        tool.kill();
        tool.waitForFinished(5000);
        return run;
    }
    run.exitCode = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    run.out = QString::fromUtf8(tool.readAllStandardOutput());
    run.err = QString::fromUtf8(tool.readAllStandardError());
    return run;
}

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

#define GOOD_KEYS R"("host":"127.0.0.1","user":"quorvex","password":"Pass-1")"

// Every row leaves the working folder as it was: nothing but the named
// installation folder may ever appear, and only for an accepted record.
TEST(PostgresInfoProgram, HelpAndWrongCommandLinesAndRefusedRecordsCreateNothing)
{
    const struct
    {
        const char *name;
        QStringList arguments; // "<folder>" stands for a folder not yet there
        QByteArray input;
        int exitCode;
        const char *out; // a fragment of standard output, or nullptr for none
        const char *err; // a fragment of standard error, or nullptr for none
    } rows[] = {
        {"help", {"--help"}, "", 0, "Usage: quorvex-postgres-info", nullptr},
        {"shortHelp", {"-h"}, "", 0, "Usage: quorvex-postgres-info", nullptr},
        {"noArgument", {}, "{}", 2, nullptr, "--help"},
        {"unknownOption", {"--helpp"}, "{}", 2, nullptr, "--help"},
        {"twoFolders", {"<folder>", "<folder>"}, "{}", 2, nullptr, "--help"},
        {"notJson", {"<folder>"}, "host=db", 1, nullptr, "not a JSON object"},
        {"jsonArray", {"<folder>"}, "[1]", 1, nullptr, "not a JSON object"},
        {"emptyRecord", {"<folder>"}, "{}", 1, nullptr, "config file is invalid, host is empty"},
        {"noHost", {"<folder>"}, R"({"port":5432,"user":"u","password":"p","type":"local"})", 1, nullptr,
         "config file is invalid, host is empty"},
        {"noType", {"<folder>"}, "{" GOOD_KEYS R"(,"port":5432})", 1, nullptr, "config file is invalid, type is empty"},
        {"cloudType", {"<folder>"}, "{" GOOD_KEYS R"(,"port":5432,"type":"cloud"})", 1, nullptr,
         "config file is invalid, type is invalid"},
        {"portNotANumber", {"<folder>"}, "{" GOOD_KEYS R"(,"port":"x","type":"remote"})", 1, nullptr,
         "config file is invalid, port is invalid"},
        {"portOutOfRange", {"<folder>"}, "{" GOOD_KEYS R"(,"port":70000,"type":"remote"})", 1, nullptr,
         "config file is invalid, port is invalid"},
        {"portWithFraction", {"<folder>"}, "{" GOOD_KEYS R"(,"port":5433.5,"type":"remote"})", 1, nullptr,
         "config file is invalid, port is invalid"},
        {"typeInCapitals", {"<folder>"}, "{" GOOD_KEYS R"(,"port":5433,"type":"Remote"})", 1, nullptr,
         "config file is invalid, type is invalid"},
        {"typeAsTrue", {"<folder>"}, "{" GOOD_KEYS R"(,"port":5433,"type":true})", 1, nullptr,
         "config file is invalid, type is invalid"},
        {"userAsList", {"<folder>"}, R"({"host":"h","user":["u"],"password":"p","port":5433,"type":"remote"})", 1,
         nullptr, "config file is invalid, user is empty"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir work;
        ASSERT_TRUE(work.isValid());
        const QString folder = work.filePath(QStringLiteral("install"));
        QStringList arguments = row.arguments;
        arguments.replaceInStrings(QStringLiteral("<folder>"), folder);

        const ToolRun run = runTool(arguments, row.input, work.path());
        EXPECT_EQ(run.exitCode, row.exitCode) << run.err.toStdString();
        if (row.out)
            EXPECT_TRUE(run.out.contains(QLatin1String(row.out))) << run.out.toStdString();
        else
            EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
        if (row.err) {
            EXPECT_TRUE(run.err.contains(QLatin1String(row.err))) << run.err.toStdString();
            EXPECT_EQ(run.err.count(QLatin1Char('\n')), 1) << run.err.toStdString();
            // A refusal reads as every program's stop does; a wrong command
            // line gets the usage pointer instead.
            EXPECT_EQ(run.err.startsWith(QLatin1String("ERROR: ")), row.exitCode == 1) << run.err.toStdString();
        } else {
            EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
        }
        EXPECT_FALSE(run.err.contains(QLatin1String("Pass-1"))) << run.err.toStdString();
        EXPECT_EQ(entries(work.path()), QStringList()) << entries(work.path()).join(' ').toStdString();
    }
}

// The core reads every value as text, so a number and its digits are the
// same record; what the tool lets through is what the core then uses.
TEST(PostgresInfoProgram, NumbersAndTheirDigitsAreTheSameRecord)
{
    const struct
    {
        const char *name;
        const char *portAndType;
        int port;
        vrk::core::PostgresInfo::TypeCode type;
    } rows[] = {
        {"textPort", R"("port":"5433","type":"local")", 5433, vrk::core::PostgresInfo::Local},
        {"numberType", R"("port":5433,"type":1)", 5433, vrk::core::PostgresInfo::Local},
        {"wholeDoubles", R"("port":5433.0,"type":2.0)", 5433, vrk::core::PostgresInfo::Remote},
        {"signedPaddedPort", R"("port":" +05433 ","type":"2")", 5433, vrk::core::PostgresInfo::Remote},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir work;
        ASSERT_TRUE(work.isValid());
        const QString folder = work.filePath(QStringLiteral("install"));
        const ToolRun written =
            runTool({folder}, QByteArray("{" GOOD_KEYS ",") + row.portAndType + "}", work.path());
        ASSERT_EQ(written.exitCode, 0) << written.err.toStdString();

        vrk::PasswordKey key;
        vrk::core::PostgresInfoReader reader;
        QVariantMap source;
        QString message;
        QString detail;
        QString path;
        ASSERT_TRUE(vrk::core::PostgresInfoFile::read(key, vrk::core::PostgresInfoPaths::inFolder(folder), true,
                                                      reader, source, message, detail, path))
            << message.toStdString() << ": " << detail.toStdString();
        EXPECT_EQ(reader.info().port, row.port);
        EXPECT_EQ(reader.info().typeCode(), row.type);
    }
}

// An accepted record, installer keys and all, is the one the core reads;
// a later refused record leaves the written file as it was.
TEST(PostgresInfoProgram, AcceptedRecordIsWhatTheCoreReadsAndARefusalLeavesItAlone)
{
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    const QString folder = work.filePath(QStringLiteral("install/nested"));
    const ToolRun written = runTool(
        {folder}, "{" GOOD_KEYS R"(,"port":"5433","type":"2","dbname":"db1","postgres_first_setup":true})", work.path());
    ASSERT_EQ(written.exitCode, 0) << written.err.toStdString();
    EXPECT_TRUE(written.out.isEmpty() && written.err.isEmpty()) << written.err.toStdString();
    EXPECT_EQ(entries(folder), QStringList({"quorvex_postgres.cat", "quorvex_postgres.dat"}));
    EXPECT_EQ(QFile::permissions(folder + QStringLiteral("/quorvex_postgres.dat")),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);

    const auto readBack = [&](vrk::core::PostgresInfo &info, QVariantMap &source) {
        vrk::PasswordKey key;
        vrk::core::PostgresInfoReader reader;
        QString message;
        QString detail;
        QString path;
        ASSERT_TRUE(vrk::core::PostgresInfoFile::read(key, vrk::core::PostgresInfoPaths::inFolder(folder), true,
                                                      reader, source, message, detail, path))
            << message.toStdString() << ": " << detail.toStdString();
        info = reader.info();
    };
    vrk::core::PostgresInfo info;
    QVariantMap source;
    ASSERT_NO_FATAL_FAILURE(readBack(info, source));
    EXPECT_EQ(info.host, "127.0.0.1");
    EXPECT_EQ(info.port, 5433);
    EXPECT_EQ(info.typeCode(), vrk::core::PostgresInfo::Remote);
    EXPECT_EQ(info.dbname, "db1");
    EXPECT_EQ(info.password, "Pass-1");
    EXPECT_TRUE(source.value(QStringLiteral("postgres_first_setup")).toBool());

    QFile file(folder + QStringLiteral("/quorvex_postgres.dat"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();
    const ToolRun refused = runTool({folder}, "{" GOOD_KEYS R"(,"port":5433,"type":"cloud"})", work.path());
    EXPECT_EQ(refused.exitCode, 1);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before);
}

} // namespace
