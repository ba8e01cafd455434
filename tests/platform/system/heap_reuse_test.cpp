// Rounds of many large blocks built and freed, as a large reply takes them,
// in a child (heap_reuse_child.cpp) that counts its page faults. Left as
// glibc sets it, the heap maps or trims those blocks away and takes every
// page anew in each round; kept for reuse it serves the later rounds from
// what the first one left, unless the environment set the thresholds. Built
// with AddressSanitizer, whose allocator replaces glibc's, no row can judge
// what it names: each is skipped, saying so.
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <gtest/gtest.h>

#include <ostream>

namespace {

// Known when this program is compiled, as the child is: the whole tree is
// built with the sanitizers or none is.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

struct ReuseCase
{
    const char *name;
    const char *setting;   // keep or leave
    const char *where;     // main or thread
    const char *variable;  // set in the child's environment, or null
    const char *value;
    bool reused;
};

const char kLow[] = "131072";
const char kLowTunables[] = "glibc.malloc.mmap_threshold=131072:glibc.malloc.trim_threshold=131072";

const ReuseCase kCases[] = {
    // Proves the rounds show the fault when nothing is set.
    {"LeftFaultsEveryRound", "leave", "main", nullptr, nullptr, false},
    {"LeftFaultsEveryRoundInAThread", "leave", "thread", nullptr, nullptr, false},
    {"KeptTakesNoNewPages", "keep", "main", nullptr, nullptr, true},
    {"KeptTakesNoNewPagesInAThread", "keep", "thread", nullptr, nullptr, true},
    {"OperatorsVariablesWin", "keep", "main", "MALLOC_MMAP_THRESHOLD_", kLow, false},
    {"OperatorsTunablesWin", "keep", "main", "GLIBC_TUNABLES", kLowTunables, false},
};

void PrintTo(const ReuseCase &c, std::ostream *os)
{
    *os << c.name;
}

class HeapReuseTest : public ::testing::TestWithParam<ReuseCase>
{
};

TEST_P(HeapReuseTest, PagesOfALaterRound)
{
    if (kAddressSanitizer)
        GTEST_SKIP() << "built with AddressSanitizer: its allocator replaces glibc's heap, which no threshold or "
                        "setting of ours then reaches, so the page faults of a round tell nothing of it";
    const ReuseCase &c = GetParam();
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_", "MALLOC_TOP_PAD_", "GLIBC_TUNABLES"})
        environment.remove(QLatin1String(name));
    if (c.variable) {
        environment.insert(QLatin1String(c.variable), QLatin1String(c.value));
        // Both thresholds low, each by its own variable.
        if (QLatin1String(c.variable) == QLatin1String("MALLOC_MMAP_THRESHOLD_"))
            environment.insert(QStringLiteral("MALLOC_TRIM_THRESHOLD_"), QLatin1String(c.value));
    }
    child.setProcessEnvironment(environment);
    child.start(QStringLiteral(HEAP_REUSE_CHILD), {QLatin1String(c.setting), QLatin1String(c.where)});
    ASSERT_TRUE(child.waitForStarted()) << qPrintable(child.errorString());
    ASSERT_TRUE(child.waitForFinished(120 * 1000)) << "the child did not end";
    ASSERT_EQ(child.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();

    const QList<QByteArray> lines = child.readAllStandardOutput().trimmed().split('\n');
    ASSERT_EQ(lines.size(), 5);
    // A round writes 16 blocks of 256 KiB: 1,024 pages.
    for (const QByteArray &line : lines) {
        bool ok = false;
        const long faults = line.toLong(&ok);
        ASSERT_TRUE(ok) << line.toStdString();
        if (c.reused)
            EXPECT_LT(faults, 64) << "page faults in a later round";
        else
            EXPECT_GE(faults, 512) << "page faults in a later round";
    }
}

INSTANTIATE_TEST_SUITE_P(HeapReuse, HeapReuseTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
