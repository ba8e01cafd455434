// The process that ends an account's processes is a copy of the core, its
// secrets included, and runs as that account: no process of the account
// may trace it or take its descriptors, whatever fs.suid_dumpable says. At
// 1 every process that changed its ids is left dumpable by the kernel, so
// the test sets that for its length (a machine-wide setting: the program
// runs alone, RUN_SERIAL) and puts the old value back.

#include "platform/system/accountprocesses.h"
#include "support/made_account.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cerrno>
#include <csignal>
#include <grp.h>
#include <pwd.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Ender = vrk::platform::accountprocesses::Ender;

const char kSetting[] = "/proc/sys/fs/suid_dumpable";

class SuidDumpable
{
public:
    explicit SuidDumpable(const QByteArray &value)
    {
        QFile file{QString::fromLatin1(kSetting)};
        if (!file.open(QIODevice::ReadOnly))
            return;
        m_saved = file.readAll().trimmed();
        file.close();
        m_set = write(value);
    }
    ~SuidDumpable()
    {
        if (!m_saved.isEmpty())
            write(m_saved);
    }
    bool isSet() const { return m_set; }

private:
    static bool write(const QByteArray &value)
    {
        QFile file{QString::fromLatin1(kSetting)};
        return file.open(QIODevice::WriteOnly) && file.write(value) == value.size();
    }
    QByteArray m_saved;
    bool m_set = false;
};

// errno of PTRACE_ATTACH to pid made by a process of uid (gid), 0 when it
// could attach (it detaches again).
int attachAs(uid_t uid, gid_t gid, pid_t pid)
{
    int channel[2];
    if (::pipe(channel) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        int result = 0;
        if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
            result = -1;
        else if (::ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) != 0)
            result = errno;
        else
            ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        ::_exit(::write(channel[1], &result, sizeof result) == sizeof result ? 0 : 1);
    }
    ::close(channel[1]);
    int result = -1;
    if (::read(channel[0], &result, sizeof result) != sizeof result)
        result = -1;
    ::close(channel[0]);
    ::waitpid(child, nullptr, 0);
    return result;
}

TEST(AccountEnderMemoryTest, NoProcessOfTheAccountMayTraceTheEnderWhateverSuidDumpableSays)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "becoming another account is root's";
    test::MadeAccount account(QStringLiteral("qvx-traced"));
    ASSERT_TRUE(account.make({QStringLiteral("--system")})) << "harness: " << account.why().toStdString();
    const passwd *entry = ::getpwnam(account.name.toLocal8Bit().constData());
    ASSERT_NE(entry, nullptr) << "harness: the account made is not there";
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;
    const SuidDumpable dumpable("1");
    if (!dumpable.isSet())
        GTEST_SKIP() << kSetting << " cannot be written here";

    // The same attempt reaches a plain process of the account: the ender
    // is refused for what it is, not for the way it is tried.
    const pid_t plain = ::fork();
    if (plain == 0) {
        if (::setgroups(1, &gid) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0)
            ::pause();
        ::_exit(1);
    }
    ASSERT_GT(plain, 0);
    struct Reap
    {
        pid_t pid;
        ~Reap()
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{plain};
    // It has taken the account once its /proc entries are the account's
    // (root's for one that is not dumpable).
    struct stat owner{};
    for (int tries = 0; tries < 500; ++tries) {
        if (::stat(QFile::encodeName(QStringLiteral("/proc/%1/fd").arg(plain)).constData(), &owner) == 0
            && owner.st_uid == uid)
            break;
        ::usleep(10000);
    }
    ASSERT_EQ(owner.st_uid, uid) << "harness: the plain process did not become the account";
    EXPECT_EQ(attachAs(uid, gid, plain), 0);

    Ender ender;
    QString error;
    ASSERT_TRUE(ender.start(uid, gid, Ender::Begin::Count, 5000, &error)) << error.toStdString();
    EXPECT_EQ(attachAs(uid, gid, ender.pid()), EPERM);
    ASSERT_EQ(::stat(QFile::encodeName(QStringLiteral("/proc/%1/fd").arg(ender.pid())).constData(), &owner), 0);
    EXPECT_EQ(owner.st_uid, 0u) << "the ender is dumpable";
    // Still the very ender: the attempts were made on it.
    EXPECT_EQ(ender.count(2000, &error), 1) << error.toStdString();
}

} // namespace
