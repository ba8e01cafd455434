// What a killed making of a cluster left running is known by proof: a
// process of the tools' account, by both its real and its effective user,
// that works in the making's folder. A process with either user another
// account's is none of it; one whose working folder cannot be read may be,
// and is undecided. Processes posing as the making's play them.
#include "platform/postgres/clustermaking.h"
#include "platform/postgres/postgresaccount.h"
#include "support/account_process.h"
#include "support/posed_process.h"
#include "support/process_probe.h"
#include "support/without_capability.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <pwd.h>
#include <grp.h>
#include <optional>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using vrk::platform::ClusterMaking;
using Folder = test::PosedProcess::Folder;
using vrk::platform::PostgresAccount;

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
        ASSERT_TRUE(posed.stillPosed());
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
        ASSERT_TRUE(posed.stillPosed());
        EXPECT_EQ(pidsOf(found.ours).contains(posed.pid), row.ours);
        EXPECT_FALSE(pidsOf(found.undecided).contains(posed.pid));
    }
}

// A folder any process of the account may enter (a start's) is not all the
// proof: a process there counts only when it runs one of the programs the
// proof names, or is the child of one that counts, and did not begin before
// the folder was made. What began before every folder was made is not
// undecided either, however little the look sees of it. The account's own
// sleep and shell play the start's processes.
enum class Judged { Parent, Child };
enum class FolderMade { Earlier, AtItsStart, Later };

struct StartRow
{
    const char *label;
    const char *command; // run by sh -c as the account in the folder
    Judged judged;
    const char *program; // what the proof names
    FolderMade made;     // the folder, against the judged process's start
    bool blind;          // looked at without CAP_SYS_PTRACE
    bool ours;
    bool undecided;
};

const StartRow kStartRows[] = {
    {"RunsTheProgram", "exec sleep 600", Judged::Parent, "sleep", FolderMade::Earlier, false, true, false},
    {"RunsAnotherProgram", "exec sleep 600", Judged::Parent, "sh", FolderMade::Earlier, false, false, false},
    {"ChildOfOneThatRunsTheProgram", "sleep 600; true", Judged::Child, "sh", FolderMade::Earlier, false, true, false},
    {"BeganAsTheFolderWasMade", "exec sleep 600", Judged::Parent, "sleep", FolderMade::AtItsStart, false, true, false},
    {"BeganBeforeTheFolderWasMade", "exec sleep 600", Judged::Parent, "sleep", FolderMade::Later, false, false, false},
    {"UnseenBeganAsTheFolderWasMade", "exec sleep 600", Judged::Parent, "sleep", FolderMade::AtItsStart, true, false, true},
    {"UnseenBeganBeforeTheFolderWasMade", "exec sleep 600", Judged::Parent, "sleep", FolderMade::Later, true, false,
     false},
};

void PrintTo(const StartRow &row, std::ostream *out)
{
    *out << row.label;
}

class ClusterStartProofTest : public ::testing::TestWithParam<StartRow>
{
};

TEST_P(ClusterStartProofTest, AProcessInTheFolderCountsByItsProgramParentAndStart)
{
    const StartRow &row = GetParam();
    const uid_t account = toolsAccount();
    if (account == ::geteuid())
        GTEST_SKIP() << "a process of the tools' account other than this one's needs root";
    const PostgresAccount tools = PostgresAccount::forTools();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    const QString folder = dir.filePath(QStringLiteral("quorvex-pgctl-abcdef"));
    ASSERT_TRUE(QDir().mkpath(folder));
    ::chmod(QFile::encodeName(folder).constData(), 0711);

    test::AccountProcess started(true, tools.uid(), tools.gid());
    started.setWorkingDirectory(folder);
    started.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QLatin1String(row.command)});
    ASSERT_TRUE(started.waitForStarted(10000)) << "harness: " << started.errorString().toStdString();
    struct End
    {
        QProcess &process;
        ~End()
        {
            const QList<qint64> children = test::childProcesses(process.processId());
            for (qint64 child : children)
                ::kill(pid_t(child), SIGKILL);
            test::endProcess(process);
            test::waitUntilEnded(children, 10000);
        }
    } end{started};
    // Judged once it runs sleep in the folder.
    qint64 pid = 0;
    ASSERT_TRUE(test::waitForProcesses(
        [&] {
            pid = row.judged == Judged::Parent ? started.processId()
                                               : test::childProcesses(started.processId()).value(0);
            return pid > 0
                && QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid))).fileName()
                == QLatin1String("sleep");
        },
        10000))
        << "harness: the account's sleep did not start";
    const quint64 start = test::processStartTime(pid);
    ASSERT_NE(start, 0u);

    ClusterMaking::Proof proof;
    proof.programs << QFileInfo(QStringLiteral("/bin/") + QLatin1String(row.program)).canonicalFilePath();
    const quint64 earlier = start > 100 ? start - 100 : 0;
    proof.madeAt.insert(folder, row.made == FolderMade::Earlier ? earlier : row.made == FolderMade::Later ? start + 1 : start);
    std::optional<test::WithoutCapability> blind;
    if (row.blind) {
        blind.emplace(CAP_SYS_PTRACE);
        if (!blind->dropped())
            GTEST_SKIP() << "needs CAP_SYS_PTRACE to take away";
    }
    const ClusterMaking::Found found = ClusterMaking::find({folder}, proof);
    blind.reset();
    ASSERT_TRUE(test::processRuns(pid) && test::processStartTime(pid) == start)
        << "harness: the judged process ended during the look";
    EXPECT_EQ(pidsOf(found.ours).contains(pid), row.ours);
    EXPECT_EQ(pidsOf(found.undecided).contains(pid), row.undecided);
}

INSTANTIATE_TEST_SUITE_P(Rows, ClusterStartProofTest, ::testing::ValuesIn(kStartRows),
                         [](const ::testing::TestParamInfo<StartRow> &info) { return std::string(info.param.label); });

// The shared memory a killed making left goes only where PostgreSQL's own
// records prove it the making's: a segment another account made and then
// gave to the cluster's account stays.

constexpr uid_t kNobody = 65534;

// PostgreSQL's header, as far as the removal reads it.
struct Header
{
    qint32 magic;
    qint32 creatorPid;
    quint64 totalSize;
    quint64 freeOffset;
    quint32 controlHandle;
    void *index;
    quint64 device;
    quint64 inode;
};

struct Made
{
    pid_t maker = 0;
    int id = -1;
    key_t key = 0;
};

// A segment made by a child running as maker, with PostgreSQL's header for
// folder, then given to owner; the child ends, as a killed server does.
Made makeSegment(uid_t maker, gid_t makerGroup, uid_t owner, const QString &folder)
{
    struct stat status;
    if (::stat(QFile::encodeName(folder).constData(), &status) != 0)
        return Made();
    int channel[2];
    if (::pipe(channel) != 0)
        return Made();
    const key_t key = key_t(0x51000000 + (::getpid() & 0xffff) * 16 + int(maker & 0xf));
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(makerGroup) != 0 || ::setuid(maker) != 0)
            ::_exit(1);
        const int id = ::shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600);
        void *mapped = id < 0 ? reinterpret_cast<void *>(-1) : ::shmat(id, nullptr, 0);
        if (mapped == reinterpret_cast<void *>(-1))
            ::_exit(1);
        Header header{};
        header.magic = 679834894;
        header.creatorPid = ::getpid();
        header.device = quint64(status.st_dev);
        header.inode = quint64(status.st_ino);
        std::memcpy(mapped, &header, sizeof header);
        ::shmdt(mapped);
        shmid_ds given{};
        if (::shmctl(id, IPC_STAT, &given) != 0)
            ::_exit(1);
        given.shm_perm.uid = owner;
        if (::shmctl(id, IPC_SET, &given) != 0)
            ::_exit(1);
        ::_exit(::write(channel[1], &id, sizeof id) == sizeof id ? 0 : 1);
    }
    ::close(channel[1]);
    Made made;
    made.maker = child;
    made.key = key;
    if (::read(channel[0], &made.id, sizeof made.id) != sizeof made.id)
        made.id = -1;
    ::close(channel[0]);
    int ended = 0;
    ::waitpid(child, &ended, 0);
    return made;
}

bool segmentExists(int id)
{
    shmid_ds status{};
    return ::shmctl(id, IPC_STAT, &status) == 0;
}

TEST(ClusterMakingSegmentTest, SegmentGivenToTheClustersAccountByAnotherIsLeftAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "segments of other accounts are root's to make";
    const PostgresAccount account = PostgresAccount::forTools();
    if (!account.isValid())
        GTEST_SKIP() << account.error().toStdString();
    const struct
    {
        const char *name;
        uid_t maker;
        gid_t makerGroup;
        ClusterMaking::Removal removal;
    } rows[] = {
        {"made by the cluster's account", account.uid(), account.gid(), ClusterMaking::Removal::Removed},
        {"made by nobody and given to the cluster's account", kNobody, kNobody, ClusterMaking::Removal::Kept},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString making = dir.filePath(QStringLiteral(".initdb-0123456789abcdef0123456789abcdef"));
        ASSERT_TRUE(QDir().mkpath(making));
        const Made made = makeSegment(row.maker, row.makerGroup, account.uid(), making);
        ASSERT_GE(made.id, 0);
        struct Remove
        {
            int id;
            ~Remove() { ::shmctl(id, IPC_RMID, nullptr); }
        } remove{made.id};
        // As the making's single-user server writes it: its pid negated, the
        // segment's key and id on the seventh line.
        QFile lock(making + QStringLiteral("/postmaster.pid"));
        ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
        lock.write(QByteArray::number(-qint64(made.maker)) + "\n" + making.toUtf8() + "\n0\n0\n\n\n"
                   + QByteArray::number(qint64(made.key)) + " " + QByteArray::number(made.id) + "\n");
        lock.close();

        QString note;
        EXPECT_EQ(ClusterMaking::removeSharedMemory(making, &note), row.removal) << note.toStdString();
        EXPECT_EQ(segmentExists(made.id), row.removal == ClusterMaking::Removal::Kept) << note.toStdString();
    }
}

} // namespace
