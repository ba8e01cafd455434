// Owner-only files replaced whole: whatever stood at the path (a file open
// to others, a symbolic link) ends as a private regular file, and a failed
// write leaves the path and the folder as they were.
#include "platform/settings/privatefile.h"

#include "common/log/qstring_printer.h"
#include "support/account_files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using vrk::platform::PrivateFileWrite;
using vrk::platform::writePrivateFile;

// read() returns a marker on failure so an unreadable file never equals expected content; put()
// writes and flushes, then chmod sets the exact mode.
class PrivateFile : public ::testing::Test
{
protected:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    static QByteArray native(const QString &p) { return QFile::encodeName(p); }
    static QByteArray read(const QString &p)
    {
        QFile file(p);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }
    static bool put(const QString &p, const QByteArray &content, mode_t mode)
    {
        QFile file(p);
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.flush()
            && ::chmod(native(p).constData(), mode) == 0;
    }
    // Lists every entry of the test folder, so a temporary file left behind by a write shows up
    // against the expected names.
    QStringList entries() const { return QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System); }
    QTemporaryDir m_dir;
};

TEST_F(PrivateFile, WhateverStoodThereBecomesAPrivateRegularFile)
{
    // The link target lives outside the test folder, so it stays out of entries() and any write
    // through the link would show as its content changing.
    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath("target");
    ASSERT_TRUE(put(target, "not yours", 0644));

    struct Case
    {
        const char *name;
        std::function<bool(const QString &)> plant;
    };
    const Case cases[] = {
        {"missing", [](const QString &) { return true; }},
        {"open-to-all", [](const QString &p) { return put(p, "a longer old content than the new one", 0666); }},
        {"link", [&](const QString &p) { return QFile::link(target, p); }},
        {"dangling-link", [&](const QString &p) { return QFile::link(elsewhere.filePath("nothing"), p); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString p = path(QString::fromLatin1(c.name));
        ASSERT_TRUE(c.plant(p));
        QString error;
        // The content holds a NUL, so the length 9 is given explicitly; the byte comparison then
        // shows nothing is cut at the NUL.
        ASSERT_EQ(writePrivateFile(p, QByteArray("key\0bytes", 9), &error), PrivateFileWrite::Written)
            << error.toStdString();
        struct stat st;
        ASSERT_EQ(::lstat(native(p).constData(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The 07777 mask keeps the setuid, setgid and sticky bits too, so the mode must be exactly
        // 0600.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(read(p), QByteArray("key\0bytes", 9));
    }
    EXPECT_EQ(read(target), QByteArray("not yours"));
    // The dangling link is replaced, not followed: its target is still not created.
    EXPECT_FALSE(QFileInfo::exists(elsewhere.filePath("nothing")));
    EXPECT_EQ(entries(), (QStringList{"dangling-link", "link", "missing", "open-to-all"}))
        << "no temporary file left behind";
}

TEST_F(PrivateFile, FailuresLeaveThePathAsItWas)
{
    ASSERT_TRUE(QDir().mkdir(path("folder")));
    ASSERT_TRUE(put(path("folder/inside"), "kept", 0600));

    struct Case
    {
        const char *name;
        QString target;
        PrivateFileWrite result;
        const char *step;
    };
    const Case cases[] = {
        {"no-path", QString(), PrivateFileWrite::CannotCreate, "open"},
        {"missing-folder", path("absent/key"), PrivateFileWrite::CannotCreate, "open"},
        {"a-folder-stands-there", path("folder"), PrivateFileWrite::CannotWrite, "rename"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_EQ(writePrivateFile(c.target, "new", &error), c.result);
        // Every failure names the target path and the step that failed, followed by the system
        // reason.
        EXPECT_TRUE(error.startsWith(QStringLiteral("Can't write file %1: %2 failed: ").arg(c.target, c.step)))
            << error.toStdString();
    }
    EXPECT_EQ(read(path("folder/inside")), QByteArray("kept"));
    // Only the folder remains, so no failed case leaves a temporary file in the test folder.
    EXPECT_EQ(entries(), QStringList{"folder"}) << "no temporary file left behind";
}

TEST_F(PrivateFile, UnwritableFolderCannotCreate)
{
    // Root writes into any folder, so the write runs as an account that
    // owns the folder but may not write to it.
    const bool root = ::geteuid() == 0;
    // As root the write runs as uid 65534; otherwise it runs as the current account, which root's
    // bypass of folder modes does not affect.
    const uid_t uid = root ? 65534 : ::geteuid();
    const gid_t gid = root ? 65534 : ::getegid();
    const QByteArray folder = native(path("locked"));
    const QByteArray key = native(path("locked/key"));
    ASSERT_TRUE(QDir().mkdir(path("locked")));
    ASSERT_TRUE(put(path("locked/key"), "old", 0600));
    // The other account must be able to search the temporary folder to reach the locked folder.
    ASSERT_EQ(::chmod(native(m_dir.path()).constData(), 0755), 0);
    ASSERT_EQ(::chown(key.constData(), uid, gid), 0);
    ASSERT_EQ(::chown(folder.constData(), uid, gid), 0);
    // Mode 0500 lets the owner list and read the folder but not create or rename entries in it.
    ASSERT_EQ(::chmod(folder.constData(), 0500), 0);

    // The lambda must return true: the key stays readable to this account, yet the write reports
    // CannotCreate, since nothing can be created in the 0500 folder.
    EXPECT_TRUE(test::runAs(uid, gid, [&] {
        return ::access(key.constData(), R_OK) == 0
            && writePrivateFile(path("locked/key"), "new") == PrivateFileWrite::CannotCreate;
    }));
    EXPECT_EQ(read(path("locked/key")), QByteArray("old"));
    ::chmod(folder.constData(), 0700);
    // Write permission is restored before listing, and only the old key remains, with no temporary
    // file beside it.
    EXPECT_EQ(QDir(path("locked")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
              QStringList{"key"});
}

} // namespace
