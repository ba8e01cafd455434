/*
 * Exercises the vrk helper functions for JSON conversion, pruning old files, recursive removal and
 * copying, folder emptiness, YAML document extraction, file and device hashing, hex digest checks
 * and the scan-result tables. Most tests build their inputs in QTemporaryDir folders, and set file
 * ages with setMtime rather than by waiting. The cases about ownership run as account 65534,
 * either through fork and setuid or through test::runAs, and so need root. Without root, those
 * cases take an unprivileged branch or are skipped.
 */
#include "common/base/exception.h"
#include "common/base/fileutils.h"
#include "common/base/hashutils.h"
#include "common/base/jsonutils.h"
#include "common/base/scanresults.h"

#include "support/account_files.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sched.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Writes content to path and truncates any existing file; a failed open records a fatal failure,
// but ASSERT returns only from this helper, not from the calling test.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

// Sets both the access and the modification time of path to secondsAgo seconds before now, so
// tests can order files by age without sleeping; utimes takes the access time first and the
// modification time second.
void setMtime(const QString &path, qint64 secondsAgo)
{
    const qint64 t = QDateTime::currentSecsSinceEpoch() - secondsAgo;
    struct timeval times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimes(QFile::encodeName(path).constData(), times), 0);
}

TEST(JsonHelpersTest, BadInputGivesEmpty)
{
    // Each row gives the expected size of the parsed map and of the parsed list: an object yields
    // only a map and an array only a list, while truncated, empty, non-JSON or scalar text yields
    // both empty, just like the empty object.
    struct Case { const char *text; int mapSize; int listSize; };
    const Case cases[] = {
        {R"({"a":1,"b":"x"})", 2, 0},
        {R"([1,2,3])", 0, 3},
        {R"({"a":1)", 0, 0},
        {R"({})", 0, 0},
        {"", 0, 0},
        {"not json", 0, 0},
        {"42", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vrk::jsonToVariantMap(c.text).size(), c.mapSize);
        EXPECT_EQ(vrk::jsonToVariantList(c.text).size(), c.listSize);
    }
}

TEST(JsonHelpersTest, CompactRoundTrip)
{
    // Nested list and map values and a non-ASCII string check that structure and text survive the
    // round trip.
    const QVariantMap map{{"a", 1}, {"b", QVariantList{1, "x"}}, {"c", QVariantMap{{"d", true}}},
                          {"u", QString::fromUtf8("\xc3\xa9")}};
    const QString json = vrk::variantMapToJson(map);
    // The output is compact, with no spaces, with keys in QVariantMap's sorted order, and with the
    // non-ASCII character written as raw UTF-8 bytes rather than escaped.
    EXPECT_EQ(json, QString::fromUtf8("{\"a\":1,\"b\":[1,\"x\"],\"c\":{\"d\":true},\"u\":\"\xc3\xa9\"}"));
    EXPECT_EQ(vrk::jsonToVariantMap(json), map);
    EXPECT_EQ(vrk::variantListToJson({1, "two"}), R"([1,"two"])");
}

TEST(FileHelpersTest, RemoveOldestFilesKeepsNewest)
{
    // The columns are the files created, the keep argument, the count removeOldestFiles must
    // report and the .gz files that must remain; for example, 35 files keeping 29 removes the 6
    // oldest, log-0 to log-5, a keep of -1 removes nothing and a keep of 0 removes every match.
    struct Case { int files; int keep; int removed; int left; };
    const Case cases[] = {{35, 29, 6, 29}, {10, 29, 0, 10}, {5, -1, 0, 5}, {3, 0, 3, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.files);
        QTemporaryDir dir;
        for (int i = 0; i < c.files; ++i) {
            const QString path = dir.filePath(QStringLiteral("log-%1.gz").arg(i));
            writeFile(path, "x");
            setMtime(path, 1000 - i); // higher index is newer
        }
        // A file outside the *.gz pattern must survive whatever the keep count.
        writeFile(dir.filePath("other.txt"), "keep me");
        EXPECT_EQ(vrk::removeOldestFiles(dir.path(), c.keep, "*.gz"), c.removed);
        EXPECT_EQ(QDir(dir.path()).entryList({"*.gz"}, QDir::Files).size(), c.left);
        EXPECT_TRUE(QFile::exists(dir.filePath("other.txt")));
        // With 6 removed, log-5 is the newest file gone and log-6 the oldest kept, so the cut
        // falls exactly at the age boundary; the check is skipped when nothing or everything is
        // removed, because one of the two names would not apply.
        if (c.removed > 0 && c.left > 0) {
            EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("log-%1.gz").arg(c.removed - 1))));
            EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("log-%1.gz").arg(c.removed))));
        }
    }
}

TEST(FileHelpersTest, RemoveDirectory)
{
    QTemporaryDir dir;
    QString error;
    const QString file = dir.filePath("plain");
    writeFile(file, "x");
    // A regular file is not a directory: removeDirectory reports success and leaves it in place,
    // and a missing path also counts as success.
    EXPECT_TRUE(vrk::removeDirectory(file, error));
    EXPECT_TRUE(QFile::exists(file));
    EXPECT_TRUE(vrk::removeDirectory(dir.filePath("missing"), error));

    // A link inside the tree is removed, never followed.
    QTemporaryDir outside;
    writeFile(outside.filePath("precious"), "x");
    const QString tree = dir.filePath("tree");
    ASSERT_TRUE(QDir().mkpath(tree + "/sub"));
    writeFile(tree + "/sub/f", "x");
    ASSERT_TRUE(QFile::link(outside.path(), tree + "/link"));
    // The link entry must go together with the real subtree, while the contents of the folder it
    // points to stay.
    EXPECT_TRUE(vrk::removeDirectory(tree, error));
    EXPECT_FALSE(QFileInfo::exists(tree));
    EXPECT_TRUE(QFile::exists(outside.filePath("precious")));

    // The path itself being a link to a directory removes nothing behind it.
    ASSERT_TRUE(QFile::link(outside.path(), dir.filePath("toplink")));
    EXPECT_TRUE(vrk::removeDirectory(dir.filePath("toplink"), error));
    EXPECT_TRUE(QFile::exists(outside.filePath("precious")));
    // error was shared by every call above, so an empty error means none of them reported a
    // failure.
    EXPECT_TRUE(error.isEmpty());
}

// Root ignores directory permissions, so as root the removal runs in a
// child that has given them up.
TEST(FileHelpersTest, RemoveDirectoryReportsFailure)
{
    QTemporaryDir dir;
    const QString locked = dir.filePath("locked");
    ASSERT_TRUE(QDir().mkpath(locked + "/inner"));
    writeFile(locked + "/inner/f", "x");
    // inner loses write permission, so its entry f cannot be unlinked and the removal must fail
    // partway down.
    QFile::setPermissions(locked + "/inner", QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    // The message names the top path passed in, not the inner folder where the failure happened.
    const QString expected = "Cannot remove directory: " + locked;

    if (geteuid() != 0) {
        QString error;
        EXPECT_FALSE(vrk::removeDirectory(locked, error));
        EXPECT_EQ(error, expected);
    } else {
        // Others get read and execute on dir and full access on locked, so account 65534 can reach
        // locked, while inner stays root-owned without write for others and f still cannot go.
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                              | QFile::ReadOther | QFile::ExeOther);
        QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                          | QFile::WriteOther | QFile::ExeOther);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Groups, then gid, then uid, because once the uid is dropped the process can no
            // longer change its groups; exit code 3 marks a failed drop, apart from the verdicts 0
            // and 1.
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                _exit(3);
            QString error;
            const bool removed = vrk::removeDirectory(locked, error);
            // _exit ends the child at once, so no destructors or exit handlers run in it and its
            // copy of the temporary folder is not deleted; the exit code carries the verdict back.
            _exit(!removed && error == expected ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // The child must have exited normally with code 0, which means the removal failed with
        // exactly the expected message.
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_TRUE(QFileInfo::exists(locked + "/inner/f"));
    // Write permission on inner is restored so QTemporaryDir can delete the tree afterwards.
    QFile::setPermissions(locked + "/inner", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TEST(FileHelpersTest, CopyDirectory)
{
    QTemporaryDir src, dst, outside;
    ASSERT_TRUE(QDir().mkpath(src.path() + "/a/b"));
    writeFile(src.path() + "/top", "1");
    writeFile(src.path() + "/a/b/deep", "2");
    writeFile(outside.filePath("secret"), "s");
    // Links to a folder and to a file outside the source must not be copied, neither as links nor
    // as the content behind them.
    ASSERT_TRUE(QFile::link(outside.path(), src.path() + "/linkdir"));
    ASSERT_TRUE(QFile::link(outside.filePath("secret"), src.path() + "/linkfile"));

    // 200 KiB plus 7 bytes is not a round size, so a copy that drops or repeats a partial final
    // block shows up in the byte comparison.
    const QByteArray big(200 * 1024 + 7, 'x');
    writeFile(src.path() + "/a/big", big);
    const auto mode = QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ReadOther;
    // deep gets a mode that differs from the default, so the permission comparison below proves
    // the mode was carried over.
    ASSERT_TRUE(QFile::setPermissions(src.path() + "/a/b/deep", mode));
    // Hidden entries, a file and a .git folder, must both be skipped.
    writeFile(src.path() + "/.hidden", "h");
    ASSERT_TRUE(QDir().mkpath(src.path() + "/.git"));

    EXPECT_TRUE(vrk::copyDirectory(src.path(), dst.path()));
    EXPECT_TRUE(QFile::exists(dst.path() + "/top"));
    EXPECT_TRUE(QFile::exists(dst.path() + "/a/b/deep"));
    EXPECT_FALSE(QFileInfo::exists(dst.path() + "/linkdir"));
    EXPECT_FALSE(QFileInfo::exists(dst.path() + "/linkfile"));
    EXPECT_FALSE(QFileInfo::exists(dst.path() + "/.hidden"));
    EXPECT_FALSE(QFileInfo::exists(dst.path() + "/.git"));
    EXPECT_EQ(QFileInfo(dst.path() + "/a/b/deep").permissions(), QFileInfo(src.path() + "/a/b/deep").permissions());
    QFile copied(dst.path() + "/a/big");
    ASSERT_TRUE(copied.open(QIODevice::ReadOnly));
    EXPECT_EQ(copied.readAll(), big);

    // A second copy fails: the target files exist and keep their content.
    writeFile(dst.path() + "/top", "kept");
    EXPECT_FALSE(vrk::copyDirectory(src.path(), dst.path()));
    QFile top(dst.path() + "/top");
    ASSERT_TRUE(top.open(QIODevice::ReadOnly));
    EXPECT_EQ(top.readAll(), "kept");
}

TEST(FileHelpersTest, RecreateFileAndEmptiness)
{
    QTemporaryDir dir;
    EXPECT_TRUE(vrk::isDirectoryEmpty(dir.path()));
    const QString path = dir.filePath("log");
    writeFile(path, "old content");
    // recreateFile leaves an empty file at the same path, so the folder is no longer empty
    // afterwards.
    vrk::recreateFile(path);
    EXPECT_EQ(QFileInfo(path).size(), 0);
    EXPECT_FALSE(vrk::isDirectoryEmpty(dir.path()));
    vrk::recreateFile(dir.filePath("missing-dir/x")); // silent
}

// Every entry counts, hidden ones and those that are neither file nor
// folder included; a folder that cannot be listed is not empty.
TEST(FileHelpersTest, OnlyAFolderWithoutAnyEntryIsEmpty)
{
    QTemporaryDir outside;
    const struct
    {
        const char *name;
        // std::function is needed because the link-to-a-folder filler captures outside by
        // reference and so cannot convert to a plain function pointer as the other lambdas can.
        std::function<void(const QString &)> fill;
    } cases[] = {
        {"hidden file", [](const QString &d) { writeFile(d + "/.keep", "x"); }},
        {"hidden folder", [](const QString &d) { QDir().mkpath(d + "/.hidden/inner"); }},
        {"empty hidden folder", [](const QString &d) { QDir().mkpath(d + "/.h"); }},
        {"dangling link", [](const QString &d) { QFile::link(d + "/nowhere", d + "/.link"); }},
        {"link to a folder", [&](const QString &d) { QFile::link(outside.path(), d + "/.out"); }},
        {"fifo", [](const QString &d) { ::mkfifo(QFile::encodeName(d + "/.pipe").constData(), 0600); }},
        {"visible file", [](const QString &d) { writeFile(d + "/plain", "x"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(vrk::isDirectoryEmpty(dir.path()));
        c.fill(dir.path());
        // This counts every kind of entry, hidden and system ones included, without . and ..; each
        // filler must create exactly one top-level entry, so every row tests a single entry.
        const auto every = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
        ASSERT_EQ(QDir(dir.path()).entryList(every).size(), 1);
        EXPECT_FALSE(vrk::isDirectoryEmpty(dir.path()));
    }
    QTemporaryDir dir;
    // A missing path and a regular file both count as not empty, so false does not mean that a
    // folder holds something.
    EXPECT_FALSE(vrk::isDirectoryEmpty(dir.filePath("missing")));
    writeFile(dir.filePath("file"), "x");
    EXPECT_FALSE(vrk::isDirectoryEmpty(dir.filePath("file")));
}

// Root removes a tree that the second account (65534) writes, beside a
// folder only root may enter.
class RemovalAsRootTest : public ::testing::Test
{
protected:
    // Skips the test without root; base gets 0755 so account 65534 can reach the tree inside it,
    // and outside gets 0700 so only root can enter the folder the links point to.
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to play the second account";
        ::chmod(QFile::encodeName(base.path()).constData(), 0755);
        ::chmod(QFile::encodeName(outside.path()).constData(), 0700);
    }

    QTemporaryDir base;
    QTemporaryDir outside;
};

// A tree another account wrote, with links (hidden and not, to a folder
// and to a file) into a folder only root may enter, removed as root: the
// tree goes, everything behind the links stays.
TEST_F(RemovalAsRootTest, AnotherAccountsTreeNeverFollowsALink)
{
    ASSERT_TRUE(QDir().mkpath(outside.filePath("sub")));
    // precious is made 0600 so that only root can read or change it; its content is compared after
    // the removal.
    writeFile(outside.filePath("precious"), "root's");
    writeFile(outside.filePath("sub/deeper"), "root's too");
    ::chmod(QFile::encodeName(outside.filePath("precious")).constData(), 0600);
    const QString tree = base.filePath("tree");
    ASSERT_TRUE(QDir().mkpath(tree));
    // The tree belongs to account 65534 so that account can create entries in it.
    ASSERT_EQ(::chown(QFile::encodeName(tree).constData(), 65534, 65534), 0);

    // The second account fills the tree.
    const QByteArray treePath = QFile::encodeName(tree);
    const QByteArray outsidePath = QFile::encodeName(outside.path());
    const QByteArray preciousPath = outsidePath + "/precious";
    // The steps are chained with && so the first failing call ends the lambda with false, and the
    // assertion needs runAs to report true.
    ASSERT_TRUE(test::runAs(65534, 65534, [&] {
        if (::chdir(treePath.constData()) != 0)
            return false;
        bool ok = ::mkdir(".hidden", 0700) == 0 && ::mkdir(".hidden/deep", 0700) == 0
            && ::symlink(outsidePath.constData(), ".hidden/escape") == 0
            && ::symlink(outsidePath.constData(), ".hidden/deep/escape") == 0
            && ::symlink(preciousPath.constData(), "file-link") == 0
            && ::symlink(outsidePath.constData(), "dir-link") == 0 && ::mkfifo(".pipe", 0600) == 0
            && ::mkdir("visible", 0755) == 0;
        // O_EXCL makes the open fail if visible/.f already exists, so the file is new and written
        // by this account.
        const int fd = ::open("visible/.f", O_WRONLY | O_CREAT | O_EXCL, 0600);
        return ok && fd >= 0 && ::write(fd, "x", 1) == 1 && ::close(fd) == 0;
    }));
    // Checked as root before the removal, so the hidden subtree really holds entries for the walk
    // to meet.
    ASSERT_FALSE(vrk::isDirectoryEmpty(tree + "/.hidden"));

    QString error;
    EXPECT_TRUE(vrk::removeDirectory(tree, error)) << error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(tree));
    EXPECT_TRUE(error.isEmpty());
    QFile precious(outside.filePath("precious"));
    ASSERT_TRUE(precious.open(QIODevice::ReadOnly));
    EXPECT_EQ(precious.readAll(), QByteArray("root's"));
    // precious keeps its content and sub/deeper still exists, so no link was followed, whether it
    // pointed at the folder or straight at the file.
    EXPECT_TRUE(QFileInfo::exists(outside.filePath("sub/deeper")));
}

// The second account swaps a hidden folder for a link to a folder only
// root may enter, again and again, while root removes the tree: whatever
// the walk meets, nothing behind the link is touched.
TEST_F(RemovalAsRootTest, SurvivesAFolderSwappedForALink)
{
    // Each victim has a bait file of the same name in tree/.a, so a walk that followed the link at
    // .a and deleted there would remove the matching victim.
    constexpr int victims = 20;
    for (int i = 0; i < victims; ++i)
        writeFile(outside.filePath(QStringLiteral("victim-%1").arg(i)), "root's");
    const QString tree = base.filePath("tree");
    const QByteArray treePath = QFile::encodeName(tree);
    const QByteArray outsidePath = QFile::encodeName(outside.path());

    // 100 rounds let the swap land at many different points of the removal.
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(QDir().mkpath(tree + "/.a/inner"));
        for (int i = 0; i < victims; ++i)
            writeFile(tree + QStringLiteral("/.a/victim-%1").arg(i), "bait");
        // Only tree is handed to account 65534, so that account can rename and replace .a inside
        // it.
        ASSERT_EQ(::chown(treePath.constData(), 65534, 65534), 0);

        // The removal starts only once the swapping does: started after
        // it, the process would find no tree to enter.
        int swapping[2];
        ASSERT_EQ(::pipe(swapping), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(swapping[0]);
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0
                || ::chdir(treePath.constData()) != 0)
                _exit(3);
            bool said = false;
            for (;;) {
                // Each swap moves the real folder to .b, puts a link to outside at .a, yields so
                // the removal can run, then restores the folder; the loop never ends on its own,
                // and only the kill below stops it.
                if (::rename(".a", ".b") == 0) {
                    ::symlink(outsidePath.constData(), ".a");
                    sched_yield();
                    ::unlink(".a");
                    ::rename(".b", ".a");
                    // Only the first completed swap is reported, with one byte.
                    if (!said)
                        said = ::write(swapping[1], "y", 1) == 1;
                }
            }
        }
        ::close(swapping[1]);
        char swapped = 0;
        // The parent closed its write end first, so if the child exits without writing, read
        // returns 0 at end of file instead of blocking forever.
        const ssize_t heard = ::read(swapping[0], &swapped, 1);
        ::close(swapping[0]);
        // heard is not 1 when the child exited before any swap, for example with code 3 after a
        // failed privilege drop.
        if (heard != 1) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            FAIL() << "harness: the swapping process never swapped";
        }
        QString error;
        vrk::removeDirectory(tree, error); // may lose the race for an entry
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Swapping until this kill, or the round raced nobody.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "harness: the swapping process ended by itself (status " << status << "); the round proves nothing";
        // Every victim must still exist, whatever state of .a the removal met.
        for (int i = 0; i < victims; ++i)
            ASSERT_TRUE(QFileInfo::exists(outside.filePath(QStringLiteral("victim-%1").arg(i)))) << i;
        // What the race left goes now, with no one swapping.
        ::unlink(QFile::encodeName(tree + "/.a").constData());
        // Any link left at .a was unlinked just above, and unlink simply fails on a real folder;
        // this second removal, with nothing racing, must clear everything, .b included.
        ASSERT_TRUE(vrk::removeDirectory(tree, error)) << error.toStdString();
        ASSERT_FALSE(QFileInfo::exists(tree));
    }
}

TEST(YamlDocumentTest, Extraction)
{
    // readYamlDocument must return the bytes from the first line starting with --- through the ...
    // line; without ... the document runs to the end, text outside it is dropped, CRLF endings are
    // kept and only the first of two documents is returned.
    struct Case { const char *input; const char *expected; };
    const Case cases[] = {
        {"text\n---\nmore\n...\nlast\n", "---\nmore\n...\n"},
        {"no document\nhere\n", ""},
        {"--- a: 1\nb: 2", "--- a: 1\nb: 2"},
        {"---\r\nx\r\n...\r\n---\r\ny\r\n", "---\r\nx\r\n...\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        QByteArray data(c.input);
        QBuffer buffer(&data);
        ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
        EXPECT_EQ(vrk::readYamlDocument(buffer), QByteArray(c.expected));
    }
}

TEST(HashHelpersTest, DigestsAndErrors)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("f");
    writeFile(path, "abc");
    // Digests come back as lowercase hex text.
    EXPECT_EQ(vrk::hashFileAt(path, QCryptographicHash::Md5), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(vrk::hashFileAt(path, QCryptographicHash::Sha1), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(vrk::hashFileAt(path, QCryptographicHash::Sha256),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    const QString missing = dir.filePath("missing");
    // A missing file must throw vrk::Exception; FAIL marks the test failed if hashFileAt returns
    // instead.
    try {
        vrk::hashFileAt(missing, QCryptographicHash::Md5);
        FAIL();
    } catch (const vrk::Exception &e) {
        EXPECT_EQ(e.message(), "File could not be open:" + missing);
    }

    // A device that opens but cannot be read.
    struct Unreadable : QIODevice
    {
        qint64 readData(char *, qint64) override { return -1; }
        qint64 writeData(const char *, qint64) override { return -1; }
        qint64 size() const override { return 100; }
    } device;
    try {
        // device is passed unopened; hashDevice must turn the read failure into an exception that
        // names the label dev.
        vrk::hashDevice(device, "dev", QCryptographicHash::Md5);
        FAIL();
    } catch (const vrk::Exception &e) {
        EXPECT_EQ(e.message(), "Hash could not be calculated for file:dev");
    }
}

// Inputs across the 1 MiB read size, for the algorithms OpenSSL computes and
// for those left to QCryptographicHash, must give Qt's own digests.
TEST(HashHelpersTest, DeviceDigestsMatchQtAcrossReadSizes)
{
    const QCryptographicHash::Algorithm algorithms[] = {
        QCryptographicHash::Md5,    QCryptographicHash::Sha1,     QCryptographicHash::Sha224,
        QCryptographicHash::Sha256, QCryptographicHash::Sha512,   QCryptographicHash::Md4,
        QCryptographicHash::Sha3_256, QCryptographicHash::Keccak_256,
    };
    // The sizes are empty, one byte under 1 MiB, exactly 1 MiB and 17 bytes past 2 MiB, so reads
    // end before, on and after a block boundary.
    const int sizes[] = {0, 1024 * 1024 - 1, 1024 * 1024, 2 * 1024 * 1024 + 17};
    for (int size : sizes) {
        QByteArray data(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            data[i] = char((i * 131) ^ (i >> 9));
        for (QCryptographicHash::Algorithm algorithm : algorithms) {
            SCOPED_TRACE(testing::Message() << "size " << size << ", algorithm " << int(algorithm));
            QBuffer buffer(&data);
            EXPECT_EQ(vrk::hashDevice(buffer, "buffer", algorithm),
                      QString::fromLatin1(QCryptographicHash::hash(data, algorithm).toHex()));
            // The buffer was handed over unopened and must be closed again afterwards, so
            // hashDevice opens and closes the device itself.
            EXPECT_FALSE(buffer.isOpen());
        }
    }
}

TEST(HashHelpersTest, IsHexDigest)
{
    // Only 32, 40 or 64 hex characters in either case pass; one character too few or too many, a
    // non-hex letter, a trailing newline or empty text fail.
    struct Case { QString text; bool ok; };
    const Case cases[] = {
        {QString(32, 'a'), true},
        {QString(40, 'A'), true},
        {QString(64, '0'), true},
        {QString(39, 'a'), false},
        {QString(41, 'a'), false},
        {QString(31, 'a') + "g", false},
        {QString(32, 'a') + "\n", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vrk::isHexDigest(c.text), c.ok) << c.text.toStdString();
}

TEST(ScanResultsTest, TableSizes)
{
    // Fixes the table sizes and sample entries, so a row added, dropped or renumbered in the
    // scan-result tables shows up here.
    EXPECT_EQ(vrk::scanResultCodes().size(), 30);
    EXPECT_EQ(vrk::scanResultOrder().size(), 27);
    EXPECT_EQ(vrk::scanResultCodes().value("Sensitive Data Found"), 20);
    EXPECT_EQ(vrk::scanResultOrder().value(1005), 255);
    EXPECT_TRUE(vrk::noThreatResultCodes().contains(23));
}

} // namespace
