// The credential cache keeps an answer only when no change came in between
// its read and its keeping, answers nothing while it does not follow the
// changes or the event path has not proven itself lately, nothing older than
// its entry life, drops everything at each change, and keeps no secret.

#include "common/rest/users/credentialcache.h"
#include "support/test_clock.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using vrk::rest::CredentialCache;
using vrk::rest::User;

const QString kKey = QStringLiteral("A11CE0000000000000000000000000AA");
constexpr quint64 kId = 7;

// Following the changes, proven just now.
void answering(CredentialCache &cache)
{
    cache.setFollowing(true);
    cache.proof().proven(0);
}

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
    const auto toldLost = [](CredentialCache &cache) {
        cache.rule().take({{QStringLiteral("event"), QStringLiteral("on_lost_connection")}});
    };
    const Case cases[] = {
        {"kept and found", true, nothing, nothing, true},
        {"told of a lost connection during the read", true, toldLost, nothing, false},
        {"told of a lost connection after keeping", true, nothing, toldLost, false},
        {"not following the changes", false, nothing, nothing, false},
        {"a change during the read", true, change, nothing, false},
        {"events lost and back during the read", true, lostAndBack, nothing, false},
        {"a change after keeping", true, nothing, change, false},
        {"events lost after keeping", true, nothing, lost, false},
        {"events lost and back after keeping", true, nothing, lostAndBack, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::TestClock time;
        CredentialCache cache(time.clock());
        cache.setFollowing(c.following);
        cache.proof().proven(0);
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
    test::TestClock time;
    CredentialCache cache(time.clock());
    answering(cache);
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
    test::TestClock time;
    CredentialCache cache(time.clock());
    answering(cache);
    for (int i = 0; i < CredentialCache::kMaxEntries; ++i)
        cache.insert(QStringLiteral("K%1").arg(i), alice(), cache.generation());
    User user;
    ASSERT_TRUE(cache.find(QStringLiteral("K0"), &user));
    cache.insert(kKey, alice(), cache.generation());
    EXPECT_TRUE(cache.find(kKey, &user));
    EXPECT_FALSE(cache.find(QStringLiteral("K0"), &user));
}

// A stalled or silently dropped event path says nothing: only recent
// proofs let the cache answer, and no entry outlives its life, as some
// writes are never announced at all.
TEST(CredentialCacheTest, AnswersOnlyWhileProvenAndYoungerThanItsLife)
{
    const qint64 bound = vrk::sql::EventProof::kBoundMs;
    const qint64 life = CredentialCache::kEntryLifeMs;
    struct Case
    {
        const char *name;
        // Proof age at the proof, or -1 for none.
        qint64 proofAge;
        // Time passed from keeping to looking up, then from the proof.
        qint64 sinceKept;
        bool found;
    };
    const Case cases[] = {
        {"never proven", -1, 0, false},
        {"proven just now", 0, 0, true},
        {"proof at the bound", bound, 0, true},
        {"proof past the bound", bound + 1, 0, false},
        {"entry at its life, proof fresh", 0, life, true},
        {"entry past its life, proof fresh", 0, life + 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::TestClock time;
        CredentialCache cache(time.clock());
        cache.setFollowing(true);
        cache.insert(kKey, alice(), cache.generation());
        cache.insertById(kId, alice(), cache.generation());
        time.advance(c.sinceKept);
        if (c.proofAge >= 0)
            cache.proof().proven(c.proofAge);
        User user;
        EXPECT_EQ(cache.find(kKey, &user), c.found);
        EXPECT_EQ(cache.findById(kId, &user), c.found);
        EXPECT_EQ(cache.isAnswering(), c.proofAge >= 0 && c.proofAge <= bound);
    }

    // Proofs stop: the cache stops answering once the last one is too old,
    // and a late proof of an older probe does not bring it back.
    test::TestClock time;
    CredentialCache cache(time.clock());
    answering(cache);
    cache.insert(kKey, alice(), cache.generation());
    User user;
    time.advance(bound);
    EXPECT_TRUE(cache.find(kKey, &user));
    time.advance(1);
    EXPECT_FALSE(cache.find(kKey, &user));
    cache.proof().proven(bound + 1);
    EXPECT_FALSE(cache.find(kKey, &user));
    cache.proof().proven(0);
    EXPECT_TRUE(cache.find(kKey, &user));
}

TEST(CredentialCacheTest, KeepsNoSecret)
{
    User user = alice();
    user.data = {{"api_key", kKey},
                 {"password", "hash"},
                 {"salt", "salt"},
                 {"password_iterations", 600000},
                 {"old_passwords", QVariantList{QVariantMap{{"password", "old"}, {"salt", "s"}}}},
                 {"reset_password_token", "token-hash"},
                 {"reset_password_token_expiry_date", 1},
                 {"email", "alice@localhost"}};
    test::TestClock time;
    CredentialCache cache(time.clock());
    answering(cache);
    cache.insert(kKey, user, cache.generation());
    cache.insertById(kId, user, cache.generation());
    User byKey;
    User byId;
    ASSERT_TRUE(cache.find(kKey, &byKey));
    ASSERT_TRUE(cache.findById(kId, &byId));
    const QVariantMap expected{{"email", "alice@localhost"}};
    EXPECT_EQ(byKey.data, expected);
    EXPECT_EQ(byId.data, expected);
    EXPECT_EQ(byKey.rights, user.rights);
}

} // namespace
