// The store of short-lived files: an entry is cleaned up once it is
// 30 minutes old to the millisecond, and entering a file again renews it.
#include "core/storage/filestore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class FileStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_store = std::make_unique<vrk::FileStore>(m_dir.path());
        // The store reads time from m_now, so tests move the clock in milliseconds instead of
        // waiting.
        m_store->setClock([this] { return m_now; });
    }

    // Creates an empty file first so that a clean-up or remove has a real file to delete and
    // onDisk can observe it.
    vrk::FileStore::Entry *enterNew(const QString &name)
    {
        QFile file(m_dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        return m_store->enter(name);
    }
    bool onDisk(const QString &name) const { return QFile::exists(m_dir.filePath(name)); }

    // Only differences from this starting time matter.
    static constexpr qint64 kStart = 1'700'000'000'000;
    qint64 m_now = kStart;
    QTemporaryDir m_dir;
    std::unique_ptr<vrk::FileStore> m_store;
};

TEST_F(FileStoreTest, CleanupRemovesEntriesOfThirtyMinutesOrMore)
{
    enterNew("old");
    m_now = kStart + 1;
    enterNew("young");

    // 1,800,000 ms is 30 minutes, so "old" is exactly at the limit and removed, while "young",
    // entered 1 ms later, is 1 ms short.
    m_now = kStart + 1'800'000;
    m_store->cleanup_slot();
    EXPECT_FALSE(m_store->contains("old"));
    EXPECT_FALSE(onDisk("old"));
    EXPECT_TRUE(m_store->contains("young")); // 1,799,999 ms old
    EXPECT_TRUE(onDisk("young"));

    // One more millisecond brings "young" to 30 minutes as well.
    m_now += 1;
    m_store->cleanup_slot();
    EXPECT_FALSE(m_store->contains("young"));
    EXPECT_FALSE(onDisk("young"));
    EXPECT_EQ(m_store->count(), 0);
}

TEST_F(FileStoreTest, EnteringAgainRenewsAndRemovalIsOnce)
{
    vrk::FileStore::Entry *entry = enterNew("file");
    m_now = kStart + 1'000'000;
    // Entering an existing name returns the same Entry and resets its time to kStart + 1,000,000,
    // so at kStart + 1,800,000 it is only 800,000 ms old and survives.
    EXPECT_EQ(m_store->enter("file"), entry);
    EXPECT_EQ(m_store->count(), 1);

    m_now = kStart + 1'800'000;
    m_store->cleanup_slot();
    EXPECT_TRUE(m_store->contains("file"));

    // The first remove deletes the file and returns true; the second returns false because the
    // entry is no longer held.
    EXPECT_TRUE(m_store->remove(entry));
    EXPECT_FALSE(onDisk("file"));
    EXPECT_FALSE(m_store->remove(entry));
}

// The clean-up deletes what was entered: only a file of the folder itself
// may be entered, or a clean-up would delete files elsewhere.
TEST(FileStoreNames, OnlyPlainNamesAreEnteredAndNothingOutsideIsDeleted)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    ASSERT_TRUE(QDir(root.path()).mkdir("store"));
    const QString folder = root.filePath("store");
    // victim sits beside the store folder, where names such as "../victim" or its absolute path
    // would lead.
    const QString victim = root.filePath("victim");

    struct Row
    {
        const char *what;
        QString name;
        bool entered;
    };
    const Row rows[] = {
        {"plain", "download-1.bin", true},
        {"leading dots", "..x", true},
        {"hidden", ".hidden", true},
        {"backslash", "a\\b", true},
        {"parent", "../victim", false},
        {"absolute", victim, false},
        {"into a subfolder", "sub/file", false},
        {"trailing slash", "file/", false},
        {"dot", ".", false},
        {"dot dot", "..", false},
        {"empty", "", false},
        {"NUL", QStringLiteral("victim") + QChar(0) + QStringLiteral("x"), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        {
            QFile file(victim);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        qint64 now = 1'700'000'000'000;
        // A fresh store per row keeps count at 0 before the enter.
        vrk::FileStore store(folder);
        store.setClock([&now] { return now; });
        if (row.entered) {
            QFile file(QDir(folder).filePath(row.name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }

        // Refused names give nullptr and leave the store empty, and isPlainName must agree with
        // enter for every row.
        vrk::FileStore::Entry *entry = store.enter(row.name);
        EXPECT_EQ(entry != nullptr, row.entered);
        EXPECT_EQ(store.count(), row.entered ? 1 : 0);
        EXPECT_EQ(vrk::FileStore::isPlainName(row.name), row.entered);

        // Advancing by kMaxAgeMs makes any entry old enough for clean-up; afterwards the plain
        // file is gone, but the victim and the folder remain.
        now += vrk::FileStore::kMaxAgeMs;
        store.cleanup_slot();
        EXPECT_EQ(store.count(), 0);
        EXPECT_TRUE(QFile::exists(victim));
        EXPECT_TRUE(QDir(folder).exists());
        if (row.entered) {
            EXPECT_FALSE(QFile::exists(QDir(folder).filePath(row.name)));
        }
    }
}

} // namespace
