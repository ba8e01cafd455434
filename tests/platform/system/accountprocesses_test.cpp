// Counting and ending an account's processes as the account: every one
// ends, whatever way it found past a look at /proc, nothing of another
// account does, and the process that does it is the account and nothing
// more while it lives.

#include "platform/system/accountprocesses.h"
#include "support/made_account.h"
#include "support/workers_stray.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QMap>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

namespace accountprocesses = vrk::platform::accountprocesses;
using Ender = accountprocesses::Ender;

struct Made
{
    uid_t uid = 0;
    gid_t gid = 0;
};

::testing::AssertionResult make(test::MadeAccount &account, Made *made)
{
    if (!account.make({QStringLiteral("--system")}))
        return ::testing::AssertionFailure() << "harness: " << account.why().toStdString();
    const passwd *entry = ::getpwnam(account.name.toLocal8Bit().constData());
    if (!entry)
        return ::testing::AssertionFailure() << "harness: the account made is not there";
    *made = Made{entry->pw_uid, entry->pw_gid};
    return ::testing::AssertionSuccess();
}

// Asked until the count is 0 or the bound passed: what was killed counts
// until its parent has taken its end.
qint64 countUntilNone(Ender &ender, int waitMs)
{
    QString error;
    qint64 left = -1;
    for (int waited = 0; waited <= waitMs; waited += 20) {
        left = ender.count(2000, &error);
        if (left <= 0)
            return left;
        ::usleep(20000);
    }
    return left;
}

// One process in each way a stray may run, of the account, and a plain one
// of another account beside it: the end takes the first and never the
// second, and the kernel counts nothing of the account after it.
TEST(AccountProcessesTest, EveryProcessOfTheAccountEndsAndNoOtherAccountsDoes)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "becoming another account is root's";
    test::MadeAccount account(QStringLiteral("qvx-ended"));
    test::MadeAccount other(QStringLiteral("qvx-kept"));
    Made ended;
    Made kept;
    ASSERT_TRUE(make(account, &ended));
    ASSERT_TRUE(make(other, &kept));
    test::WorkersStray bystander(WORKERS_STRAY, kept.uid, kept.gid, "plain");
    ASSERT_TRUE(bystander.start()) << bystander.why();
    for (const char *way : {"plain", "leader", "chain"}) {
        SCOPED_TRACE(way);
        test::WorkersStray stray(WORKERS_STRAY, ended.uid, ended.gid, way);
        ASSERT_TRUE(stray.start()) << stray.why();
        Ender ender;
        QString error;
        ASSERT_TRUE(ender.start(ended.uid, ended.gid, Ender::Begin::CountAndEnd, 5000, &error)) << error.toStdString();
        EXPECT_GT(ender.firstCount(), 0);
        EXPECT_EQ(countUntilNone(ender, 10000), 0);
        ender.finish();
        EXPECT_TRUE(stray.endedWithin(10000)) << "a process of the account outlived its end";
        EXPECT_TRUE(test::accountHasNoProcess(ended.uid, ended.gid, 10000));
        EXPECT_FALSE(bystander.endedWithin(0)) << "another account's process was ended";
    }
    // Nothing to end: said at once, by the same count.
    Ender ender;
    QString error;
    ASSERT_TRUE(ender.start(ended.uid, ended.gid, Ender::Begin::CountAndEnd, 5000, &error)) << error.toStdString();
    EXPECT_EQ(ender.firstCount(), 0);
}

// The count is the kernel's, task by task: a process of two threads whose
// leader has ended counts both, and a count alone ends nothing.
TEST(AccountProcessesTest, TheCountIsEveryTaskOfTheAccountAndEndsNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "becoming another account is root's";
    test::MadeAccount account(QStringLiteral("qvx-counted"));
    Made made;
    ASSERT_TRUE(make(account, &made));
    std::vector<std::unique_ptr<test::WorkersStray>> strays;
    // plain: one task; leader: a zombie leader and its live thread.
    for (const char *way : {"plain", "plain", "leader"}) {
        strays.push_back(std::make_unique<test::WorkersStray>(WORKERS_STRAY, made.uid, made.gid, way));
        ASSERT_TRUE(strays.back()->start()) << strays.back()->why();
    }
    Ender ender;
    QString error;
    ASSERT_TRUE(ender.start(made.uid, made.gid, Ender::Begin::Count, 5000, &error)) << error.toStdString();
    EXPECT_EQ(ender.firstCount(), 4);
    EXPECT_EQ(ender.count(2000, &error), 4) << error.toStdString();
    for (const auto &stray : strays)
        EXPECT_FALSE(stray->endedWithin(0)) << "a count ended a process";
    EXPECT_EQ(ender.endAll(2000, &error) >= 0, true) << error.toStdString();
    EXPECT_EQ(countUntilNone(ender, 10000), 0);
}

// While it lives, the process that ends them is the account in every id
// and group, holds no capability and no descriptor of this process's, and
// no process of the account may trace it: its memory is a copy of the
// core's.
TEST(AccountProcessesTest, TheEnderIsTheAccountAloneAndHoldsNothingOfItsStarter)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "becoming another account is root's";
    test::MadeAccount account(QStringLiteral("qvx-ender"));
    Made made;
    ASSERT_TRUE(make(account, &made));
    // A descriptor of the starter's that must not be there.
    const int held = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(held, 0);
    Ender ender;
    QString error;
    ASSERT_TRUE(ender.start(made.uid, made.gid, Ender::Begin::Count, 5000, &error)) << error.toStdString();
    const QString proc = QStringLiteral("/proc/%1/").arg(ender.pid());
    QFile status(proc + QStringLiteral("status"));
    ASSERT_TRUE(status.open(QIODevice::ReadOnly));
    const QString uid = QString::number(made.uid);
    const QString gid = QString::number(made.gid);
    QMap<QString, QString> lines;
    for (const QByteArray &line : status.readAll().split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0)
            lines.insert(QString::fromLatin1(line.left(colon)), QString::fromLatin1(line.mid(colon + 1)).simplified());
    }
    EXPECT_EQ(lines.value(QStringLiteral("Uid")), QStringList({uid, uid, uid, uid}).join(QLatin1Char(' ')));
    EXPECT_EQ(lines.value(QStringLiteral("Gid")), QStringList({gid, gid, gid, gid}).join(QLatin1Char(' ')));
    EXPECT_EQ(lines.value(QStringLiteral("Groups")), gid);
    EXPECT_EQ(lines.value(QStringLiteral("CapEff")), QStringLiteral("0000000000000000"));
    EXPECT_EQ(lines.value(QStringLiteral("CapPrm")), QStringLiteral("0000000000000000"));
    // Standard input, output and error, and its one channel back.
    QStringList descriptors = QDir(proc + QStringLiteral("fd")).entryList(QDir::System | QDir::NoDotAndDotDot);
    const QString channel = QFile::symLinkTarget(proc + QStringLiteral("fd/") + descriptors.last());
    for (const QString &fd : descriptors) {
        const int number = fd.toInt();
        if (number <= 2)
            continue;
        EXPECT_TRUE(QFile::symLinkTarget(proc + QStringLiteral("fd/") + fd).contains(QLatin1String("socket:")))
            << "descriptor " << number << " is no channel";
    }
    EXPECT_LE(descriptors.size(), 4) << descriptors.join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(channel.isEmpty());
    ::close(held);
    // Owned by root, the kernel says, as long as it is not dumpable (the
    // folder itself always shows the effective uid).
    struct stat owner;
    ASSERT_EQ(::stat(QFile::encodeName(proc + QStringLiteral("fd")).constData(), &owner), 0);
    EXPECT_EQ(owner.st_uid, 0u) << "the ender is dumpable: the account's processes may trace it";
}

TEST(AccountProcessesTest, RootIsNeverEndedAsAnAccount)
{
    Ender ender;
    QString error;
    EXPECT_FALSE(ender.start(0, 0, Ender::Begin::CountAndEnd, 1000, &error));
    EXPECT_FALSE(ender.isStarted());
    EXPECT_FALSE(error.isEmpty());
}

} // namespace
