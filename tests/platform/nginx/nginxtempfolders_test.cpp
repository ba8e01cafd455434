// What nginx's workers' account may leave in its temporary folders never
// stops a start: a tree deeper than a process has descriptors, any number of
// entries, links to what is not the folder's, what a removal cut short left.
// Past its bound a removal stops and says which bound.

#include "platform/nginx/nginxtempfolders.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

enum class Layout { DeepChain, ManyEntries, LinksOut, LinkInPlace, LeftAside, PastTheBound };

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
        {"more entries than its bound", Layout::PastTheBound, "it holds more than 100 entries"},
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
        case Layout::PastTheBound:
            for (int i = 0; i < 200; ++i) {
                ASSERT_TRUE(writeFile(folder + QStringLiteral("/%1").arg(i), {}));
            }
            bound.entries = 100;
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

} // namespace
