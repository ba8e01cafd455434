// Whether a run holds an installation is asked of the lock on its hold
// file, without taking it: a lock taken through a descriptor whose taker
// has ended counts as well as one its taker still holds, and asking leaves
// a free hold free. Only a regular file of one name, of this account, that
// no other account may open proves a run: a lock on anything else at the
// name proves nothing. A request is known as taken by its absence.
#include "platform/settings/startstoprequest.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using vrk::platform::StartStopRequest;
using Hold = StartStopRequest::Hold;

const QString kName = QStringLiteral("start-core.lock");

// An open file description lock, as the run takes it.
bool lockWrite(int fd)
{
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

int openFile(const QString &path, int flags = O_RDWR)
{
    return ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC);
}

int makeFile(const QString &path, mode_t mode)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0)
        ::fchmod(fd, mode);
    return fd;
}

// Locks the descriptor in a child that ends at once: the lock stays with
// the open file description.
bool lockInEndedChild(int fd)
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(lockWrite(fd) ? 0 : 1);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(StartStopRequestTest, HoldAsksTheLockAndLeavesAFreeHoldFree)
{
    enum class Holder { NoFile, None, ThisProcess, EndedChild };
    const struct
    {
        const char *name;
        Holder holder;
        Hold::State state;
    } rows[] = {
        {"no hold file yet", Holder::NoFile, Hold::Free},
        {"nobody holds it", Holder::None, Hold::Free},
        {"held through another open of this process", Holder::ThisProcess, Hold::Held},
        {"held through a descriptor whose taker has ended", Holder::EndedChild, Hold::Held},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString path = dir.filePath(kName);
        int held = -1;
        if (row.holder != Holder::NoFile) {
            held = makeFile(path, 0600);
            ASSERT_GE(held, 0);
        }
        if (row.holder == Holder::ThisProcess) {
            ASSERT_TRUE(lockWrite(held));
        } else if (row.holder == Holder::EndedChild) {
            ASSERT_TRUE(lockInEndedChild(held));
        }

        const Hold hold = StartStopRequest::hold(dir.path(), kName);
        EXPECT_EQ(hold.state, row.state) << hold.why.toStdString();
        EXPECT_EQ(hold.path, path);
        EXPECT_FALSE(QFile::exists(path) && row.holder == Holder::NoFile) << "the question made the file";
        if (held >= 0) {
            // The lock is where it was: still held, or free for a run to take.
            const int other = openFile(path);
            ASSERT_GE(other, 0);
            EXPECT_EQ(lockWrite(other), row.state == Hold::Free);
            ::close(other);
            ::close(held);
        }
        EXPECT_EQ(StartStopRequest::hold(dir.path(), kName).state, Hold::Free);
    }
}

struct UnfitHold
{
    const char *name;
    // Sets the case up at path; the descriptor to lock, or -1.
    int (*make)(const QString &path, const QString &dir);
    const char *why;
    bool needsRoot;
};

const UnfitHold kUnfitHolds[] = {
    {"OpenToOthers", [](const QString &path, const QString &) { return makeFile(path, 0644); },
     "other accounts may open it (mode 0644)", false},
    {"ASecondName", [](const QString &path, const QString &dir) {
         const int fd = makeFile(dir + QStringLiteral("/elsewhere"), 0600);
         return ::link(QFile::encodeName(dir + QStringLiteral("/elsewhere")).constData(),
                       QFile::encodeName(path).constData()) == 0 ? fd : -1;
     },
     "it has 2 names", false},
    {"ALinkToAPrivateFile", [](const QString &path, const QString &dir) {
         const int fd = makeFile(dir + QStringLiteral("/target"), 0600);
         return QFile::link(dir + QStringLiteral("/target"), path) ? fd : -1;
     },
     "it is a symbolic link", false},
    {"AFolder", [](const QString &path, const QString &) {
         return QDir().mkdir(path) ? ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY) : -1;
     },
     "it is not a regular file", false},
    {"AnotherAccounts", [](const QString &path, const QString &) {
         const int fd = makeFile(path, 0600);
         return fd >= 0 && ::fchown(fd, 65534, 65534) == 0 ? fd : -1;
     },
     "it belongs to user 65534", true},
};

void PrintTo(const UnfitHold &row, std::ostream *out)
{
    *out << row.name;
}

class UnfitHoldTest : public ::testing::TestWithParam<UnfitHold>
{
};

// A row that cannot be set up here reads as skipped, not as passed.
TEST_P(UnfitHoldTest, ALockOnWhatOtherAccountsCouldOpenProvesNothing)
{
    const UnfitHold &row = GetParam();
    if (row.needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "giving a file away needs root";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(kName);
    const int fd = row.make(path, dir.path());
    ASSERT_GE(fd, 0);
    // Locked by whoever could open it: a folder takes a read lock only.
    struct flock lock = {};
    lock.l_type = (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);

    const Hold hold = StartStopRequest::hold(dir.path(), kName);
    EXPECT_EQ(hold.state, Hold::Unproven);
    EXPECT_TRUE(hold.why.contains(QLatin1String(row.why))) << hold.why.toStdString();
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(StartStopRequestTest, UnfitHoldTest, ::testing::ValuesIn(kUnfitHolds),
                         [](const ::testing::TestParamInfo<UnfitHold> &info) { return std::string(info.param.name); });

TEST(StartStopRequestTest, AHoldThatCannotBeAskedIsUnknownAndNoFolderIsFree)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("file")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const Hold notFolder = StartStopRequest::hold(file.fileName(), kName);
    EXPECT_EQ(notFolder.state, Hold::Unknown);
    EXPECT_FALSE(notFolder.why.isEmpty());
    EXPECT_EQ(StartStopRequest::hold(dir.filePath(QStringLiteral("missing")), kName).state, Hold::Free);
}

TEST(StartStopRequestTest, WithdrawTellsWhetherTheRequestWasStillThere)
{
    for (const bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "taken by a run" : "left");
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        StartStopRequest request;
        QString error;
        ASSERT_TRUE(request.leave(dir.path(), QStringLiteral("start-core.stop"), &error)) << error.toStdString();
        ASSERT_TRUE(QFile::exists(request.path()));
        if (taken) {
            ASSERT_TRUE(QFile::remove(request.path()));
        }
        EXPECT_EQ(request.withdraw(), !taken);
        EXPECT_FALSE(QFile::exists(request.path()));
    }
}

} // namespace
