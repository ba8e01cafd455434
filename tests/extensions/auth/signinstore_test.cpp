#include "signinstore.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>

namespace {

struct StoredConfiguration : auth::Configuration
{
    explicit StoredConfiguration(int n) : number(n) {}
    int number;
};

class SignInStoreTest : public ::testing::Test
{
protected:
    qint64 nowMs = 1'700'000'000'000;
    auth::SignInStore store{[this] { return nowMs; }};

    QString addConfiguration(auth::Kind kind = auth::Kind::Oidc, int number = 1)
    {
        return store.add(kind, std::make_shared<StoredConfiguration>(number));
    }

    bool addPending(const QString &state, const QString &configurationId, const QString &nonce = QString())
    {
        auth::PendingSignIn pending;
        pending.configurationId = configurationId;
        pending.nonce = nonce;
        QString error;
        return store.addPending(state, pending, error);
    }
};

TEST_F(SignInStoreTest, ConfigurationIdsAre128RandomBitsAsHex)
{
    QSet<QString> ids;
    for (int i = 0; i < 50; ++i) {
        const QString id = addConfiguration();
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(id).hasMatch()) << id.toStdString();
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 50);
    EXPECT_TRUE(store.add(auth::Kind::Oidc, nullptr).isEmpty());
}

TEST_F(SignInStoreTest, ConfigurationIsFoundOnlyUnderItsKindUntilReleased)
{
    const QString id = addConfiguration(auth::Kind::Saml, 7);
    const auto found = std::dynamic_pointer_cast<const StoredConfiguration>(store.find(id, auth::Kind::Saml));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->number, 7);
    EXPECT_FALSE(store.find(id, auth::Kind::Oidc));
    EXPECT_FALSE(store.release(id, auth::Kind::Oidc));
    EXPECT_TRUE(store.find(id, auth::Kind::Saml));
    EXPECT_TRUE(store.release(id, auth::Kind::Saml));
    EXPECT_FALSE(store.find(id, auth::Kind::Saml));
    EXPECT_FALSE(store.release(id, auth::Kind::Saml));
}

TEST_F(SignInStoreTest, PendingSignInIsTakenOnlyUnderItsTerms)
{
    constexpr qint64 kLifetime = auth::SignInStore::kPendingLifetimeMs;
    struct Case
    {
        const char *name;
        auth::Kind takenAs;
        qint64 waitMs;
        bool releasedFirst;
        bool taken;
    } cases[] = {
        {"at once", auth::Kind::Oidc, 0, false, true},
        {"just before ten minutes", auth::Kind::Oidc, kLifetime - 1, false, true},
        {"at ten minutes", auth::Kind::Oidc, kLifetime, false, false},
        {"by the other protocol", auth::Kind::Saml, 0, false, false},
        {"after its configuration was released", auth::Kind::Oidc, 0, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = addConfiguration(auth::Kind::Oidc, 3);
        ASSERT_TRUE(addPending(QStringLiteral("state-1"), id, QStringLiteral("nonce-1")));
        nowMs += c.waitMs;
        if (c.releasedFirst)
            store.release(id, auth::Kind::Oidc);

        auth::PendingSignIn pending;
        std::shared_ptr<const auth::Configuration> configuration;
        EXPECT_EQ(store.takePending(QStringLiteral("state-1"), c.takenAs, pending, configuration), c.taken);
        if (c.taken) {
            EXPECT_EQ(pending.configurationId, id);
            EXPECT_EQ(pending.nonce, QStringLiteral("nonce-1"));
            ASSERT_TRUE(configuration);
            EXPECT_EQ(static_cast<const StoredConfiguration &>(*configuration).number, 3);
        } else {
            EXPECT_FALSE(configuration);
        }
        // Whatever the first try gave, the state is spent.
        EXPECT_FALSE(store.takePending(QStringLiteral("state-1"), auth::Kind::Oidc, pending, configuration));
        EXPECT_EQ(store.pendingCount(), 0);
        store.release(id, auth::Kind::Oidc);
    }
}

TEST_F(SignInStoreTest, PendingSignInNeedsAKnownConfiguration)
{
    EXPECT_FALSE(addPending(QStringLiteral("s"), QStringLiteral("00112233445566778899aabbccddeeff")));
    const QString id = addConfiguration();
    EXPECT_FALSE(addPending(QString(), id));
    EXPECT_EQ(store.pendingCount(), 0);
}

TEST_F(SignInStoreTest, ReleaseDropsOnlyThatConfigurationsSignIns)
{
    const QString kept = addConfiguration(auth::Kind::Oidc, 1);
    const QString dropped = addConfiguration(auth::Kind::Oidc, 2);
    ASSERT_TRUE(addPending(QStringLiteral("kept"), kept));
    ASSERT_TRUE(addPending(QStringLiteral("dropped"), dropped));
    ASSERT_TRUE(store.release(dropped, auth::Kind::Oidc));
    EXPECT_EQ(store.pendingCount(), 1);

    auth::PendingSignIn pending;
    std::shared_ptr<const auth::Configuration> configuration;
    EXPECT_TRUE(store.takePending(QStringLiteral("kept"), auth::Kind::Oidc, pending, configuration));
}

TEST_F(SignInStoreTest, AtMostTenThousandWaitUntilSomeExpire)
{
    const QString id = addConfiguration();
    for (int i = 0; i < auth::SignInStore::kMaxPending; ++i)
        ASSERT_TRUE(addPending(QStringLiteral("s%1").arg(i), id)) << i;

    auth::PendingSignIn pending;
    pending.configurationId = id;
    QString error;
    EXPECT_FALSE(store.addPending(QStringLiteral("one-more"), pending, error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(store.pendingCount(), auth::SignInStore::kMaxPending);

    // Taking one makes room again.
    std::shared_ptr<const auth::Configuration> configuration;
    ASSERT_TRUE(store.takePending(QStringLiteral("s0"), auth::Kind::Oidc, pending, configuration));
    EXPECT_TRUE(addPending(QStringLiteral("one-more"), id));

    // Once the old ones expire they make room too.
    nowMs += auth::SignInStore::kPendingLifetimeMs;
    EXPECT_TRUE(addPending(QStringLiteral("after-expiry"), id));
    EXPECT_EQ(store.pendingCount(), 1);
}

TEST(SignInStoreRandomTest, RandomTextIsBase64UrlOfTheAskedBytes)
{
    const QString text = auth::SignInStore::randomText(32);
    EXPECT_EQ(text.size(), 43);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]+$")).match(text).hasMatch());
    EXPECT_NE(text, auth::SignInStore::randomText(32));
    EXPECT_TRUE(auth::SignInStore::randomBytes(0).isEmpty());
}

} // namespace
