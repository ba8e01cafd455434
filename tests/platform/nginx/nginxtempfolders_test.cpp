// What nginx's workers' account may leave in its temporary folders never
// stops a start: a tree deeper than a process has descriptors, any number of
// entries, links to what is not the folder's, what a removal cut short left.
// Past its bound a removal stops and says which bound.

#include "platform/nginx/nginxtempfolders.h"
#include "support/own_pid_namespace.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using vrk::platform::NginxTempFolders;

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// A chain of folders "d" depth levels below folder, made one descriptor at
// a time, as no path could name the deepest.
bool makeChain(const QString &folder, int depth)
{
    int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; fd >= 0 && level < depth; ++level) {
        if (::mkdirat(fd, "d", 0700) != 0) {
            ::close(fd);
            return false;
        }
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    if (fd < 0)
        return false;
    const int file = ::openat(fd, "deepest", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ::close(fd);
    if (file < 0)
        return false;
    ::close(file);
    return true;
}

enum class Layout { DeepChain, ManyEntries, LinksOut, LinkInPlace, LeftAside, AtTheBound, PastTheBound, PastTheTime };

struct Row
{
    const char *name;
    Layout layout;
    // Empty: removed.
    const char *why;
};

TEST(NginxTempFoldersTest, WhatTheWorkersLeftGoesWholeOrTheBoundItPassedIsNamed)
{
    rlimit files {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    // Deeper than every descriptor the process may hold.
    const int depth = int(qMax<rlim_t>(25000, qMin<rlim_t>(files.rlim_cur, 1 << 20) + 100));
    const Row rows[] = {
        {"a tree deeper than the process has descriptors", Layout::DeepChain, ""},
        {"many entries in one folder and in many", Layout::ManyEntries, ""},
        {"links to a file and a folder outside it", Layout::LinksOut, ""},
        {"a link to an outside folder in the folder's place", Layout::LinkInPlace, ""},
        {"what a removal cut short left aside, the same name included", Layout::LeftAside, ""},
        // The folder's own entry is one of them.
        {"as many entries as its bound", Layout::AtTheBound, ""},
        {"more entries than its bound", Layout::PastTheBound, "it holds more than 100 entries"},
        {"a removal that took longer than its bound", Layout::PastTheTime, "its removal did not end within 0 s"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString prefix = dir.filePath(QStringLiteral("nginx"));
        const QString folder = prefix + QStringLiteral("/client-body");
        const QString aside = prefix + QLatin1Char('/') + QLatin1String(NginxTempFolders::asideName());
        const QString outside = dir.filePath(QStringLiteral("outside"));
        ASSERT_TRUE(QDir().mkpath(outside));
        ASSERT_TRUE(writeFile(outside + QStringLiteral("/file"), "kept\n"));
        ASSERT_TRUE(QDir().mkpath(prefix));
        if (row.layout != Layout::LinkInPlace) {
            ASSERT_TRUE(QDir().mkpath(folder));
        }
        NginxTempFolders::Bound bound;
        switch (row.layout) {
        case Layout::DeepChain:
            ASSERT_TRUE(makeChain(folder, depth)) << std::strerror(errno);
            break;
        case Layout::ManyEntries:
            for (int i = 0; i < 3000; ++i) {
                ASSERT_TRUE(writeFile(folder + QStringLiteral("/%1").arg(i), {}));
            }
            for (int i = 0; i < 300; ++i) {
                const QString sub = folder + QStringLiteral("/sub%1").arg(i);
                ASSERT_TRUE(QDir().mkpath(sub + QStringLiteral("/inner")));
                ASSERT_TRUE(writeFile(sub + QStringLiteral("/inner/f"), {}));
            }
            break;
        case Layout::LinksOut:
            ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/a/b")));
            ASSERT_TRUE(QFile::link(outside + QStringLiteral("/file"), folder + QStringLiteral("/a/to-file")));
            ASSERT_TRUE(QFile::link(outside, folder + QStringLiteral("/a/b/to-folder")));
            ASSERT_TRUE(QFile::link(outside, folder + QStringLiteral("/to-folder")));
            break;
        case Layout::LinkInPlace:
            ASSERT_TRUE(QFile::link(outside, folder));
            break;
        case Layout::LeftAside:
            ASSERT_TRUE(QDir().mkpath(aside + QStringLiteral("/t-client-body/x/y")));
            ASSERT_TRUE(QDir().mkpath(aside + QStringLiteral("/m7/z")));
            ASSERT_TRUE(QFile::link(outside, aside + QStringLiteral("/m7/z/to-folder")));
            ASSERT_TRUE(QFile::setPermissions(aside, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                         | QFileDevice::ExeOwner));
            ASSERT_TRUE(makeChain(folder, 50));
            break;
        case Layout::AtTheBound:
        case Layout::PastTheBound:
            for (int i = 0; i < (row.layout == Layout::AtTheBound ? 99 : 100); ++i) {
                ASSERT_TRUE(writeFile(folder + QStringLiteral("/%1").arg(i), {}));
            }
            bound.entries = 100;
            break;
        case Layout::PastTheTime:
            ASSERT_TRUE(writeFile(folder + QStringLiteral("/file"), {}));
            bound.ms = 0;
            break;
        }

        QString why;
        const bool removed = NginxTempFolders::remove(prefix, QStringLiteral("client-body"), bound, &why);
        if (*row.why) {
            EXPECT_FALSE(removed);
            EXPECT_TRUE(why.contains(QLatin1String(row.why))) << why.toStdString();
            // What is left is out of the workers' reach, and goes next time.
            EXPECT_TRUE(NginxTempFolders::remove(prefix, QStringLiteral("client-body"), {}, &why)) << why.toStdString();
        } else {
            EXPECT_TRUE(removed) << why.toStdString();
        }
        struct stat status;
        EXPECT_NE(::lstat(QFile::encodeName(folder).constData(), &status), 0) << "the folder is still there";
        EXPECT_NE(::lstat(QFile::encodeName(aside).constData(), &status), 0) << "the aside folder is still there";
        EXPECT_EQ(readFile(outside + QStringLiteral("/file")), QByteArray("kept\n"));
        EXPECT_TRUE(QDir(prefix).exists());
    }
}

// The bounds a start removes with, as the operator is told them: entries
// and time past which it stops, never made by the thousand or waited for
// here.
TEST(NginxTempFoldersTest, AStartRemovesWithinTwoMillionEntriesAndTwoMinutes)
{
    const NginxTempFolders::Bound bound;
    EXPECT_EQ(bound.entries, 2000000);
    EXPECT_EQ(bound.ms, 120000);
}

struct Scene
{
    QTemporaryDir dir;
    QString prefix = dir.filePath(QStringLiteral("nginx"));
    QString folder = prefix + QStringLiteral("/client-body");
    QString aside = prefix + QLatin1Char('/') + QLatin1String(NginxTempFolders::asideName());
    QString outside = dir.filePath(QStringLiteral("outside"));

    bool make()
    {
        return dir.isValid() && QDir().mkpath(folder) && writeFile(folder + QStringLiteral("/file"), "left\n")
               && QDir().mkpath(outside) && writeFile(outside + QStringLiteral("/file"), "kept\n");
    }
};

mode_t modeOf(const QString &path)
{
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode : 0;
}

// The aside folder is where nothing of the workers' account reaches: what
// stands at its name and is not this account's own folder, closed to
// others, is refused and nothing is moved into it or removed from it; one
// of this account's that others may enter is closed first.
TEST(NginxTempFoldersTest, OnlyAFolderOfItsOwnClosedToOthersServesAsTheAsideFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another account's folder is root's to make";
    enum class Aside { LinkToOwnFolder, AnotherAccounts, OpenToOthers };
    const struct
    {
        const char *name;
        Aside aside;
        const char *why;
    } rows[] = {
        // Root's own folder outside the prefix, which the link leads to.
        {"a link at its name", Aside::LinkToOwnFolder, "/.removed-temp: Not a directory"},
        {"another account's folder", Aside::AnotherAccounts,
         "is not this account's own folder on the prefix's file system"},
        // Left by a removal cut short, and cut short again here.
        {"this account's folder open to others", Aside::OpenToOthers, "it holds more than 1 entries"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Scene scene;
        ASSERT_TRUE(scene.make());
        const QByteArray aside = QFile::encodeName(scene.aside);
        NginxTempFolders::Bound bound;
        switch (row.aside) {
        case Aside::LinkToOwnFolder:
            ASSERT_TRUE(QFile::link(scene.outside, scene.aside));
            break;
        case Aside::AnotherAccounts:
            ASSERT_EQ(::mkdir(aside.constData(), 0700), 0);
            ASSERT_TRUE(writeFile(scene.aside + QStringLiteral("/theirs"), "theirs\n"));
            ASSERT_EQ(::chown(aside.constData(), 65534, 65534), 0);
            break;
        case Aside::OpenToOthers:
            ASSERT_EQ(::mkdir(aside.constData(), 0700), 0);
            ASSERT_EQ(::chmod(aside.constData(), 0777), 0);
            bound.entries = 1;
            break;
        }

        QString why;
        EXPECT_FALSE(NginxTempFolders::remove(scene.prefix, QStringLiteral("client-body"), bound, &why));
        EXPECT_TRUE(why.contains(QLatin1String(row.why))) << why.toStdString();
        EXPECT_EQ(readFile(scene.outside + QStringLiteral("/file")), QByteArray("kept\n"));
        if (row.aside == Aside::OpenToOthers) {
            EXPECT_EQ(modeOf(scene.aside) & 07777, 0700u);
            EXPECT_TRUE(NginxTempFolders::remove(scene.prefix, QStringLiteral("client-body"), {}, &why))
                << why.toStdString();
            continue;
        }
        // Refused before anything moved.
        EXPECT_EQ(readFile(scene.folder + QStringLiteral("/file")), QByteArray("left\n"));
        EXPECT_TRUE(QDir(scene.outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                    == QStringList{QStringLiteral("file")});
        if (row.aside == Aside::AnotherAccounts) {
            EXPECT_EQ(readFile(scene.aside + QStringLiteral("/theirs")), QByteArray("theirs\n"));
            EXPECT_EQ(modeOf(scene.aside) & 07777, 0700u);
        }
    }
}

// A removal never leaves the prefix's file system: a mount point inside
// the folder, in what an earlier removal left aside, or at the aside
// folder's name stops it, named, with what the mount holds kept.
TEST(NginxTempFoldersTest, AMountPointStopsTheRemovalAndWhatItHoldsIsKept)
{
    if (!test::OwnPidNamespace::inside())
        return test::OwnPidNamespace::runCurrentTest();
    enum class Mount { InsideTheFolder, InALeftAsideFolder, AtTheAsideName };
    const struct
    {
        const char *name;
        Mount mount;
        // Below the prefix.
        const char *at;
        const char *why;
    } rows[] = {
        {"a mount point inside the folder", Mount::InsideTheFolder, "client-body/a/mounted", "Device or resource busy"},
        {"a mount point left aside", Mount::InALeftAsideFolder, ".removed-temp/m7",
         ".removed-temp/m7 is on another file system"},
        {"a mount point at the aside folder's name", Mount::AtTheAsideName, ".removed-temp",
         "is not this account's own folder on the prefix's file system"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Scene scene;
        ASSERT_TRUE(scene.make());
        if (row.mount == Mount::AtTheAsideName) {
            // Nothing to move aside: the removal would empty the mount.
            ASSERT_TRUE(QDir(scene.folder).removeRecursively());
        }
        const QString at = scene.prefix + QLatin1Char('/') + QLatin1String(row.at);
        const QByteArray native = QFile::encodeName(at);
        ASSERT_TRUE(QDir().mkpath(at));
        ASSERT_EQ(::mount("tmpfs", native.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700"), 0)
            << std::strerror(errno);
        struct Unmount
        {
            QByteArray path;
            ~Unmount() { ::umount2(path.constData(), MNT_DETACH); }
        } unmount{native};
        ASSERT_TRUE(writeFile(at + QStringLiteral("/mounted"), "mounted\n"));
        ASSERT_TRUE(QDir().mkpath(at + QStringLiteral("/sub")));
        ASSERT_TRUE(writeFile(at + QStringLiteral("/sub/mounted"), "mounted\n"));

        QString why;
        EXPECT_FALSE(NginxTempFolders::remove(scene.prefix, QStringLiteral("client-body"), {}, &why));
        EXPECT_TRUE(why.contains(QLatin1String(row.why))) << why.toStdString();
        // The mount as it was, wherever the removal moved it to.
        const QString found = [&] {
            QDirIterator it(scene.prefix, {QStringLiteral("sub")}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                            QDirIterator::Subdirectories);
            return it.hasNext() ? QFileInfo(it.next()).absolutePath() : QString();
        }();
        ASSERT_FALSE(found.isEmpty()) << "the mount's folder is gone";
        EXPECT_EQ(readFile(found + QStringLiteral("/mounted")), QByteArray("mounted\n"));
        EXPECT_EQ(readFile(found + QStringLiteral("/sub/mounted")), QByteArray("mounted\n"));
        EXPECT_EQ(readFile(scene.outside + QStringLiteral("/file")), QByteArray("kept\n"));
    }
}

} // namespace
