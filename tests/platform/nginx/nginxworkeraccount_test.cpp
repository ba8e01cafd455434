// The account root's nginx workers run as: one no other program shares,
// made where missing, and what an earlier run's workers left handed over to
// it.

#include "platform/nginx/nginxworkeraccount.h"
#include "platform/postgres/postgresaccount.h"
#include "support/made_account.h"
#include "support/own_pid_namespace.h"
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
#include <pwd.h>
#include <shadow.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using vrk::platform::NginxWorkerAccount;

constexpr uid_t kNobody = 65534;
constexpr uid_t kDaemon = 1;

// What a refused row asks for: an account as named, the cluster's, or one
// the test makes because no system has it by default.
enum class Setup { AsNamed, Cluster, NobodysUidUnderAnotherName, GroupWithoutEntry, GroupNameNginxCannotTake };

struct RefusedAccount
{
    const char *label;
    const char *name; // for Setup::AsNamed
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
            ready = made->make() && made->removeGroup(name);
        } else {
            const QString group = QStringLiteral("Qvx.") + name.right(8);
            ready = made->makeGroup(group) && made->make({QStringLiteral("--gid"), group});
        }
        if (!ready)
            GTEST_SKIP() << "the row's account could not be made: " << made->why().toStdString();
    }

    const NginxWorkerAccount account = NginxWorkerAccount::named(name, NginxWorkerAccount::Resolve);
    EXPECT_FALSE(account.isValid());
    EXPECT_TRUE(account.error().contains(QLatin1String(row.why))) << account.error().toStdString();
    EXPECT_TRUE(account.error().contains(name)) << account.error().toStdString();
    EXPECT_TRUE(account.directive().isEmpty()) << account.directive().toStdString();
}

INSTANTIATE_TEST_SUITE_P(NginxWorkerAccountTest, RefusedAccountTest, ::testing::ValuesIn(kRefusedAccounts),
                         [](const ::testing::TestParamInfo<RefusedAccount> &info) {
                             return std::string(info.param.label);
                         });

// Made once by whichever start comes first, however many try at once.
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
    EXPECT_LT(entry->pw_uid, 1000u) << "not a system account";
    EXPECT_STREQ(entry->pw_shell, "/usr/sbin/nologin");
    EXPECT_STREQ(entry->pw_dir, "/nonexistent");
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/nonexistent")));
}

// Makers of the account take turns through a lock file in /run, where only
// root may write. One that another account owns, or that its group or
// others may write, or a link, proves no turn and is not used: the making
// goes on without it. Whether the maker holds the file is asked of the file
// while useradd, run by the maker once past its lock, waits for the account
// files held here.
TEST(NginxWorkerAccountTest, MakersTakeTurnsOnlyThroughALockFileNoOtherAccountCanChange)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root makes accounts";
    // A /run of its own: the lock's path is fixed, and the system's lock is
    // not this test's to change.
    if (!test::OwnPidNamespace::inside())
        return test::OwnPidNamespace::runCurrentTest();
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0) << std::strerror(errno);
    const char lock[] = "/run/quorvex-nginx-account.lock";
    const char rootsFile[] = "/run/roots-file";
    enum class Lock { None, File, Link };
    const struct
    {
        const char *name;
        Lock lock;
        uid_t owner;
        mode_t mode;
        bool held;
    } rows[] = {
        {"none yet: the maker makes it", Lock::None, 0, 0, true},
        {"root's, closed to others", Lock::File, 0, 0600, true},
        {"its group may write", Lock::File, 0, 0620, false},
        {"others may write", Lock::File, 0, 0602, false},
        {"another account's", Lock::File, kNobody, 0600, false},
        {"a link to root's file", Lock::Link, 0, 0600, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ::unlink(lock);
        ::unlink(rootsFile);
        if (row.lock != Lock::None) {
            const char *file = row.lock == Lock::Link ? rootsFile : lock;
            const int fd = ::open(file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            ::close(fd);
            ASSERT_EQ(::chown(file, row.owner, row.owner), 0);
            ASSERT_EQ(::chmod(file, row.mode), 0);
            if (row.lock == Lock::Link) {
                ASSERT_EQ(::symlink(rootsFile, lock), 0);
            }
        }
        // Made by the call; removed with this.
        test::MadeAccount made(QStringLiteral("qvx-maker"));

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
            ASSERT_TRUE(test::waitForProcesses(
                [] {
                    const QList<qint64> children = test::childProcesses(::getpid());
                    return std::any_of(children.begin(), children.end(), [](qint64 child) {
                        return test::processTitle(child) == "/usr/sbin/useradd";
                    });
                },
                30000))
                << "harness: the maker ran no useradd";
            const int fd = ::open(lock, O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            ::close(fd);
        }
        const NginxWorkerAccount account = maker.get();
        EXPECT_TRUE(account.isValid()) << account.error().toStdString();
        EXPECT_TRUE(account.wasMade());
        EXPECT_EQ(held, row.held);
        if (row.lock == Lock::None) {
            struct stat status {};
            ASSERT_EQ(::lstat(lock, &status), 0);
            EXPECT_TRUE(S_ISREG(status.st_mode));
            EXPECT_EQ(status.st_uid, 0u);
            EXPECT_EQ(status.st_mode & 07777, 0600u);
        }
    }
}

// nginx switches no worker when its master is not root: the workers are
// the core's account, and the configuration names none.
TEST(NginxWorkerAccountTest, InactiveWhereThisProcessIsNotRoot)
{
    if (::geteuid() != 0) {
        const NginxWorkerAccount account = NginxWorkerAccount::forWorkers(NginxWorkerAccount::Make);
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
        const NginxWorkerAccount account = NginxWorkerAccount::forWorkers(NginxWorkerAccount::Make);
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
    const NginxWorkerAccount workers = NginxWorkerAccount::forWorkers(NginxWorkerAccount::Make);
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
    const NginxWorkerAccount workers = NginxWorkerAccount::forWorkers(NginxWorkerAccount::Make);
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

} // namespace
