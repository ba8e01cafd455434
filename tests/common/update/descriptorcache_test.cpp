// The process-wide descriptor cache: one parsed descriptor per path and
// signature flag, nothing kept on failure, and holders unaffected by removal.
#include "common/update/descriptorcache.h"

#include "common/base/exception.h"
#include "common/log/qstring_printer.h"
#include "common/update/descriptor_signing.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using vrk::update::getCachedDescriptor;
using vrk::update::removeCachedDescriptor;

// Fixture that gives each test its own temporary folder and descriptor path. TearDown drops the
// cache entry for that path, so a descriptor cached by one test is never served to the next.
class DescriptorCache : public ::testing::Test
{
protected:
    void SetUp() override { m_path = m_dir.filePath(QStringLiteral("packagedescriptor.yml")); }
    // One removal by path clears the entries of both flags, as the first test's re-reads after
    // removal show.
    void TearDown() override { removeCachedDescriptor(m_path); }

    // Writes a descriptor with the given package version between "---" and "..." lines, signed or
    // not. Returns false when the file could not be written.
    bool writeVersion(const QString &version, bool sign)
    {
        test::DescriptorText d;
        d.packageVersion = version;
        const QByteArray document = "---\n" + d.document() + "...\n";
        return test::writeBytes(m_path, sign ? test::signedDescriptor(document) : document);
    }

    QTemporaryDir m_dir;
    QString m_path;
};

TEST_F(DescriptorCache, KeepsOneDescriptorPerPathAndFlagUntilRemoved)
{
    VRK_REQUIRE_SIGNING_KEY();
    ASSERT_TRUE(writeVersion(QStringLiteral("1"), true));
    // The second argument is part of the cache key. False yields the checked read, which carries a
    // descriptor hash; true yields the unchecked read, whose hash is empty, as the lines below
    // assert.
    const auto verified = getCachedDescriptor(m_path, false);
    const auto unverified = getCachedDescriptor(m_path, true);
    EXPECT_NE(verified, unverified);
    EXPECT_FALSE(verified->descriptorHash.isEmpty());
    EXPECT_TRUE(unverified->descriptorHash.isEmpty());

    // Served from the cache: the file is no longer read.
    ASSERT_TRUE(writeVersion(QStringLiteral("2"), true));
    // The same objects come back although the file now says version 2.
    EXPECT_EQ(getCachedDescriptor(m_path, false), verified);
    EXPECT_EQ(getCachedDescriptor(m_path, true), unverified);

    // After removal, the object already handed out still reads version 1, while reads under both
    // flags parse the rewritten file afresh and see version 2.
    removeCachedDescriptor(m_path);
    EXPECT_EQ(verified->packageVersion, QStringLiteral("1"));
    EXPECT_EQ(getCachedDescriptor(m_path, false)->packageVersion, QStringLiteral("2"));
    EXPECT_EQ(getCachedDescriptor(m_path, true)->packageVersion, QStringLiteral("2"));
}

TEST_F(DescriptorCache, CachesNothingOnFailure)
{
    // Unsigned: refused with the check, and that refusal is not remembered
    // for either flag.
    ASSERT_TRUE(writeVersion(QStringLiteral("1"), false));
    // The checked read throws. The unchecked read right after it parses the same unsigned file, so
    // the refusal left nothing under either key.
    EXPECT_THROW(getCachedDescriptor(m_path, false), vrk::Exception);
    EXPECT_EQ(getCachedDescriptor(m_path, true)->packageVersion, QStringLiteral("1"));

    VRK_REQUIRE_SIGNING_KEY();
    ASSERT_TRUE(writeVersion(QStringLiteral("2"), true));
    EXPECT_EQ(getCachedDescriptor(m_path, false)->packageVersion, QStringLiteral("2"));
}

// Four readers make 2000 unchecked reads each while a fifth thread removes the entry 2000 times. A
// reader counts a null or wrong descriptor and any thrown exception; the counts are checked only
// after every thread is joined.
TEST_F(DescriptorCache, ReadsRaceRemoval)
{
    // Unsigned, since every reader uses the unchecked flag.
    ASSERT_TRUE(writeVersion(QStringLiteral("7"), false));
    constexpr int readers = 4;
    constexpr int rounds = 2000;
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < readers; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                try {
                    const auto descriptor = getCachedDescriptor(m_path, true);
                    if (!descriptor || descriptor->packageVersion != QLatin1String("7")
                        || descriptor->engine.id != QLatin1String("testengine_1_linux"))
                        ++wrong;
                } catch (const vrk::Exception &) {
                    ++failed;
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i)
            removeCachedDescriptor(m_path);
    });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failed.load(), 0);
}

} // namespace
