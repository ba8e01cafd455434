// A program's end while a worker thread that used OpenSSL still runs its
// exit destructors, forced in a child (crypto_exit_child.cpp): the worker is
// held inside OpenSSL's thread destructor until the main thread's exit
// handlers have all run. Without keepCryptoStateAtExit() OpenSSL's own exit
// handler frees the worker's share in between, and the worker frees it
// again; with it the run ends cleanly. A plain-http request never gives the
// worker a share at all.
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct ExitCase
{
    const char *name;
    bool keep;
    const char *url;
    int exitCode;
    // The worker stopped inside OpenSSL's thread destructor.
    bool held;
    // Expected on standard error; null for nothing in particular.
    const char *error;
};

const ExitCase kCases[] = {
    // Proves the hold forces the interleaving: the fault shows every time.
    {"HttpsWorkerWithoutTheSettingFreesTwice", false, "https://127.0.0.1/file", 3, true,
     "double free of a block OpenSSL had freed already"},
    {"HttpsWorkerWithTheSettingEndsCleanly", true, "https://127.0.0.1/file", 0, true, nullptr},
    {"PlainHttpWorkerNeverTakesOpenSsl", false, "http://127.0.0.1/file", 0, false, nullptr},
};

// Names the row in a failure, not its bytes.
void PrintTo(const ExitCase &c, std::ostream *os)
{
    *os << c.name;
}

class CryptoExitTest : public ::testing::TestWithParam<ExitCase>
{
};

TEST_P(CryptoExitTest, EndsAsTheSettingSays)
{
    const ExitCase &c = GetParam();
    QStringList arguments;
    if (!c.keep)
        arguments << QStringLiteral("--without-keep");
    arguments << QString::fromLatin1(c.url);

    QProcess child;
    child.start(QStringLiteral(CRYPTO_EXIT_CHILD), arguments);
    ASSERT_TRUE(child.waitForStarted()) << qPrintable(child.errorString());
    // The child bounds each of its own waits; this only ends a child that
    // hangs anyway (a deadlock inside the library).
    if (!child.waitForFinished(200 * 1000)) {
        child.kill();
        child.waitForFinished();
        FAIL() << "the child hung";
    }
    const QString out = QString::fromLocal8Bit(child.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(child.readAllStandardError());
    const QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const bool held = lines.contains(QLatin1String("held"));
    const bool ended = lines.contains(QLatin1String("ended"));
    SCOPED_TRACE(qPrintable(QStringLiteral("stdout:\n%1\nstderr:\n%2").arg(out, err)));

    ASSERT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), c.exitCode);
    EXPECT_EQ(held, c.held);
    if (c.exitCode == 0) {
        EXPECT_TRUE(ended);
    }
    if (c.error) {
        EXPECT_TRUE(err.contains(QLatin1String(c.error)));
    }
}

INSTANTIATE_TEST_SUITE_P(Exits, CryptoExitTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ExitCase> &info) { return std::string(info.param.name); });

} // namespace
