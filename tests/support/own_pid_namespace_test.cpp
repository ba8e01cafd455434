// A test run again in a PID namespace of its own ends outside as it ended
// there: a skip inside is a skip, with its reason, never a pass, and a
// failure inside fails, also one whose words look like a skip's. The probes
// are disabled tests this test runs in a program of its own.
#include "support/own_pid_namespace.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>

#include <unistd.h>

namespace {

TEST(OwnPidNamespaceProbe, DISABLED_SkipsInside)
{
    if (!test::OwnPidNamespace::inside())
        return test::OwnPidNamespace::runCurrentTest();
    GTEST_SKIP() << "the reason given inside";
}

TEST(OwnPidNamespaceProbe, DISABLED_FailsInside)
{
    if (!test::OwnPidNamespace::inside())
        return test::OwnPidNamespace::runCurrentTest();
    ADD_FAILURE() << "failed inside";
}

TEST(OwnPidNamespaceProbe, DISABLED_FailsInsideWithASkipsWords)
{
    if (!test::OwnPidNamespace::inside())
        return test::OwnPidNamespace::runCurrentTest();
    ADD_FAILURE() << "failed inside, saying\n[  SKIPPED ] 1 test, listed below:";
}

TEST(OwnPidNamespaceProbe, DISABLED_PassesInside)
{
    if (!test::OwnPidNamespace::inside())
        return test::OwnPidNamespace::runCurrentTest();
    EXPECT_EQ(::getpid(), 1);
}

TEST(OwnPidNamespaceTest, EachOutcomeInsideIsTheOutcomeOutside)
{
    const struct
    {
        const char *probe;
        int exitCode;
        const char *outcome; // gtest's summary line outside
        const char *said;
    } rows[] = {
        {"DISABLED_PassesInside", 0, "[  PASSED  ] 1 test.", ""},
        {"DISABLED_SkipsInside", 77, "[  SKIPPED ] 1 test,", "in its PID namespace: the reason given inside"},
        {"DISABLED_FailsInside", 1, "[  FAILED  ] 1 test,", "failed inside"},
        {"DISABLED_FailsInsideWithASkipsWords", 1, "[  FAILED  ] 1 test,", "failed inside, saying"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.probe);
        QProcess outside;
        outside.setProcessChannelMode(QProcess::MergedChannels);
        outside.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--gtest_filter=OwnPidNamespaceProbe.%1").arg(QLatin1String(row.probe)),
                       QStringLiteral("--gtest_also_run_disabled_tests")});
        ASSERT_TRUE(outside.waitForFinished(240000));
        const QByteArray output = outside.readAll();
        if (output.contains("no PID namespace of its own here"))
            GTEST_SKIP() << "no PID namespace of its own here";
        EXPECT_EQ(outside.exitCode(), row.exitCode) << output.toStdString();
        EXPECT_TRUE(output.contains(row.outcome)) << output.toStdString();
        EXPECT_TRUE(output.contains(row.said)) << output.toStdString();
    }
}

} // namespace
