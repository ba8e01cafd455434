// Opening a storage folder: each refusal with its log line and message, and
// a write test that never touches a file the folder already holds.
#include "core/storage/filestorage.h"

#include "common/base/exception.h"
#include "common/log/qstring_printer.h"
#include "support/log_capture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Root writes into any folder, and CI runs as root: the opening runs in a
// child as this account then.
constexpr uid_t kUnprivileged = 65534;

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool writeFile(const QString &path, const QByteArray &content, mode_t mode)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return false;
    file.close();
    return ::chmod(native(path).constData(), mode) == 0;
}

// What opening the path did, in one line: the exception's message, then
// the level, id and the one field of each log line.
QString openOutcome(const QString &path)
{
    test::LogCapture capture;
    QString outcome;
    try {
        vrk::FileStorage storage(path);
        outcome = QStringLiteral("opened");
    } catch (const vrk::Exception &e) {
        outcome = e.message();
    }
    for (const test::LogEntry &entry : capture.entries()) {
        outcome += QStringLiteral(" | %1 %2 %3").arg(entry.level).arg(entry.id).arg(entry.message);
        for (const auto &field : entry.fields)
            outcome += QStringLiteral(" %1=%2").arg(field.first, field.second);
    }
    return outcome;
}

// openOutcome in a child that runs without privileges.
QString openOutcomeUnprivileged(const QString &path)
{
    const uid_t uid = ::geteuid() == 0 ? kUnprivileged : ::geteuid();
    int channel[2];
    if (::pipe(channel) != 0)
        return QStringLiteral("<no pipe>");
    const pid_t child = ::fork();
    if (child < 0)
        return QStringLiteral("<no child>");
    if (child == 0) {
        ::close(channel[0]);
        if (uid != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
            ::_exit(3);
        const QByteArray answer = openOutcome(path).toUtf8();
        ::_exit(::write(channel[1], answer.constData(), size_t(answer.size())) == answer.size() ? 0 : 4);
    }
    ::close(channel[1]);
    QFile reader;
    reader.open(channel[0], QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    const QString answer = QString::fromUtf8(reader.readAll());
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return QStringLiteral("<child failed with %1>").arg(status);
    return answer;
}

class FileStorageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        // The unprivileged child must reach the folders below.
        ASSERT_EQ(::chmod(native(m_root.path()).constData(), 0755), 0);
    }
    QString path(const QString &name) const { return m_root.filePath(name); }

    QTemporaryDir m_root;
};

TEST_F(FileStorageTest, RefusesFoldersItCannotUse)
{
    ASSERT_TRUE(writeFile(path("plain"), "x", 0644));
    // Read-only for everyone but root; the file in it is writable by anyone,
    // so a probe that opened it would take the folder for writable.
    ASSERT_TRUE(QDir().mkdir(path("locked")));
    ASSERT_TRUE(writeFile(path("locked/testfile"), "keep", 0666));
    ASSERT_EQ(::chmod(native(path("locked")).constData(), 0555), 0);

    const QString relative = QStringLiteral("relative-storage-%1/sub").arg(::getpid());
    struct Case
    {
        const char *name;
        QString path;
        QString outcome;
    };
    const Case cases[] = {
        {"relative", relative,
         QStringLiteral("FileStorage must be given absolute path: %1 | 4 1154 Given path is not absolute path=%1")
             .arg(relative)},
        {"under a file", path("plain/sub"),
         QStringLiteral("Error creating directory: %1 | 4 1155 Could not create directory dir.absolutePath()=%1")
             .arg(path("plain/sub"))},
        {"not writable", path("locked"),
         QStringLiteral("Given directory is not writable: %1 | 4 1156 Given directory is not writable "
                        "dir.absolutePath()=%1")
             .arg(path("locked"))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(openOutcomeUnprivileged(c.path), c.outcome);
    }

    EXPECT_FALSE(QFileInfo::exists(relative.section(QLatin1Char('/'), 0, 0)));
    EXPECT_EQ(readAll(path("locked/testfile")), QByteArray("keep"));
    EXPECT_EQ(QDir(path("locked")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QStringLiteral("testfile")});
}

TEST_F(FileStorageTest, OpensAndLeavesTheFolderAsItWas)
{
    // A read-only "testfile" of the folder's own: root could still open it
    // for writing, which would empty it.
    ASSERT_TRUE(QDir().mkdir(path("existing")));
    ASSERT_TRUE(writeFile(path("existing/testfile"), "keep", 0444));

    struct Case
    {
        const char *name;
        QString path;
        QStringList entries;
    };
    const Case cases[] = {
        {"existing", path("existing"), {QStringLiteral("testfile")}},
        {"missing parents", path("a/b/c"), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(openOutcome(c.path), QStringLiteral("opened"));
        EXPECT_EQ(QDir(c.path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), c.entries);
    }
    EXPECT_EQ(readAll(path("existing/testfile")), QByteArray("keep"));

    const vrk::FileStorage storage(path("a/b/c/"));
    EXPECT_EQ(storage.absolutePath(), path("a/b/c"));
}

} // namespace
