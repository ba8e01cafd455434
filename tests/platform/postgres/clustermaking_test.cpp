// What a killed making of a cluster left running is known by proof: a
// process of the tools' account, by both its real and its effective user,
// that works in the making's folder. A process with either user another
// account's is none of it; one whose working folder cannot be read may be,
// and is undecided. Processes posing as the making's play them.
#include "platform/postgres/clustermaking.h"
#include "platform/postgres/postgresaccount.h"
#include "support/posed_process.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

namespace {

using vrk::platform::ClusterMaking;
using Folder = test::PosedProcess::Folder;

QList<qint64> pidsOf(const QList<ClusterMaking::Process> &processes)
{
    QList<qint64> pids;
    for (const ClusterMaking::Process &process : processes)
        pids << process.pid;
    return pids;
}

// The account the tools run as, whose processes a making's are.
uid_t toolsAccount()
{
    const vrk::platform::PostgresAccount account = vrk::platform::PostgresAccount::forTools();
    return account.isActive() ? account.uid() : ::geteuid();
}

class ClusterMakingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        making = m_dir.filePath(QStringLiteral("pg_data/.initdb-0123456789abcdef0123456789abcdef"));
        elsewhere = m_dir.filePath(QStringLiteral("elsewhere"));
        ASSERT_TRUE(QDir().mkpath(making));
        ASSERT_TRUE(QDir().mkpath(elsewhere));
    }

    QString making;
    QString elsewhere;

private:
    QTemporaryDir m_dir;
};

// The working folder decides, once the account is the tools': /proc cannot
// name one whose path is longer than a page, and such a process may be
// working in the making's folder for all the look can tell.
TEST_F(ClusterMakingTest, TheAccountsProcessIsTheMakingsByItsFolderAndUndecidedWhereItCannotBeRead)
{
    const uid_t account = toolsAccount();
    if (account != ::geteuid() && ::geteuid() != 0)
        GTEST_SKIP() << "a process of the tools' account is root's to start";
    const struct
    {
        const char *name;
        bool inMaking;
        Folder folder;
        bool ours;
        bool undecided;
    } rows[] = {
        {"in the making's folder", true, Folder::AsGiven, true, false},
        {"elsewhere", false, Folder::AsGiven, false, false},
        {"in a folder whose path is too long to read", false, Folder::TooLongToRead, false, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        test::PosedProcess posed;
        ASSERT_TRUE(posed.start("postgres --boot", account, account, row.inMaking ? making : elsewhere, row.folder));
        const ClusterMaking::Found found = ClusterMaking::find({making});
        EXPECT_EQ(pidsOf(found.ours).contains(posed.pid), row.ours);
        EXPECT_EQ(pidsOf(found.undecided).contains(posed.pid), row.undecided);
        for (const ClusterMaking::Process &process : found.undecided) {
            if (process.pid == posed.pid) {
                EXPECT_EQ(process.why.toStdString(), "its working folder could not be read ("
                                                         + std::string(std::strerror(ENAMETOOLONG)) + ")");
            }
        }
    }
}

// Another account may signal a process whose real user it is, and a
// process acts as its effective user: one with either of them another
// account's, in the making's folder, is none of the making's.
TEST_F(ClusterMakingTest, AProcessWithEitherOfItsUsersAnotherAccountsIsNotTheMakings)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a process of two accounts is root's to start";
    const uid_t account = toolsAccount();
    const passwd *nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t other = account == nobody->pw_uid ? 0 : nobody->pw_uid;
    const struct
    {
        const char *name;
        uid_t real;
        uid_t effective;
        bool ours;
    } rows[] = {
        {"both the account's", account, account, true},
        {"its real user another account", other, account, false},
        {"its effective user another account", account, other, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        test::PosedProcess posed;
        ASSERT_TRUE(posed.start("postgres --boot", row.real, row.effective, making));
        const ClusterMaking::Found found = ClusterMaking::find({making});
        EXPECT_EQ(pidsOf(found.ours).contains(posed.pid), row.ours);
        EXPECT_FALSE(pidsOf(found.undecided).contains(posed.pid));
    }
}

} // namespace
