// Files opened, read and replaced by path: only regular files are read, a
// link at the name is followed only when asked, and a replaced file is
// either the old one or the new one, with exactly the asked permissions.
#include "platform/files/files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "scratch_folder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace {

using vrk::platform::EntryType;
using vrk::platform::FileRead;
using vrk::platform::FileReplace;
using vrk::platform::Links;

class Files : public test::ScratchFolder
{
protected:
    QStringList entries() const
    {
        // Hidden and system entries are listed too, so a dot-named temporary file, a FIFO or a
        // link left in the folder shows up; only "." and ".." are dropped, so an empty folder
        // gives an empty list.
        return QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden);
    }
};

TEST_F(Files, OnlyRegularFilesWithinTheCapAreRead)
{
    // The cap passed below is 64 bytes, so "large" at 65 bytes is one over it and "at-cap" at 64
    // bytes sits exactly on it, which shows that the limit is inclusive.
    ASSERT_TRUE(put(path("small"), "content"));
    ASSERT_TRUE(put(path("large"), QByteArray(65, 'x')));
    ASSERT_TRUE(put(path("at-cap"), QByteArray(64, 'x')));
    // The link holds the absolute path of "small", so following it must read "content".
    ASSERT_EQ(::symlink(native(path("small")).constData(), native(path("link")).constData()), 0);
    // No process ever opens this FIFO for writing, so a read that treats it as a file could block.
    ASSERT_EQ(::mkfifo(native(path("fifo")).constData(), 0600), 0);
    ASSERT_TRUE(QDir().mkdir(path("folder")));

    struct Case
    {
        const char *name;
        QString target;
        Links links;
        FileRead expected;
        QByteArray content;
    };
    // Each row gives a target, a link policy and the expected result; content is compared only for
    // Read rows, so the other rows leave it empty.
    const Case cases[] = {
        {"regular", path("small"), Links::Refuse, FileRead::Read, "content"},
        {"exactly-the-cap", path("at-cap"), Links::Refuse, FileRead::Read, QByteArray(64, 'x')},
        {"over-the-cap", path("large"), Links::Refuse, FileRead::TooLarge, QByteArray()},
        {"link-refused", path("link"), Links::Refuse, FileRead::NotRegular, QByteArray()},
        {"link-followed", path("link"), Links::Follow, FileRead::Read, "content"},
        // A FIFO nobody writes to would hold a blocking open forever.
        {"fifo", path("fifo"), Links::Follow, FileRead::NotRegular, QByteArray()},
        {"device", QStringLiteral("/dev/zero"), Links::Follow, FileRead::NotRegular, QByteArray()},
        {"folder", path("folder"), Links::Follow, FileRead::NotRegular, QByteArray()},
        {"missing", path("missing"), Links::Follow, FileRead::CannotOpen, QByteArray()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray content;
        EXPECT_EQ(vrk::platform::readRegularFile(c.target, c.links, 64, &content), c.expected);
        // Content is checked only on success; after any other result this test does not expect
        // anything of the buffer.
        if (c.expected == FileRead::Read) {
            EXPECT_EQ(content, c.content);
        }
        // TooLarge still means that a regular file was opened and was refused only for its size,
        // so openRegularFile must succeed exactly where readRegularFile reached that point, and
        // must give a closed handle for NotRegular and CannotOpen.
        const bool opens = c.expected == FileRead::Read || c.expected == FileRead::TooLarge;
        EXPECT_EQ(vrk::platform::openRegularFile(c.target, c.links).isOpen(), opens);
    }
}

TEST_F(Files, EntriesTellLinksFromWhatTheyPointTo)
{
    // Five bytes, the size that entryAt must report below.
    ASSERT_TRUE(put(path("file"), "12345"));
    // A relative target resolves against the link's own folder, so "link" reaches "file".
    ASSERT_EQ(::symlink("file", native(path("link")).constData()), 0);
    ASSERT_EQ(::symlink("nowhere", native(path("dangling")).constData()), 0);

    const vrk::platform::FileEntry file = vrk::platform::entryAt(path("file"), Links::Refuse);
    EXPECT_EQ(file.type, EntryType::Regular);
    EXPECT_EQ(file.size, 5);
    EXPECT_EQ(file.owner, ::geteuid());
    EXPECT_EQ(vrk::platform::entryAt(path("link"), Links::Refuse).type, EntryType::SymbolicLink);
    // Following the link must land on the very entry that was inspected directly, not just on an
    // equal-looking one.
    EXPECT_TRUE(vrk::platform::entryAt(path("link"), Links::Follow).isSameFile(file));
    EXPECT_EQ(vrk::platform::entryAt(path("dangling"), Links::Refuse).type, EntryType::SymbolicLink);
    // Refused, the dangling link is itself an entry; followed, it ends at nothing, which is
    // Missing.
    EXPECT_EQ(vrk::platform::entryAt(path("dangling"), Links::Follow).type, EntryType::Missing);
    // A path that runs through a regular file as if it were a folder gives Unknown, so it is told
    // apart from a name that is simply absent.
    EXPECT_EQ(vrk::platform::entryAt(path("file/below"), Links::Refuse).type, EntryType::Unknown);
    EXPECT_EQ(vrk::platform::entryAt(QStringLiteral("/dev/null"), Links::Refuse).type, EntryType::Device);
}

TEST_F(Files, ReplacedFileHasExactlyTheAskedModeAndReplacesALink)
{
    ASSERT_TRUE(put(path("target-of-link"), "untouched"));
    // "key" starts as a link, so the replace must put a regular file in place of the link and must
    // not write through it.
    ASSERT_EQ(::symlink(native(path("target-of-link")).constData(), native(path("key")).constData()), 0);

    // The umask must not widen or narrow what was asked.
    const mode_t old = ::umask(0077);
    QString error;
    // The first replace runs under umask 0077 and the second under umask 0, and each resulting
    // mode is compared exactly below; the two calls also cover both Durability values.
    const FileReplace first =
        vrk::platform::replaceFile(path("key"), "secret", 0600, vrk::platform::Durability::Synced, &error);
    ::umask(0);
    const FileReplace second =
        vrk::platform::replaceFile(path("shared"), "open", 0644, vrk::platform::Durability::Unsynced, &error);
    ::umask(old);
    ASSERT_EQ(first, FileReplace::Replaced) << error.toStdString();
    ASSERT_EQ(second, FileReplace::Replaced) << error.toStdString();

    // Links::Refuse is used, so a link still standing at "key" would show up as SymbolicLink
    // rather than Regular.
    const vrk::platform::FileEntry key = vrk::platform::entryAt(path("key"), Links::Refuse);
    EXPECT_EQ(key.type, EntryType::Regular);
    EXPECT_EQ(key.permissions, 0600u);
    EXPECT_EQ(vrk::platform::entryAt(path("shared"), Links::Refuse).permissions, 0644u);
    EXPECT_EQ(read(path("key")), QByteArray("secret"));
    // The old link target keeps its content, which proves that nothing was written through the
    // link.
    EXPECT_EQ(read(path("target-of-link")), QByteArray("untouched"));
    // The exact listing would show any extra entry left by either replace.
    EXPECT_EQ(entries(), (QStringList{"key", "shared", "target-of-link"})) << "no temporary file left behind";
}

TEST_F(Files, AFailedReplaceLeavesTheOldFile)
{
    ASSERT_TRUE(put(path("kept"), "old content"));
    // "folder" is given an entry, and the check at the end of the test shows that a failed replace
    // left that entry alone.
    ASSERT_TRUE(QDir().mkpath(path("folder/inside")));

    struct Case
    {
        const char *name;
        QString target;
        FileReplace result;
        // The step name must open the error text, as in "rename failed: ...".
        const char *step;
        // Run in a child whose limits make the write itself fail.
        bool sizeLimited;
    };
    const Case cases[] = {
        {"no-path", QString(), FileReplace::CannotCreate, "open", false},
        {"missing-folder", path("absent/file"), FileReplace::CannotCreate, "open", false},
        {"a-folder-stands-there", path("folder"), FileReplace::CannotWrite, "rename", false},
        {"write-fails", path("kept"), FileReplace::CannotWrite, "write", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The lambda returns a plain bool rather than using EXPECT, so the same check can run in
        // this process or become a child's exit status.
        const auto replace = [&c] {
            QString error;
            // 4096 bytes is far above the 16-byte file size limit that the child sets, so the
            // write runs into that limit.
            const FileReplace result = vrk::platform::replaceFile(c.target, QByteArray(4096, 'n'), 0600,
                                                                  vrk::platform::Durability::Synced, &error);
            return result == c.result && error.startsWith(QStringLiteral("%1 failed: ").arg(QLatin1String(c.step)));
        };
        if (!c.sizeLimited) {
            EXPECT_TRUE(replace());
            continue;
        }
        // Forking keeps RLIMIT_FSIZE in the child alone, so the test process and the later rows
        // keep unlimited file sizes.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // Writing past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process; once it
        // is ignored, the write fails with an error instead. _exit ends the child without running
        // the exit handlers it inherited from the test process.
        if (child == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            // Both the soft and the hard limit are 16 bytes.
            const rlimit limit{16, 16};
            ::_exit(::setrlimit(RLIMIT_FSIZE, &limit) == 0 && replace() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Exit status 0 means that setrlimit succeeded and that the replace failed at the write
        // step with CannotWrite.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The write-fails row targeted "kept", so its old content must survive the failed write in the
    // child.
    EXPECT_EQ(read(path("kept")), QByteArray("old content"));
    // No row may leave a new entry in the scratch folder, including the rows that failed at open
    // or at rename.
    EXPECT_EQ(entries(), (QStringList{"folder", "kept"})) << "no temporary file left behind";
    EXPECT_EQ(QDir(path("folder")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"inside"});
}

TEST_F(Files, CreatedFilesNeverGoThroughALink)
{
    ASSERT_TRUE(put(path("target"), "untouched"));
    ASSERT_EQ(::symlink(native(path("target")).constData(), native(path("link")).constData()), 0);
    ASSERT_TRUE(put(path("existing"), "old"));

    using vrk::platform::Creation;
    using vrk::platform::FileAccess;
    // Creation::New refuses any existing name, a link included.
    EXPECT_FALSE(vrk::platform::createFile(path("link"), Creation::New, FileAccess::WriteOnly, 0600).isOpen());
    // Even with Truncate, a link at the name is refused, so its target is never emptied.
    EXPECT_FALSE(vrk::platform::createFile(path("link"), Creation::Truncate, FileAccess::WriteOnly, 0600).isOpen());
    EXPECT_FALSE(vrk::platform::createFile(path("existing"), Creation::New, FileAccess::WriteOnly, 0600).isOpen());
    // Truncate opens an existing regular file in place.
    vrk::platform::FileHandle truncated =
        vrk::platform::createFile(path("existing"), Creation::Truncate, FileAccess::WriteOnly, 0600);
    ASSERT_TRUE(truncated.isOpen());
    EXPECT_TRUE(truncated.writeAll(QByteArray("new")));
    // Close reports its own success, and this is checked as well.
    EXPECT_TRUE(truncated.close());
    EXPECT_EQ(read(path("existing")), QByteArray("new"));
    // The link's target kept its content through both refused calls.
    EXPECT_EQ(read(path("target")), QByteArray("untouched"));
}

// A lock or key file is private only when no other account can open it:
// any bit for the group or others, another owner or another kind of entry
// is refused, and the refusal names the mode.
TEST_F(Files, PrivateFilesAreOnlyThoseNoOtherAccountCanOpen)
{
    const struct
    {
        mode_t mode;
        const char *reason; // nullptr: private
    } rows[] = {
        {0600, nullptr},
        {0400, nullptr},
        {0640, "other accounts may open it (mode 0640)"},
        {0604, "other accounts may open it (mode 0604)"},
        {0644, "other accounts may open it (mode 0644)"},
        {0666, "other accounts may open it (mode 0666)"},
        {0602, "other accounts may open it (mode 0602)"},
        {0610, "other accounts may open it (mode 0610)"},
    };
    for (const auto &row : rows) {
        // The trace shows the mode in octal, such as 640, to match the table.
        SCOPED_TRACE(testing::Message() << std::oct << row.mode);
        // Each row recreates the file so that it starts fresh, and the chmod that follows sets the
        // exact mode whatever the umask is.
        QFile::remove(path("key"));
        ASSERT_TRUE(put(path("key"), "secret"));
        ASSERT_EQ(::chmod(native(path("key")).constData(), row.mode), 0);
        const vrk::platform::FileHandle file = vrk::platform::openRegularFile(path("key"), Links::Refuse);
        ASSERT_TRUE(file.isOpen());
        QString reason;
        // The result is true exactly when the row expects no reason, and a refused row must
        // produce the reason text word for word, mode included.
        EXPECT_EQ(vrk::platform::isPrivateFile(file.descriptor(), &reason), row.reason == nullptr);
        EXPECT_EQ(reason, row.reason ? QString::fromLatin1(row.reason) : QString());
    }

    ASSERT_TRUE(QDir().mkdir(path("folder")));
    // A folder is opened directly with O_DIRECTORY, so isPrivateFile itself is what refuses it as
    // a non-regular entry.
    const vrk::platform::FileHandle folder(::open(native(path("folder")).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.isOpen());
    QString reason;
    EXPECT_FALSE(vrk::platform::isPrivateFile(folder.descriptor(), &reason));
    EXPECT_EQ(reason, QStringLiteral("it is not a regular file"));
    // An invalid descriptor is refused; the call passes no reason pointer.
    EXPECT_FALSE(vrk::platform::isPrivateFile(-1));

    // Only root can give a file away.
    if (::geteuid() != 0)
        return;
    ASSERT_TRUE(put(path("given"), "secret"));
    ASSERT_EQ(::chmod(native(path("given")).constData(), 0600), 0);
    // 65534 is just an owner other than root, and only root may chown a file to it.
    ASSERT_EQ(::chown(native(path("given")).constData(), 65534, 65534), 0);
    const vrk::platform::FileHandle given = vrk::platform::openRegularFile(path("given"), Links::Refuse);
    ASSERT_TRUE(given.isOpen());
    EXPECT_FALSE(vrk::platform::isPrivateFile(given.descriptor(), &reason));
    // The reason names both the file's owner and the expected one.
    EXPECT_EQ(reason, QStringLiteral("it belongs to user 65534, not to user 0"));
}

// A key file is judged by the entry at its name: what only its own account
// could have written is kept even when others may read it, while a link,
// another account's file or one others may change is foreign, named with
// its owner and mode.
TEST_F(Files, SecretFilesAreJudgedByWhoCouldHaveWrittenThem)
{
    using vrk::platform::SecretFile;
    // The euid is taken as quint32 for the expected messages that name it.
    const quint32 self = ::geteuid();
    // Each row gets a closure that builds its file only when it is run, after the previous row's
    // entries have been cleared.
    const auto file = [this](mode_t mode, uid_t owner) {
        return [this, mode, owner] {
            ASSERT_TRUE(put(path("key"), "secret"));
            ASSERT_EQ(::chmod(native(path("key")).constData(), mode), 0);
            // chown runs only when another owner is wanted, since only root may do that; those
            // rows are marked needsRoot.
            if (owner != ::geteuid()) {
                ASSERT_EQ(::chown(native(path("key")).constData(), owner, owner), 0);
            }
        };
    };
    // In these rows a write bit for the group or others gives Foreign, any other group or other
    // bit gives Readable, and set-id bits alone leave a file Private.
    const struct
    {
        const char *name;
        std::function<void()> make;
        bool needsRoot; // only root can give a file away
        SecretFile verdict;
        QString reason;
    } rows[] = {
        {"private", file(0600, self), false, SecretFile::Private, QString()},
        {"read-only private", file(0400, self), false, SecretFile::Private, QString()},
        {"set-id bits alone", file(04600, self), false, SecretFile::Private, QString()},
        {"group may read", file(0640, self), false, SecretFile::Readable, "other accounts may open it (mode 0640)"},
        {"all may read", file(0644, self), false, SecretFile::Readable, "other accounts may open it (mode 0644)"},
        {"others may run it", file(0611, self), false, SecretFile::Readable, "other accounts may open it (mode 0611)"},
        {"all may write", file(0666, self), false, SecretFile::Foreign,
         QStringLiteral("other accounts may change it (owner user %1, mode 0666)").arg(self)},
        {"group may write", file(0620, self), false, SecretFile::Foreign,
         QStringLiteral("other accounts may change it (owner user %1, mode 0620)").arg(self)},
        {"others may write only", file(0602, self), false, SecretFile::Foreign,
         QStringLiteral("other accounts may change it (owner user %1, mode 0602)").arg(self)},
        {"another account's private file", file(0600, 65534), true, SecretFile::Foreign,
         QStringLiteral("it belongs to user 65534, not to user %1 (mode 0600)").arg(self)},
        {"another account's open file", file(0666, 65534), true, SecretFile::Foreign,
         QStringLiteral("it belongs to user 65534, not to user %1 (mode 0666)").arg(self)},
        {"link to a private file",
         [this] {
             // The target is private, yet the verdict must still be Foreign, because the name
             // holds a link.
             ASSERT_TRUE(put(path("target"), "secret"));
             ASSERT_EQ(::chmod(native(path("target")).constData(), 0600), 0);
             ASSERT_EQ(::symlink(native(path("target")).constData(), native(path("key")).constData()), 0);
         },
         false, SecretFile::Foreign, "it is a symbolic link"},
        {"dangling link",
         [this] { ASSERT_EQ(::symlink(native(path("nowhere")).constData(), native(path("key")).constData()), 0); },
         false, SecretFile::Foreign, "it is a symbolic link"},
        {"folder", [this] { ASSERT_TRUE(QDir().mkdir(path("key"))); }, false, SecretFile::NoFile, QString()},
        {"nothing", [] {}, false, SecretFile::NoFile, QString()},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Rows that need root are skipped for other accounts, and nothing else about them is
        // checked.
        if (row.needsRoot && ::geteuid() != 0)
            continue;
        // The previous row may have left a folder, a file or a link at "key", and a target next to
        // it; all of these are cleared.
        QDir(path("key")).removeRecursively();
        QFile::remove(path("key"));
        QFile::remove(path("target"));
        // An ASSERT inside the closure returns only from the closure, so this macro turns its
        // failure into a stop for the test.
        ASSERT_NO_FATAL_FAILURE(row.make());

        // The reason starts as "stale", so rows that expect an empty reason prove that the judge
        // clears it.
        QString reason = QStringLiteral("stale");
        EXPECT_EQ(vrk::platform::judgeSecretFile(vrk::platform::entryAt(path("key"), Links::Refuse), &reason),
                  row.verdict);
        EXPECT_EQ(reason, row.reason);
        // The descriptor of what was opened is judged alike.
        const vrk::platform::FileHandle opened = vrk::platform::openRegularFile(path("key"), Links::Refuse);
        vrk::platform::FileEntry entry;
        // openRegularFile with Refuse does not open links, folders or missing names, so only the
        // regular-file rows get this second check, made on the opened descriptor's status.
        if (opened.status(&entry)) {
            EXPECT_EQ(vrk::platform::judgeSecretFile(entry), row.verdict);
        }
    }
}

TEST_F(Files, FolderTreesAreCopiedAndRemovedWithoutFollowingLinks)
{
    ASSERT_TRUE(QDir().mkpath(path("source/sub")));
    ASSERT_TRUE(QDir().mkpath(path("outside")));
    ASSERT_TRUE(put(path("source/a"), "a"));
    ASSERT_TRUE(put(path("source/sub/b"), "b"));
    // The hidden file and the link below are both expected to be left out of the copy.
    ASSERT_TRUE(put(path("source/.hidden"), "h"));
    ASSERT_TRUE(put(path("outside/kept"), "kept"));
    // The link inside the tree points outside it; neither the copy nor the removal may follow it.
    ASSERT_EQ(::symlink(native(path("outside")).constData(), native(path("source/sub/away")).constData()), 0);
    // The destination folder exists beforehand, so copyFolderTree accepts a folder that is already
    // there.
    ASSERT_TRUE(QDir().mkdir(path("copy")));

    ASSERT_TRUE(vrk::platform::copyFolderTree(path("source"), path("copy")));
    EXPECT_EQ(read(path("copy/a")), QByteArray("a"));
    EXPECT_EQ(read(path("copy/sub/b")), QByteArray("b"));
    EXPECT_EQ(vrk::platform::entryAt(path("copy/.hidden"), Links::Refuse).type, EntryType::Missing);
    EXPECT_EQ(vrk::platform::entryAt(path("copy/sub/away"), Links::Refuse).type, EntryType::Missing);
    // The first copy's files are now present, so the same copy fails.
    EXPECT_FALSE(vrk::platform::copyFolderTree(path("source"), path("copy"))) << "a file already there fails";

    EXPECT_FALSE(vrk::platform::isFolderEmpty(path("source")));
    EXPECT_TRUE(vrk::platform::removeFolderTree(path("source")));
    EXPECT_EQ(vrk::platform::entryAt(path("source"), Links::Refuse).type, EntryType::Missing);
    // The file outside survives, which shows that the removal removed the link and did not follow
    // it.
    EXPECT_EQ(read(path("outside/kept")), QByteArray("kept"));
    // Removing a tree that does not exist counts as success.
    EXPECT_TRUE(vrk::platform::removeFolderTree(path("missing")));
    EXPECT_FALSE(vrk::platform::isFolderEmpty(path("outside")));
    ASSERT_TRUE(QDir().mkdir(path("empty")));
    EXPECT_TRUE(vrk::platform::isFolderEmpty(path("empty")));
    // A missing folder is reported as not empty.
    EXPECT_FALSE(vrk::platform::isFolderEmpty(path("missing")));
}

} // namespace
