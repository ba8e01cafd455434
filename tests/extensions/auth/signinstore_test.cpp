/*
 * Exercises auth::SignInStore through a fixture whose clock is a plain field that the tests move
 * forward, so lifetimes are checked to the millisecond without waiting. The fixture adds
 * configurations and pending sign-ins keyed by state. The tests then find, take, release and count
 * them, checking ids, expiry, kind matching, the per-configuration limit and a state added twice.
 * StoredConfiguration carries a number so a test can tell which configuration came back.
 * DebugLines swaps in a Qt message handler while it lives, so one test can count the store's debug
 * lines.
 */
#include "signinstore.h"

#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSet>

#include <atomic>

namespace {

// The number lets a test confirm that find and takePending return the very configuration that was
// added, by casting the base pointer back to this type.
struct StoredConfiguration : auth::Configuration
{
    explicit StoredConfiguration(int n) : number(n) {}
    int number;
};

class SignInStoreTest : public ::testing::Test
{
protected:
    // Start time in milliseconds since the epoch; tests add to it to stand for waiting.
    qint64 nowMs = 1'700'000'000'000;
    // The store asks this lambda for the time, so a change to nowMs takes effect at the store's
    // next call.
    auth::SignInStore store{[this] { return nowMs; }};

    QString addConfiguration(auth::Kind kind = auth::Kind::Oidc, int number = 1)
    {
        // Gives the new id, or empty text when the store refuses, as it does for a null
        // configuration.
        return store.add(kind, std::make_shared<StoredConfiguration>(number));
    }

    // Sets only configurationId and nonce, and drops the store's error text, so callers see just
    // accepted or refused.
    bool addPending(const QString &state, const QString &configurationId, const QString &nonce = QString())
    {
        auth::PendingSignIn pending;
        pending.configurationId = configurationId;
        pending.nonce = nonce;
        QString error;
        return store.addPending(state, pending, error);
    }
};

// Each id must be exactly 32 lowercase hex digits, which is 128 bits. All 50 must differ, and a
// null configuration gets no id.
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
    // dynamic_pointer_cast yields null for any other type, so the assertion below also checks the
    // stored type.
    const auto found = std::dynamic_pointer_cast<const StoredConfiguration>(store.find(id, auth::Kind::Saml));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->number, 7);
    EXPECT_FALSE(store.find(id, auth::Kind::Oidc));
    // A release under the wrong kind fails and leaves the entry, as the next check shows; only the
    // matching kind removes it, and a second release finds nothing.
    EXPECT_FALSE(store.release(id, auth::Kind::Oidc));
    EXPECT_TRUE(store.find(id, auth::Kind::Saml));
    EXPECT_TRUE(store.release(id, auth::Kind::Saml));
    EXPECT_FALSE(store.find(id, auth::Kind::Saml));
    EXPECT_FALSE(store.release(id, auth::Kind::Saml));
}

TEST_F(SignInStoreTest, PendingSignInIsTakenOnlyUnderItsTerms)
{
    // The first three cases set the boundary: at kLifetime - 1 the sign-in is taken, at exactly
    // kLifetime it is not, so an age equal to the lifetime already counts as expired.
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
    // Each pass adds a fresh configuration and reuses "state-1". That works because the pass
    // before spent the state and released its configuration. nowMs keeps growing across passes,
    // but each pending sign-in is added at the current time, so only waitMs matters.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = addConfiguration(auth::Kind::Oidc, 3);
        ASSERT_TRUE(addPending(QStringLiteral("state-1"), id, QStringLiteral("nonce-1")));
        nowMs += c.waitMs;
        if (c.releasedFirst)
            store.release(id, auth::Kind::Oidc);

        auth::PendingSignIn pending;
        std::shared_ptr<const auth::Configuration> configuration;
        // A refused take must leave the configuration out-parameter null, which the else branch
        // checks.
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
        // A zero count shows that refused takes also removed the entry, whether it was expired or
        // asked for under the wrong kind.
        EXPECT_EQ(store.pendingCount(), 0);
        // Clears this pass's configuration; in the released-first case this second release fails,
        // and its result is ignored.
        store.release(id, auth::Kind::Oidc);
    }
}

TEST_F(SignInStoreTest, PendingSignInNeedsAKnownConfiguration)
{
    // A well-formed id that was never issued is refused, and so is an empty state under a known
    // configuration.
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
    // Releasing one configuration takes its pending sign-ins with it but leaves the other's, so
    // the count falls from 2 to 1.
    ASSERT_TRUE(store.release(dropped, auth::Kind::Oidc));
    EXPECT_EQ(store.pendingCount(), 1);

    auth::PendingSignIn pending;
    std::shared_ptr<const auth::Configuration> configuration;
    EXPECT_TRUE(store.takePending(QStringLiteral("kept"), auth::Kind::Oidc, pending, configuration));
}

// Counts the store's debug lines while it lives.
class DebugLines
{
public:
    // Resets the shared count and turns on debug output for the "auth.signin" category, keeping
    // the previous handler so the destructor can restore it.
    DebugLines()
    {
        s_count = 0;
        QLoggingCategory::setFilterRules(QStringLiteral("auth.signin.debug=true"));
        m_previous = qInstallMessageHandler(&DebugLines::handle);
    }
    ~DebugLines()
    {
        qInstallMessageHandler(m_previous);
        // Clearing the rules drops the debug rule set in the constructor.
        QLoggingCategory::setFilterRules(QString());
    }
    int count() const { return s_count; }

private:
    // Counts only debug messages of the store's category. Every message reaching this handler,
    // counted or not, goes no further, because the previous handler is not called.
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &)
    {
        if (type == QtDebugMsg && qstrcmp(context.category, "auth.signin") == 0)
            ++s_count;
    }

    // Static because a QtMessageHandler is a plain function pointer and cannot reach an instance;
    // atomic because Qt may call the handler from any thread.
    static inline std::atomic<int> s_count{0};
    QtMessageHandler m_previous = nullptr;
};

TEST_F(SignInStoreTest, AFloodOnOneConfigurationDropsOnlyItsOwnOldest)
{
    constexpr int kMax = auth::SignInStore::kMaxPending;
    const QString flooded = addConfiguration(auth::Kind::Oidc, 1);
    const QString other = addConfiguration(auth::Kind::Oidc, 2);
    // Added first, so it is the oldest entry overall. Its survival below shows that eviction picks
    // the oldest of the full configuration, not the oldest in the store.
    ASSERT_TRUE(addPending(QStringLiteral("other-early"), other));
    for (int i = 0; i < kMax; ++i)
        ASSERT_TRUE(addPending(QStringLiteral("s%1").arg(i), flooded)) << i;
    EXPECT_EQ(store.pendingCount(flooded), kMax);

    // Made after the fill, so only lines from the eviction onward are counted.
    DebugLines debug;
    // The flood's newest begins; its oldest makes room.
    EXPECT_TRUE(addPending(QStringLiteral("newest"), flooded));
    EXPECT_EQ(store.pendingCount(flooded), kMax);
    // Exactly one debug line, for the one entry evicted.
    EXPECT_EQ(debug.count(), 1);
    // Other configurations are not held up by the flood.
    EXPECT_TRUE(addPending(QStringLiteral("other-late"), other));
    EXPECT_EQ(store.pendingCount(other), 2);
    // kMax for the flooded configuration plus the other's two.
    EXPECT_EQ(store.pendingCount(), kMax + 2);

    auth::PendingSignIn pending;
    std::shared_ptr<const auth::Configuration> configuration;
    // s0 was the flooded configuration's oldest and was evicted; s1, next oldest, survives.
    EXPECT_FALSE(store.takePending(QStringLiteral("s0"), auth::Kind::Oidc, pending, configuration));
    for (const char *state : {"s1", "newest", "other-early", "other-late"})
        EXPECT_TRUE(store.takePending(QLatin1String(state), auth::Kind::Oidc, pending, configuration)) << state;

    // Below the limit nothing unexpired goes; expired ones go without a word.
    EXPECT_TRUE(addPending(QStringLiteral("room"), flooded));
    // Taking s1 and newest left kMax - 2 flooded entries, and "room" brings the count to kMax - 1
    // with no eviction.
    EXPECT_EQ(store.pendingCount(flooded), kMax - 1);
    // Advancing by exactly the lifetime makes every entry added so far expired.
    nowMs += auth::SignInStore::kPendingLifetimeMs;
    EXPECT_TRUE(addPending(QStringLiteral("after-expiry"), flooded));
    // Adding after expiry purged the expired entries of all configurations, leaving only the new
    // one. The debug count stays 1, so the purge logs nothing.
    EXPECT_EQ(store.pendingCount(flooded), 1);
    EXPECT_EQ(store.pendingCount(), 1);
    EXPECT_EQ(debug.count(), 1);
}

TEST_F(SignInStoreTest, AStateAddedAgainIsCountedOnce)
{
    const QString first = addConfiguration(auth::Kind::Oidc, 1);
    const QString second = addConfiguration(auth::Kind::Oidc, 2);
    ASSERT_TRUE(addPending(QStringLiteral("same"), first, QStringLiteral("n1")));
    ASSERT_TRUE(addPending(QStringLiteral("same"), second, QStringLiteral("n2")));
    // Adding a known state again moves it to the second configuration and replaces its nonce; the
    // first configuration no longer counts it.
    EXPECT_EQ(store.pendingCount(first), 0);
    EXPECT_EQ(store.pendingCount(second), 1);
    // Releasing the first configuration leaves the state, now the second's.
    ASSERT_TRUE(store.release(first, auth::Kind::Oidc));
    auth::PendingSignIn pending;
    std::shared_ptr<const auth::Configuration> configuration;
    ASSERT_TRUE(store.takePending(QStringLiteral("same"), auth::Kind::Oidc, pending, configuration));
    EXPECT_EQ(pending.nonce, QStringLiteral("n2"));
    EXPECT_EQ(store.pendingCount(), 0);
}

TEST(SignInStoreRandomTest, RandomTextIsBase64UrlOfTheAskedBytes)
{
    const QString text = auth::SignInStore::randomText(32);
    // 32 bytes are 256 bits; at 6 bits per character that rounds up to 43 characters, so no '='
    // padding is present.
    EXPECT_EQ(text.size(), 43);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]+$")).match(text).hasMatch());
    EXPECT_NE(text, auth::SignInStore::randomText(32));
    // Zero bytes asked gives an empty array.
    EXPECT_TRUE(auth::SignInStore::randomBytes(0).isEmpty());
}

} // namespace
