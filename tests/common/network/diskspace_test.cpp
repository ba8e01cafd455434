/*
 * Checks vrk::freeDiskSpace against QStorageInfo, and hasFreeDiskSpace at the edges: 1 byte, the
 * largest quint64, and a request equal to the free amount. Paths that can't be queried, including
 * an empty one, must throw vrk::Exception with a fixed message. The platform name is expected to
 * be Linux.
 */
#include "common/network/diskspace.h"

#include "common/base/exception.h"

#include <QDir>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(DiskSpace, FreeSpaceOfAVolume)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const quint64 free = vrk::freeDiskSpace(dir.path());
    const quint64 reference = quint64(QStorageInfo(dir.path()).bytesAvailable());
    // Other programs write meanwhile; the two readings stay close.
    const quint64 slack = 256ull * 1024 * 1024;
    EXPECT_LE(free, reference + slack);
    EXPECT_GE(free + slack, reference);
    EXPECT_TRUE(vrk::hasFreeDiskSpace(1, dir.path()));
    EXPECT_FALSE(vrk::hasFreeDiskSpace(std::numeric_limits<quint64>::max(), dir.path()));
}

TEST(DiskSpace, SizeEqualToFreeSpaceDoesNotFit)
{
    // A volume whose free space never moves: nothing is writable in /proc.
    const quint64 free = vrk::freeDiskSpace("/proc");
    EXPECT_EQ(free, 0u);
    // Asking for exactly the free amount, here 0 bytes, is refused.
    EXPECT_FALSE(vrk::hasFreeDiskSpace(free, "/proc"));
}

TEST(DiskSpace, UnqueryablePathThrows)
{
    QTemporaryDir dir;
    const QString missing = dir.filePath("no/such/folder");
    // A missing folder and an empty path both throw the same message. hasFreeDiskSpace throws too,
    // even for 0 bytes.
    for (const QString &path : {missing, QString()}) {
        try {
            vrk::freeDiskSpace(path);
            ADD_FAILURE() << qPrintable(path);
        } catch (const vrk::Exception &e) {
            EXPECT_EQ(e.message(), "Can't query free disk space");
        }
        EXPECT_THROW(vrk::hasFreeDiskSpace(0, path), vrk::Exception);
    }
}

TEST(DiskSpace, PlatformName)
{
    EXPECT_EQ(vrk::platformName(), "Linux");
}

} // namespace
