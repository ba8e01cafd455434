// The account root's nginx workers run as: one no other program shares,
// made where missing, and what an earlier run's workers left handed over to
// it.

#include "platform/nginx/nginxworkeraccount.h"
#include "platform/postgres/postgresaccount.h"
#include "platform/system/stoprequest.h"
#include "support/made_account.h"
#include "support/own_pid_namespace.h"
#include "support/private_account_files.h"
#include "support/own_workers_account.h"
#include "support/without_capability.h"
#include "support/process_probe.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <memory>
#include <ostream>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/file.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using vrk::platform::NginxWorkerAccount;

::testing::Environment *const ownWorkersAccount =
    ::testing::AddGlobalTestEnvironment(new test::OwnWorkersAccount(QStringLiteral("qvx-account")));

// The useradd processes a maker in this process runs.
QList<qint64> usersAdding(qint64 self)
{
    QList<qint64> found;
    for (qint64 child : test::childProcesses(self)) {
        if (test::processTitle(child) == "/usr/sbin/useradd")
            found << child;
    }
    return found;
}

constexpr uid_t kNobody = 65534;
constexpr uid_t kDaemon = 1;

// What a refused row asks for: an account as named, the cluster's, or one
// the test makes because no system has it by default (the options given to
// useradd, or a setup of its own).
enum class Setup {
    AsNamed,
    Cluster,
    NobodysUidUnderAnotherName,
    GroupWithoutEntry,
    GroupNameNginxCannotTake,
    MadeWith,
    GroupOfAnotherAccount,
    MemberOfTheClustersGroup,
    OwnGroupListingAnother,
    UidOfALoginAccount,
    GroupWithATwin,
};

struct RefusedAccount
{
    const char *label;
    const char *name; // for Setup::AsNamed; useradd's options for Setup::MadeWith
    Setup setup;
    const char *why;
};

void PrintTo(const RefusedAccount &row, std::ostream *out)
{
    *out << row.label;
}

const RefusedAccount kRefusedAccounts[] = {
    {"nobody", "nobody", Setup::AsNamed, "many other programs run as it"},
    {"root", "root", Setup::AsNamed, "it is a root account"},
    {"the_clusters_account", "", Setup::Cluster, "it is the cluster's account"},
    {"two_words", "two words", Setup::AsNamed, "that is no account name"},
    {"a_directive_in_the_name", "x;include /etc/*", Setup::AsNamed, "that is no account name"},
    {"upper_case", "Upper", Setup::AsNamed, "that is no account name"},
    {"missing", "quorvex-no-such-account", Setup::AsNamed, "does not exist"},
    {"nobodys_uid_under_another_name", "", Setup::NobodysUidUnderAnotherName,
     "it is nobody's uid, which many other programs run as"},
    // nginx.conf takes the group's name as it is.
    {"a_group_without_an_entry", "", Setup::GroupWithoutEntry, "has no name nginx can take"},
    {"a_group_name_nginx_cannot_take", "", Setup::GroupNameNginxCannotTake, "has no name nginx can take"},
    // nginx gives its workers every group of the account: root's primary
    // group reads root's 0640 files, shadow /etc/shadow.
    {"roots_group_as_its_own", "--gid 0", Setup::MadeWith, "its group root is not its own: the account root is in it too"},
    {"a_group_another_account_has", "", Setup::GroupOfAnotherAccount, "is not its own: the account qvx-other-"},
    // No other account has shadow's group, and it lists none: a group of
    // another name is another purpose's whatever is in it.
    {"a_group_of_another_purpose", "--gid shadow", Setup::MadeWith, "its group shadow is not named as it"},
    {"its_own_group_listing_another_account", "", Setup::OwnGroupListingAnother,
     "is not its own: it lists qvx-other-"},
    {"another_group_of_its_gid", "", Setup::GroupWithATwin, "is not its own: the group qvx-twin-"},
    // A shell and a password: a person logs in as the workers' uid.
    {"a_uid_a_login_account_has", "", Setup::UidOfALoginAccount, "is the account qvx-other-"},
    {"a_member_of_shadow", "--groups shadow", Setup::MadeWith, "it is in the groups shadow too"},
    {"a_member_of_the_clusters_group", "", Setup::MemberOfTheClustersGroup, "it is in the groups "},
    {"a_login_shell", "--shell /bin/bash", Setup::MadeWith, "a person can log in as it (its shell is /bin/bash)"},
    {"a_password", "--password $6$qvx$5kE3wQpJ0m9yH0cP5oQ1o/", Setup::MadeWith,
     "a person can log in as it (it has a password)"},
    {"an_empty_password", "--password=", Setup::MadeWith, "a person can log in as it (it has an empty password)"},
};

class RefusedAccountTest : public ::testing::TestWithParam<RefusedAccount>
{
};

// A row that cannot be set up here reads as skipped, not as passed; the
// others run whatever it lacks.
TEST_P(RefusedAccountTest, AccountsOtherProgramsShareOrThatReachMoreAreRefused)
{
    const RefusedAccount &row = GetParam();
    QString name = QLatin1String(row.name);
    std::unique_ptr<test::MadeAccount> other;
    std::unique_ptr<test::MadeAccount> made;
    if (row.setup == Setup::Cluster) {
        name = vrk::platform::PostgresAccount::configuredName();
        if (!::getpwnam(name.toLocal8Bit().constData()))
            GTEST_SKIP() << "no account " << name.toStdString() << " for the cluster's row (named by "
                         << vrk::platform::PostgresAccount::environmentVariable() << " or the default)";
    } else if (row.setup != Setup::AsNamed) {
        if (::geteuid() != 0)
            GTEST_SKIP() << "accounts are root's to make";
        made = std::make_unique<test::MadeAccount>(QStringLiteral("qvx-refused"));
        name = made->name;
        bool ready = false;
        if (row.setup == Setup::NobodysUidUnderAnotherName) {
            ready = made->make({QStringLiteral("--non-unique"), QStringLiteral("--uid"), QString::number(kNobody)});
        } else if (row.setup == Setup::GroupWithoutEntry) {
            // groupadd gives the highest gid plus one: a group made after the
            // account's keeps a group made meanwhile from taking its gid.
            ready = made->make() && made->makeGroup(QStringLiteral("qvx-guard-") + name.right(8)) &&
                    made->removeGroup(name);
        } else if (row.setup == Setup::GroupNameNginxCannotTake) {
            const QString group = QStringLiteral("Qvx.") + name.right(8);
            ready = made->makeGroup(group) && made->make({QStringLiteral("--gid"), group});
        } else if (row.setup == Setup::MadeWith) {
            const QString options = QLatin1String(row.name);
            ready = made->make(options.split(QLatin1Char(' ')));
        } else if (row.setup == Setup::OwnGroupListingAnother) {
            other = std::make_unique<test::MadeAccount>(QStringLiteral("qvx-other"));
            ready = made->make() && other->make() && other->joinGroup(name);
            if (!ready && !other->why().isEmpty())
                GTEST_SKIP() << "the other account could not be made or listed: " << other->why().toStdString();
        } else if (row.setup == Setup::GroupWithATwin) {
            ready = made->make();
            const passwd *entry = ready ? ::getpwnam(name.toLocal8Bit().constData()) : nullptr;
            ready = entry
                    && made->makeGroup(QStringLiteral("qvx-twin-") + name.right(8),
                                       {QStringLiteral("--non-unique"), QStringLiteral("--gid"),
                                        QString::number(entry->pw_gid)});
        } else if (row.setup == Setup::UidOfALoginAccount) {
            other = std::make_unique<test::MadeAccount>(QStringLiteral("qvx-other"));
            if (!other->make({QStringLiteral("--shell"), QStringLiteral("/bin/bash"), QStringLiteral("--password"),
                              QStringLiteral("$6$qvx$5kE3wQpJ0m9yH0cP5oQ1o/")}))
                GTEST_SKIP() << "the login account could not be made: " << other->why().toStdString();
            const passwd *login = ::getpwnam(other->name.toLocal8Bit().constData());
            ASSERT_NE(login, nullptr);
            ready = made->make({QStringLiteral("--non-unique"), QStringLiteral("--uid"), QString::number(login->pw_uid)});
        } else if (row.setup == Setup::GroupOfAnotherAccount) {
            // Made first, it owns the group; the row's account is made into it.
            other = std::make_unique<test::MadeAccount>(QStringLiteral("qvx-other"));
            ready = other->make() && made->make({QStringLiteral("--gid"), other->name});
            if (!ready && !other->why().isEmpty())
                GTEST_SKIP() << "the other account could not be made: " << other->why().toStdString();
        } else {
            const passwd *cluster =
                ::getpwnam(vrk::platform::PostgresAccount::configuredName().toLocal8Bit().constData());
            const group *clusterGroup = cluster ? ::getgrgid(cluster->pw_gid) : nullptr;
            if (!clusterGroup)
                GTEST_SKIP() << "no group of the cluster's account "
                             << vrk::platform::PostgresAccount::configuredName().toStdString();
            ready = made->make({QStringLiteral("--groups"), QString::fromLocal8Bit(clusterGroup->gr_name)});
        }
        if (!ready)
            GTEST_SKIP() << "the row's account could not be made: " << made->why().toStdString();
    }

    const NginxWorkerAccount account = NginxWorkerAccount::named(name, NginxWorkerAccount::Resolve);
    if (row.setup == Setup::GroupWithoutEntry) {
        const passwd *entry = ::getpwnam(name.toLocal8Bit().constData());
        ASSERT_NE(entry, nullptr) << "harness: the row's account went during the look";
        ASSERT_EQ(::getgrgid(entry->pw_gid), nullptr)
            << "harness: a group made meanwhile took the gid of the account's removed group";
    }
    EXPECT_FALSE(account.isValid());
    EXPECT_TRUE(account.error().contains(QLatin1String(row.why))) << account.error().toStdString();
    EXPECT_TRUE(account.error().contains(name)) << account.error().toStdString();
    EXPECT_TRUE(account.directive().isEmpty()) << account.directive().toStdString();
}

INSTANTIATE_TEST_SUITE_P(NginxWorkerAccountTest, RefusedAccountTest, ::testing::ValuesIn(kRefusedAccounts),
                         [](const ::testing::TestParamInfo<RefusedAccount> &info) {
                             return std::string(info.param.label);
                         });

// Made once by whichever start comes first, however many try at once, as a
// system account without shell or home.
TEST(NginxWorkerAccountTest, MissingAccountIsMadeOnceAsASystemAccountWithoutShellOrHome)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root makes accounts";
    const QString name = QStringLiteral("qvx-test-%1").arg(::getpid());
    ASSERT_EQ(::getpwnam(name.toLocal8Bit().constData()), nullptr);
    struct Remove
    {
        QString name;
        ~Remove()
        {
            const QByteArray login = name.toLocal8Bit();
            if (::getpwnam(login.constData()))
                ::system(QByteArray("/usr/sbin/userdel " + login + " >/dev/null 2>&1").constData());
        }
    } remove{name};

    std::vector<std::future<NginxWorkerAccount>> makers;
    for (int i = 0; i < 4; ++i)
        makers.push_back(std::async(std::launch::async,
                                    [&] { return NginxWorkerAccount::named(name, NginxWorkerAccount::Make); }));
    int made = 0;
    uid_t uid = 0;
    for (auto &maker : makers) {
        const NginxWorkerAccount account = maker.get();
        ASSERT_TRUE(account.isValid()) << account.error().toStdString();
        made += account.wasMade() ? 1 : 0;
        EXPECT_TRUE(uid == 0 || uid == account.uid()) << uid << " " << account.uid();
        uid = account.uid();
        EXPECT_EQ(account.directive(), QStringLiteral("user %1 %1;").arg(name));
    }
    EXPECT_EQ(made, 1);
    const passwd *entry = ::getpwnam(name.toLocal8Bit().constData());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->pw_uid, uid);
    // Of the band each start's ids come from, which useradd never hands
    // out, its group's gid the same number.
    EXPECT_GE(entry->pw_uid, 0x70000000u) << "an id useradd may hand out again";
    EXPECT_LE(entry->pw_uid, 0x7FFDFFFFu);
    EXPECT_EQ(entry->pw_gid, entry->pw_uid);
    EXPECT_STREQ(entry->pw_shell, "/usr/sbin/nologin");
    EXPECT_STREQ(entry->pw_dir, "/nonexistent");
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/nonexistent")));
}

// Makers of the account take turns through a lock file in /run, where only
// root may write, and none makes without it. One that another account owns,
// or that its group or others may write, a link or no regular file, proves
// no turn: the
// making is refused, naming the lock and why, as it is where the lock
// cannot be made (a read-only /run) or another maker holds it past the
// bound. Whether the maker holds the file is asked of the file while
// useradd, run by the maker once past its lock, waits for the account files
// held here.
TEST(NginxWorkerAccountTest, MakersTakeTurnsOnlyThroughALockFileNoOtherAccountCanChange)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root makes accounts";
    // A /run of its own: the lock's path is fixed, and the system's lock is
    // not this test's to change.
    if (!test::OwnPidNamespace::inside())
        return test::OwnPidNamespace::runCurrentTest();
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0) << std::strerror(errno);
    // It holds the account files locked while a maker waits.
    QString why;
    ASSERT_TRUE(test::usePrivateAccountFiles(&why)) << "harness: " << why.toStdString();
    const char lock[] = "/run/quorvex-nginx-account.lock";
    const char rootsFile[] = "/run/roots-file";
    enum class Lock { None, File, Link, Fifo, ReadOnlyRun, HeldByAnother };
    const struct
    {
        const char *name;
        Lock lock;
        uid_t owner;
        mode_t mode;
        // Empty: made while the maker holds the lock.
        const char *refusal;
    } rows[] = {
        {"none yet: the maker makes it", Lock::None, 0, 0, ""},
        {"root's, closed to others", Lock::File, 0, 0600, ""},
        {"its group may write", Lock::File, 0, 0620, "other accounts may write the makers' lock /run/quorvex-nginx-account.lock"},
        {"others may write", Lock::File, 0, 0602, "other accounts may write the makers' lock /run/quorvex-nginx-account.lock"},
        {"another account's", Lock::File, kNobody, 0600,
         "the makers' lock /run/quorvex-nginx-account.lock is another account's (uid 65534)"},
        {"a link to root's file", Lock::Link, 0, 0600, "the makers' lock /run/quorvex-nginx-account.lock is a link"},
        // Root's and closed, yet a FIFO's lock is any opener's turn.
        {"a FIFO", Lock::Fifo, 0, 0600, "the makers' lock /run/quorvex-nginx-account.lock is no regular file"},
        {"a read-only /run", Lock::ReadOnlyRun, 0, 0,
         "the makers' lock /run/quorvex-nginx-account.lock cannot be made: Read-only file system; /run must be writable "
         "for this process, where every run takes its locks (a systemd unit with ProtectSystem=strict needs "
         "ReadWritePaths=/run)"},
        {"held by another maker past the bound", Lock::HeldByAnother, 0, 0600,
         "another maker held the makers' lock /run/quorvex-nginx-account.lock for all of 0.5 s"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ::unlink(lock);
        ::unlink(rootsFile);
        int otherMaker = -1;
        if (row.lock == Lock::File || row.lock == Lock::Link || row.lock == Lock::HeldByAnother) {
            const char *file = row.lock == Lock::Link ? rootsFile : lock;
            const int fd = ::open(file, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            ASSERT_EQ(::fchown(fd, row.owner, row.owner), 0);
            ASSERT_EQ(::fchmod(fd, row.mode), 0);
            if (row.lock == Lock::HeldByAnother) {
                // A lock of its own open file: the maker's open conflicts.
                ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
                otherMaker = fd;
            } else {
                ::close(fd);
            }
            if (row.lock == Lock::Link) {
                ASSERT_EQ(::symlink(rootsFile, lock), 0);
            }
        }
        if (row.lock == Lock::Fifo) {
            ASSERT_EQ(::mkfifo(lock, row.mode), 0) << std::strerror(errno);
        }
        if (row.lock == Lock::ReadOnlyRun) {
            ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, "mode=0755"), 0)
                << std::strerror(errno);
        }
        struct Restore
        {
            int otherMaker;
            bool readOnly;
            ~Restore()
            {
                if (otherMaker >= 0)
                    ::close(otherMaker);
                if (readOnly)
                    ::mount("tmpfs", "/run", "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, "mode=0755");
            }
        } restore{otherMaker, row.lock == Lock::ReadOnlyRun};
        // Made by the call; removed with this.
        test::MadeAccount made(QStringLiteral("qvx-maker"));

        if (*row.refusal) {
            vrk::platform::NginxAccountMaking bounds;
            bounds.waitMs = 500;
            const NginxWorkerAccount account = NginxWorkerAccount::named(made.name, NginxWorkerAccount::Make, bounds);
            EXPECT_FALSE(account.isValid());
            EXPECT_FALSE(account.wasMade());
            EXPECT_TRUE(account.error().contains(QLatin1String(row.refusal))) << account.error().toStdString();
            EXPECT_EQ(::getpwnam(made.name.toLocal8Bit().constData()), nullptr) << "made without the lock";
            continue;
        }

        std::future<NginxWorkerAccount> maker;
        bool held = false;
        {
            ASSERT_EQ(::lckpwdf(), 0) << "the account files are locked by another program";
            struct Unlock
            {
                ~Unlock() { ::ulckpwdf(); }
            } unlock;
            maker = std::async(std::launch::async,
                               [&] { return NginxWorkerAccount::named(made.name, NginxWorkerAccount::Make); });
            ASSERT_TRUE(test::waitForProcesses([] { return usersAdding(::getpid()).size() == 1; }, 30000))
                << "harness: the maker ran no useradd";
            const int fd = ::open(lock, O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            ::close(fd);
        }
        const NginxWorkerAccount account = maker.get();
        EXPECT_TRUE(account.isValid()) << account.error().toStdString();
        EXPECT_TRUE(account.wasMade());
        EXPECT_TRUE(held);
        if (row.lock == Lock::None) {
            struct stat status {};
            ASSERT_EQ(::lstat(lock, &status), 0);
            EXPECT_TRUE(S_ISREG(status.st_mode));
            EXPECT_EQ(status.st_uid, 0u);
            EXPECT_EQ(status.st_mode & 07777, 0600u);
        }
    }
}

// Where no useradd can make the account, whoever waits for whom, the making
// says why at once and leaves nothing: a group already has the account's
// name (useradd makes the account's own group under it), or the account
// files are on a read-only file system. Not tried again, so the makers'
// lock is not held for the bound while another installation waits for it.
TEST(NginxWorkerAccountTest, AMakingThatCannotSucceedIsRefusedWithItsReasonAndMakesNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root makes accounts";
    // A read-only /etc of its own, and a /run of its own for the lock.
    if (!test::OwnPidNamespace::inside())
        return test::OwnPidNamespace::runCurrentTest();
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0) << std::strerror(errno);
    enum class Setup { GroupOfItsName, ReadOnlyEtc };
    const struct
    {
        const char *name;
        Setup setup;
        const char *why;
    } rows[] = {
        {"a group already named as the account", Setup::GroupOfItsName, "a group is already named "},
        {"a read-only /etc", Setup::ReadOnlyEtc, "/etc cannot be written: Read-only file system"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        test::MadeAccount missing(QStringLiteral("qvx-cannot"));
        if (row.setup == Setup::GroupOfItsName) {
            ASSERT_TRUE(missing.makeGroup(missing.name)) << missing.why().toStdString();
        } else {
            ASSERT_EQ(::mount("/etc", "/etc", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
            ASSERT_EQ(::mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
                << std::strerror(errno);
        }
        struct Restore
        {
            bool readOnly;
            ~Restore()
            {
                if (readOnly)
                    ::umount2("/etc", MNT_DETACH);
            }
        } restore{row.setup == Setup::ReadOnlyEtc};

        vrk::platform::NginxAccountMaking bounds;
        bounds.waitMs = 20000;
        const NginxWorkerAccount account = NginxWorkerAccount::named(missing.name, NginxWorkerAccount::Make, bounds);
        EXPECT_FALSE(account.isValid());
        EXPECT_FALSE(account.wasMade());
        EXPECT_TRUE(account.error().contains(
            QStringLiteral("The account %1 that nginx's workers run as does not exist and could not be made (")
                .arg(missing.name)))
            << account.error().toStdString();
        EXPECT_TRUE(account.error().contains(QLatin1String(row.why))) << account.error().toStdString();
        EXPECT_EQ(::getpwnam(missing.name.toLocal8Bit().constData()), nullptr);
    }
}

// How many descriptors of this process have path open.
int lockOpeners(const char *path)
{
    int count = 0;
    const QString folder = QStringLiteral("/proc/self/fd");
    char target[256];
    for (const QString &entry : QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        const ssize_t n =
            ::readlink(QFile::encodeName(folder + QLatin1Char('/') + entry).constData(), target, sizeof target);
        if (n > 0 && QByteArray(target, int(n)) == path)
            ++count;
    }
    return count;
}

// Page faults of the children this process has reaped: any program that
// ran adds some, even one ended at once.
long reapedChildrensFaults()
{
    rusage usage {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_minflt;
}

// The stop a making is given cancels it: none begins once it came (no
// useradd runs at all), a wait for another maker's lock ends with it, and a
// useradd under way is ended at once rather than waited for. That one is held where no bound of its own ends it: in an
// /etc of its own, its defaults file is a FIFO no one writes, so only the
// stop or the making's bound ends it, and the bound says so in its words.
TEST(NginxWorkerAccountTest, TheStopEndsAMakingUnderWayAndNoneBeginsAfterIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root makes accounts";
    if (!test::OwnPidNamespace::inside())
        return test::OwnPidNamespace::runCurrentTest();
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0) << std::strerror(errno);
    enum class Stop { BeforeTheMaking, WhileUseraddRuns, WhileAnotherHoldsTheLock };
    const struct
    {
        const char *name;
        Stop stopAt;
        const char *why;
    } rows[] = {
        {"the stop came before the making", Stop::BeforeTheMaking, "(a stop cancelled the making)"},
        {"the stop came while useradd ran", Stop::WhileUseraddRuns, "(a stop cancelled the making)"},
        // Past the stop the wait would end at the bound, saying so.
        {"the stop came while another maker held the lock", Stop::WhileAnotherHoldsTheLock,
         "(a stop cancelled the making while it waited for the makers' lock /run/quorvex-nginx-account.lock)"},
    };
    const char lock[] = "/run/quorvex-nginx-account.lock";
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const bool stopFirst = row.stopAt == Stop::BeforeTheMaking;
        const bool useraddRuns = row.stopAt == Stop::WhileUseraddRuns;
        test::MadeAccount missing(QStringLiteral("qvx-stopped"));
        QTemporaryDir scratch;
        ASSERT_TRUE(scratch.isValid());
        const QByteArray fifo = QFile::encodeName(scratch.filePath(QStringLiteral("defaults")));
        // Another maker's turn, as the lock of its own open file.
        struct OtherMaker
        {
            int fd = -1;
            ~OtherMaker()
            {
                if (fd >= 0)
                    ::close(fd);
            }
        } otherMaker;
        if (row.stopAt == Stop::WhileAnotherHoldsTheLock) {
            otherMaker.fd = ::open(lock, O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(otherMaker.fd, 0) << std::strerror(errno);
            ASSERT_EQ(::flock(otherMaker.fd, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
        }
        if (useraddRuns) {
            ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0) << std::strerror(errno);
            ASSERT_EQ(::mount(fifo.constData(), "/etc/default/useradd", nullptr, MS_BIND, nullptr), 0)
                << std::strerror(errno);
        }
        struct Unmount
        {
            bool mounted;
            ~Unmount()
            {
                if (mounted)
                    ::umount2("/etc/default/useradd", MNT_DETACH);
            }
        } unmount{useraddRuns};
        vrk::platform::StopRequest stop;
        vrk::platform::NginxAccountMaking bounds;
        bounds.waitMs = 20000;
        bounds.stop = &stop;
        if (stopFirst)
            stop.request();
        const long faultsBefore = reapedChildrensFaults();
        std::future<NginxWorkerAccount> maker = std::async(
            std::launch::async, [&] { return NginxWorkerAccount::named(missing.name, NginxWorkerAccount::Make, bounds); });
        // Should the test end early, the maker ends too.
        struct StopOnExit
        {
            vrk::platform::StopRequest &stop;
            ~StopOnExit() { stop.request(); }
        } stopOnExit{stop};
        int adding = -1;
        if (row.stopAt == Stop::WhileAnotherHoldsTheLock) {
            ASSERT_TRUE(test::waitForProcesses([&] { return lockOpeners(lock) > 1; }, 30000))
                << "harness: the maker never opened the makers' lock";
            stop.request();
        }
        if (useraddRuns) {
            QList<qint64> users;
            ASSERT_TRUE(test::waitForProcesses([&] { return (users = usersAdding(::getpid())).size() == 1; }, 30000))
                << "harness: the maker ran no useradd";
            adding = int(::syscall(SYS_pidfd_open, pid_t(users.first()), 0));
            ASSERT_GE(adding, 0) << std::strerror(errno);
            stop.request();
        }
        const NginxWorkerAccount account = maker.get();
        if (!useraddRuns) {
            EXPECT_EQ(reapedChildrensFaults(), faultsBefore) << "a program ran after the stop";
        } else {
            pollfd end{adding, POLLIN, 0};
            EXPECT_EQ(::poll(&end, 1, 0), 1) << "useradd still runs after the making was stopped";
            ::close(adding);
        }
        EXPECT_FALSE(account.isValid());
        EXPECT_FALSE(account.wasMade());
        EXPECT_TRUE(account.error().contains(QLatin1String(row.why))) << account.error().toStdString();
        EXPECT_EQ(::getpwnam(missing.name.toLocal8Bit().constData()), nullptr) << "made after the stop";
    }
}

// A group named as the account, of no other account, listing none but it,
// its gid no other group's, is its own alone.
TEST(NginxWorkerAccountTest, AnAccountWhoseOnlyGroupIsItsOwnServes)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "accounts are root's to make";
    for (const bool listsItself : {false, true}) {
        SCOPED_TRACE(listsItself ? "its group lists it as a member" : "its group lists no member");
        test::MadeAccount made(QStringLiteral("qvx-own"));
        ASSERT_TRUE(made.make()) << made.why().toStdString();
        if (listsItself) {
            ASSERT_TRUE(made.joinGroup(made.name)) << made.why().toStdString();
        }
        const NginxWorkerAccount account = NginxWorkerAccount::named(made.name, NginxWorkerAccount::Resolve);
        EXPECT_TRUE(account.isValid()) << account.error().toStdString();
        EXPECT_EQ(account.directive(), QStringLiteral("user %1 %1;").arg(made.name));
    }
}

// Where this process cannot read /etc/shadow (its entries read as missing),
// whether the account has a password is unknown, and it is refused rather
// than taken for one without: the judgement of a process that is not root.
TEST(NginxWorkerAccountTest, AnAccountWhosePasswordCannotBeReadIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "accounts are root's to make";
    const struct
    {
        const char *name;
        QStringList options;
    } rows[] = {
        {"a password", {QStringLiteral("--password"), QStringLiteral("$6$qvx$5kE3wQpJ0m9yH0cP5oQ1o/")}},
        {"a locked password", {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        test::MadeAccount made(QStringLiteral("qvx-unread"));
        ASSERT_TRUE(made.make(row.options)) << made.why().toStdString();
        int said[2];
        ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                ::_exit(2);
            const NginxWorkerAccount account = NginxWorkerAccount::named(made.name, NginxWorkerAccount::Resolve);
            const QByteArray error = account.error().toUtf8();
            const bool written = ::write(said[1], error.constData(), size_t(error.size())) == error.size();
            ::_exit(written && !account.isValid() ? 0 : 1);
        }
        ::close(said[1]);
        QByteArray error;
        char buffer[1024];
        ssize_t n = 0;
        while ((n = ::read(said[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            error.append(buffer, int(qMax<ssize_t>(n, 0)));
        ::close(said[0]);
        int status = 0;
        pid_t waited;
        do {
            waited = ::waitpid(child, &status, 0);
        } while (waited < 0 && errno == EINTR);
        ASSERT_EQ(waited, child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "harness: the child could not become nobody";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "taken: " << error.toStdString();
        EXPECT_TRUE(error.contains("whether a person can log in as it is unknown: /etc/shadow, which keeps its "
                                   "password, cannot be read (Permission denied)"))
            << error.toStdString();
    }
}

// nginx switches no worker when its master is not root: the workers are
// the core's account, and the configuration names none.
TEST(NginxWorkerAccountTest, InactiveWhereThisProcessIsNotRoot)
{
    if (::geteuid() != 0) {
        const NginxWorkerAccount account = NginxWorkerAccount::forWorkers(QString(), NginxWorkerAccount::Make);
        EXPECT_FALSE(account.isActive());
        EXPECT_TRUE(account.isValid());
        EXPECT_TRUE(account.directive().isEmpty());
        return;
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(2);
        const NginxWorkerAccount account = NginxWorkerAccount::forWorkers(QString(), NginxWorkerAccount::Make);
        ::_exit(!account.isActive() && account.isValid() && account.directive().isEmpty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

struct Owner
{
    uid_t uid = 0;
    bool exists = false;
};

Owner ownerOf(const QString &path)
{
    struct stat status;
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return Owner();
    return Owner{status.st_uid, true};
}

bool makeFile(const QString &path, uid_t owner)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("line\n") == 5 && file.flush()
           && ::chown(QFile::encodeName(path).constData(), owner, owner) == 0;
}

bool makeLink(const QString &target, const QString &path, uid_t owner)
{
    const QByteArray native = QFile::encodeName(path);
    return ::symlink(QFile::encodeName(target).constData(), native.constData()) == 0
           && ::lchown(native.constData(), owner, owner) == 0;
}

// nginx hands its log to its workers at each reopen: the log and what a
// rotation left of it pass to the new account; nothing else, no link, and
// no file with a second name.
TEST(NginxWorkerAccountTest, LogsAnEarlierRunsWorkersHeldPassToTheAccountAndNothingElse)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "files of other accounts are root's to make and hand over";
    const NginxWorkerAccount workers = NginxWorkerAccount::forWorkers(QString(), NginxWorkerAccount::Make);
    ASSERT_TRUE(workers.isValid()) << workers.error().toStdString();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString logs = dir.filePath(QStringLiteral("logs"));
    ASSERT_TRUE(QDir().mkpath(logs));
    const QString log = logs + QStringLiteral("/nginx.log");
    const QString elsewhere = dir.filePath(QStringLiteral("root-file"));
    ASSERT_TRUE(makeFile(elsewhere, 0));

    const struct
    {
        const char *name;
        uid_t owner;
        uid_t after;
    } rows[] = {
        {"nginx.log", kNobody, workers.uid()},
        {"nginx.log-20250101.log", kNobody, workers.uid()},
        {"nginx.log-20250102.gz", 0, 0},
        {"nginx.log-20250103.log", workers.uid(), workers.uid()},
        {"core.log", kNobody, kNobody},
        {"nginx.logs", kNobody, kNobody},
    };
    for (const auto &row : rows)
        ASSERT_TRUE(makeFile(logs + QLatin1Char('/') + QLatin1String(row.name), row.owner)) << row.name;
    ASSERT_TRUE(QFile::link(elsewhere, logs + QStringLiteral("/nginx.log-link")));
    // The account's own link, to another account's file outside the folder:
    // the link is the account's already, and the file is no log.
    const QString othersFile = dir.filePath(QStringLiteral("others-file"));
    ASSERT_TRUE(makeFile(othersFile, kDaemon));
    const QString workersLink = logs + QStringLiteral("/nginx.log-20250105.log");
    ASSERT_TRUE(makeLink(othersFile, workersLink, workers.uid()));

    QString error;
    EXPECT_TRUE(workers.takeOverLogs(log, &error)) << error.toStdString();
    for (const auto &row : rows) {
        const Owner owner = ownerOf(logs + QLatin1Char('/') + QLatin1String(row.name));
        EXPECT_TRUE(owner.exists);
        EXPECT_EQ(owner.uid, row.after) << row.name;
    }
    EXPECT_EQ(ownerOf(elsewhere).uid, 0u) << "written through a link";
    EXPECT_EQ(ownerOf(othersFile).uid, kDaemon) << "written through the workers' link";
    EXPECT_EQ(ownerOf(workersLink).uid, workers.uid());

    // A second name may be any file of that account's, linked here.
    const QString second = logs + QStringLiteral("/nginx.log-20250104.log");
    ASSERT_TRUE(makeFile(dir.filePath(QStringLiteral("nobodys")), kNobody));
    ASSERT_EQ(::link(QFile::encodeName(dir.filePath(QStringLiteral("nobodys"))).constData(),
                     QFile::encodeName(second).constData()),
              0);
    EXPECT_FALSE(workers.takeOverLogs(log, &error));
    EXPECT_TRUE(error.contains(second) && error.contains(QLatin1String("more than one name"))) << error.toStdString();
    EXPECT_EQ(ownerOf(second).uid, kNobody);

    // No folder yet: nothing to hand over.
    EXPECT_TRUE(workers.takeOverLogs(dir.filePath(QStringLiteral("none/nginx.log")), &error));
}


// What another account holds under the log's name that is no regular file
// is refused, named, and left as it is: a link is not followed to what it
// leads to (another account's file outside the folder stays its own), and a
// FIFO or a folder does not change hands.
TEST(NginxWorkerAccountTest, LogNamesThatAreNoRegularFileOfAnotherAccountAreRefusedAndLeftAsTheyAre)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "files of other accounts are root's to make and hand over";
    const NginxWorkerAccount workers = NginxWorkerAccount::forWorkers(QString(), NginxWorkerAccount::Make);
    ASSERT_TRUE(workers.isValid()) << workers.error().toStdString();
    enum class Kind { LinkOut, Fifo, Folder };
    const struct
    {
        const char *name;
        const char *entry;
        Kind kind;
    } rows[] = {
        {"a link to a file of a third account outside the folder", "nginx.log", Kind::LinkOut},
        {"a rotation's link to a file of a third account", "nginx.log-20250101.log", Kind::LinkOut},
        {"a FIFO", "nginx.log", Kind::Fifo},
        {"a folder named like a rotation", "nginx.log-20250101.log", Kind::Folder},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString logs = dir.filePath(QStringLiteral("logs"));
        ASSERT_TRUE(QDir().mkpath(logs));
        const QString entry = logs + QLatin1Char('/') + QLatin1String(row.entry);
        const QByteArray native = QFile::encodeName(entry);
        const QString outside = dir.filePath(QStringLiteral("outside"));
        if (row.kind == Kind::LinkOut) {
            ASSERT_TRUE(makeFile(outside, kNobody));
            ASSERT_TRUE(makeLink(outside, entry, kDaemon));
        } else if (row.kind == Kind::Fifo) {
            ASSERT_EQ(::mkfifo(native.constData(), 0600), 0);
            ASSERT_EQ(::chown(native.constData(), kDaemon, kDaemon), 0);
        } else {
            ASSERT_TRUE(QDir().mkpath(entry));
            ASSERT_EQ(::chown(native.constData(), kDaemon, kDaemon), 0);
        }

        QString error;
        const QString log = logs + QStringLiteral("/nginx.log");
        EXPECT_FALSE(workers.takeOverLogs(log, &error));
        EXPECT_TRUE(error.contains(entry) && error.contains(QLatin1String("it is no regular file")))
            << error.toStdString();
        EXPECT_EQ(ownerOf(entry).uid, kDaemon);
        if (row.kind == Kind::LinkOut) {
            EXPECT_EQ(ownerOf(outside).uid, kNobody) << "written through a link";
        }
    }
}

// Ending the account's processes takes becoming it: root without a
// capability for that is refused, naming each one missing and what to do.
TEST(NginxWorkerAccountTest, RootWithoutTheMeansToBecomeTheAccountIsToldWhichAreMissing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "capabilities are root's to lose";
    const NginxWorkerAccount workers = NginxWorkerAccount::forWorkers(QString(), NginxWorkerAccount::Make);
    ASSERT_TRUE(workers.isValid()) << workers.error().toStdString();
    EXPECT_EQ(workers.missingMeans(), QString());
    const struct
    {
        const char *name;
        std::vector<int> taken;
        const char *said;
    } rows[] = {
        {"CAP_SETUID", {CAP_SETUID}, "without CAP_SETUID, which it needs to end every process of the account %1 that "
                                     "nginx's workers run as when nginx has ended; start it with that capability"},
        {"CAP_SETGID", {CAP_SETGID}, "without CAP_SETGID, which it needs to end every process of the account %1"},
        {"both", {CAP_SETUID, CAP_SETGID}, "without CAP_SETUID and CAP_SETGID, which it needs to end every process "
                                            "of the account %1 that nginx's workers run as when nginx has ended; "
                                            "start it with those capabilities"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::unique_ptr<test::WithoutCapability>> without;
        for (int capability : row.taken) {
            without.push_back(std::make_unique<test::WithoutCapability>(capability));
            if (!without.back()->dropped())
                GTEST_SKIP() << "the capability cannot be dropped here";
        }
        EXPECT_TRUE(workers.missingMeans().contains(QString::fromLatin1(row.said).arg(workers.name())))
            << workers.missingMeans().toStdString();
    }
}

} // namespace
