// The credential cache keeps an answer only when no change came in between
// its read and its keeping, answers nothing while it does not follow the
// changes, and drops everything at each change.

#include "common/rest/users/credentialcache.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using vrk::rest::CredentialCache;
using vrk::rest::User;

const QString kKey = QStringLiteral("A11CE0000000000000000000000000AA");
constexpr quint64 kId = 7;

User alice()
{
    User user(QStringLiteral("alice"), QStringLiteral("Alice"), {QStringLiteral("1")}, {}, {}, kId, 1, 1, 1);
    user.rights.insert(QStringLiteral("zone"), {QStringLiteral("read")});
    return user;
}

TEST(CredentialCacheTest, KeepsOnlyAnswersReadSinceTheLastChange)
{
    struct Case
    {
        const char *name;
        bool following;
        // Runs between taking the generation and keeping the answer.
        std::function<void(CredentialCache &)> between;
        // Runs after keeping it.
        std::function<void(CredentialCache &)> after;
        bool found;
    };
    const auto nothing = [](CredentialCache &) {};
    const auto change = [](CredentialCache &cache) { cache.clear(); };
    const auto lost = [](CredentialCache &cache) { cache.setFollowing(false); };
    const auto lostAndBack = [](CredentialCache &cache) {
        cache.setFollowing(false);
        cache.setFollowing(true);
    };
    const Case cases[] = {
        {"kept and found", true, nothing, nothing, true},
        {"not following the changes", false, nothing, nothing, false},
        {"a change during the read", true, change, nothing, false},
        {"events lost and back during the read", true, lostAndBack, nothing, false},
        {"a change after keeping", true, nothing, change, false},
        {"events lost after keeping", true, nothing, lost, false},
        {"events lost and back after keeping", true, nothing, lostAndBack, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CredentialCache cache;
        cache.setFollowing(c.following);
        const quint64 generation = cache.generation();
        c.between(cache);
        cache.insert(kKey, alice(), generation);
        cache.insertById(kId, alice(), generation);
        c.after(cache);

        User byKey;
        User byId;
        EXPECT_EQ(cache.find(kKey, &byKey), c.found);
        EXPECT_EQ(cache.findById(kId, &byId), c.found);
        if (c.found) {
            EXPECT_EQ(byKey.id, kId);
            EXPECT_EQ(byKey.rights, alice().rights);
            EXPECT_EQ(byId.name, QStringLiteral("alice"));
        }
    }
}

TEST(CredentialCacheTest, AnotherKeyOrIdFindsNothing)
{
    CredentialCache cache;
    cache.setFollowing(true);
    cache.insert(kKey, alice(), cache.generation());
    cache.insertById(kId, alice(), cache.generation());
    User user;
    EXPECT_FALSE(cache.find(kKey.toLower(), &user));
    EXPECT_FALSE(cache.find(kKey.left(31), &user));
    EXPECT_FALSE(cache.find(QString(), &user));
    EXPECT_FALSE(cache.findById(kId + 1, &user));
    EXPECT_TRUE(cache.find(kKey, &user));
}

// Past its size the cache starts over instead of growing; the newest answer
// is kept.
TEST(CredentialCacheTest, StartsOverWhenFull)
{
    CredentialCache cache;
    cache.setFollowing(true);
    for (int i = 0; i < CredentialCache::kMaxEntries; ++i)
        cache.insert(QStringLiteral("K%1").arg(i), alice(), cache.generation());
    User user;
    ASSERT_TRUE(cache.find(QStringLiteral("K0"), &user));
    cache.insert(kKey, alice(), cache.generation());
    EXPECT_TRUE(cache.find(kKey, &user));
    EXPECT_FALSE(cache.find(QStringLiteral("K0"), &user));
}

} // namespace
