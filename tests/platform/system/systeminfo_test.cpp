/*
 * Checks that free disk space is reported for an existing temporary folder and refused for a path
 * that does not exist, leaving the output value as it was, and that the platform name is Linux.
 */
#include "platform/system/systeminfo.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(SystemInfo, FreeSpaceOfAnExistingAndAMissingPath)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    quint64 bytes = 0;
    EXPECT_TRUE(vrk::platform::queryFreeDiskSpace(dir.path(), &bytes));
    EXPECT_GT(bytes, 0u);

    quint64 untouched = 7;
    EXPECT_FALSE(vrk::platform::queryFreeDiskSpace(dir.filePath("missing/x"), &untouched));
    EXPECT_EQ(untouched, 7u);
}

TEST(SystemInfo, PlatformNameIsLinux)
{
    EXPECT_EQ(vrk::platformName(), "Linux");
}

} // namespace
