// Web sessions: opening, checking and ending them, their idle and absolute
// expiry on a test clock, the settings document, and calls from worker
// threads carried to the owner thread.
#include "common/rest/sessions/sessionhandler.h"
#include "common/rest/users/userfeature.h"
#include "support/log_capture.h"
#include "support/owner_thread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <random>

namespace {

using vrk::rest::SessionHandler;
using vrk::rest::User;

// The test clock starts here, and every test states its times as offsets in milliseconds from it.
constexpr qint64 kStart = 1700000000000;
const QString kPath = QStringLiteral("/admin/config/session");

// Users answered from a table instead of the database.
class TableUserFeature : public vrk::rest::UserFeature
{
public:
    // The base is given no database; the two overrides below answer names and ids from the maps
    // filled here (alice 1, bob 2, carol 3), each user named with a "LOCAL/" prefix.
    TableUserFeature() : UserFeature(nullptr)
    {
        for (const auto &[name, id] : {std::pair<const char *, quint64>{"alice", 1}, {"bob", 2}, {"carol", 3}}) {
            m_ids.insert(name, id);
            User user;
            user.id = id;
            user.name = QStringLiteral("LOCAL/") + name;
            m_users.insert(id, user);
        }
    }
    // An unknown name yields 0 from QMap::value, which the handler reports as "invalid_user".
    quint64 getUsersByName(const QString &name) override { return m_ids.value(name); }
    // An unknown id yields a default-built User.
    User getUserById(quint64 id) override { return m_users.value(id); }

private:
    QMap<QString, quint64> m_ids;
    QMap<quint64, User> m_users;
};

// Runs fn on a new QThread while this thread's event loop serves the handler.
void onWorker(const std::function<void()> &fn)
{
    std::unique_ptr<QThread> worker(QThread::create(fn));
    QEventLoop loop;
    QObject::connect(worker.get(), &QThread::finished, &loop, &QEventLoop::quit);
    // The 10 s cap ends the loop even if the worker hangs; the wait below then fails the test.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    worker->start();
    // While the worker runs, this loop handles the calls it forwards to the handler owned by this
    // thread.
    loop.exec();
    // ASSERT_TRUE inside a void helper returns only from the helper, not from the calling test.
    ASSERT_TRUE(worker->wait(10000));
}

// The timeouts are QVariants so that cases can pass doubles and strings as well as integers.
QVariantMap settings(bool crossIp, bool duplicates, const QVariant &timeout, const QVariant &absolute)
{
    return {{"allowCrossIpSessions", crossIp},
            {"allowDuplicateSession", duplicates},
            {"sessionTimeout", timeout},
            {"absoluteSessionTimeout", absolute}};
}

class SessionHandlerTest : public ::testing::Test
{
protected:
    struct Added
    {
        bool ret = false;
        QString token;
        QString error;
    };

    Added add(const QString &user, const QString &sessionId, const QString &address = "10.0.0.5")
    {
        Added added;
        handler.addSession(user, sessionId, address, added.token, added.error, &added.ret);
        // Only accepted adds record their token, so a refused add for a taken id cannot overwrite
        // the first session's token.
        if (added.ret)
            tokens.insert(sessionId, added.token);
        return added;
    }
    // The id of the session's user, 0 when refused.
    quint64 lookup(const QString &sessionId, const QString &address = "10.0.0.5")
    {
        // A session with no recorded token is looked up with an empty string, which is refused.
        return lookupWithToken(sessionId, address, tokens.value(sessionId));
    }
    quint64 lookupWithToken(const QString &sessionId, const QString &address, const QString &token)
    {
        User user;
        // The handler sets the id to 0 on refusal; 99 would show that the user was left untouched.
        user.id = 99;
        handler.getUserForSession(sessionId, address, token, &user);
        return user.id;
    }
    bool exists(const QString &sessionId)
    {
        QString token;
        handler.getTokenForSession(sessionId, token);
        // An unknown or expired session leaves the token empty, which is how presence is judged.
        return !token.isEmpty();
    }
    QStringList open(const QStringList &ids)
    {
        QStringList present;
        for (const QString &id : ids)
            if (exists(id))
                present << id;
        return present;
    }
    // The document goes straight to the handler on its own thread, with no ConfigDb in between.
    void apply(const QVariantMap &document) { handler.configurationChanged(kPath, document); }
    void removeAll()
    {
        bool success = false;
        // The list names the sessions to keep, as RemovingSessions shows, so an empty list removes
        // every session.
        handler.removeAllSessions({}, success);
        ASSERT_TRUE(success);
    }

    test::LogCapture log;
    // Tests move time by assigning to or adding to this counter, and the handler's clock reads it.
    std::atomic<qint64> now{kStart};
    TableUserFeature users;
    // The handler is declared after users and now because it is built with both, and it is
    // destroyed before them.
    SessionHandler handler{&users, [this] { return now.load(); }};
    QMap<QString, QString> tokens;
};

TEST_F(SessionHandlerTest, AddSessionRefusesATakenIdAndAnUnknownUser)
{
    const Added first = add("alice", "s1");
    ASSERT_TRUE(first.ret);
    EXPECT_TRUE(first.error.isEmpty());
    // Time moves between the two adds so that a refused add which wrongly touched the session
    // would show.
    now += 1000;

    const Added taken = add("bob", "s1", "10.0.0.9");
    EXPECT_FALSE(taken.ret);
    EXPECT_EQ(taken.error, "session_id");
    QString token;
    handler.getTokenForSession("s1", token);
    EXPECT_EQ(token, first.token);

    const Added unknown = add("mallory", "s2");
    EXPECT_FALSE(unknown.ret);
    EXPECT_EQ(unknown.error, "invalid_user");
    EXPECT_FALSE(exists("s2"));

    // The refused add neither refreshed nor replaced the session: it is
    // still alice's, opened from its first address at its first time.
    now = kStart + 300000;
    EXPECT_EQ(lookup("s1"), 1u);
    now += 300001;
    EXPECT_EQ(lookup("s1"), 0u);
}

TEST_F(SessionHandlerTest, ASecondSessionOfAUserReplacesOnlyTheFirstUnlessDuplicatesAreAllowed)
{
    struct Case
    {
        bool duplicates;
        QStringList left;
    };
    const Case cases[] = {
        {false, {"b", "c", "d", "x"}},
        {true, {"a", "b", "c", "d", "x"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.duplicates ? "duplicates allowed" : "duplicates refused");
        // The fixture is shared by every case in the loop, so each case starts from no sessions.
        removeAll();
        // Several sessions of alice, opened while duplicates were allowed.
        apply(settings(true, true, 300000, 0));
        ASSERT_TRUE(add("alice", "c").ret);
        ASSERT_TRUE(add("alice", "a").ret);
        ASSERT_TRUE(add("bob", "x").ret);
        ASSERT_TRUE(add("alice", "b").ret);

        apply(settings(true, c.duplicates, 300000, 0));
        ASSERT_TRUE(add("alice", "d").ret);
        // With duplicates refused only "a" goes, the lowest id, not "c", which was opened first.
        // open() keeps the order asked, so the expected lists follow that order.
        EXPECT_EQ(open({"a", "b", "c", "d", "x"}), c.left);
    }
}

TEST_F(SessionHandlerTest, AnotherAddressIsRefusedUnlessAllowedOrBothAreLoopback)
{
    struct Case
    {
        bool crossIp;
        const char *openedFrom;
        const char *askedFrom;
        bool accepted;
    };
    // The two loopback forms count as the same address in either direction, but loopback and a
    // non-loopback address never match.
    const Case cases[] = {
        {false, "127.0.0.1", "::1", true},
        {false, "::1", "127.0.0.1", true},
        {false, "10.0.0.5", "10.0.0.5", true},
        {false, "10.0.0.5", "10.0.0.6", false},
        {false, "127.0.0.1", "10.0.0.5", false},
        {true, "10.0.0.5", "10.0.0.6", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.openedFrom) + " asked from " + c.askedFrom);
        apply(settings(c.crossIp, false, 300000, 0));
        now = kStart;
        ASSERT_TRUE(add("alice", "s", c.openedFrom).ret);
        // Worked through: an accepted look-up at +200000 moves the last access there, so at
        // +300001 the session has been idle for 100001 ms and passes. After a refusal it has been
        // idle since kStart, 300001 ms, past the 300000 limit, so even the opening address is
        // refused.
        now += 200000;
        EXPECT_EQ(lookup("s", c.askedFrom), c.accepted ? 1u : 0u);
        // Only an accepted look-up moves the last access.
        now += 100001;
        EXPECT_EQ(lookup("s", c.openedFrom), c.accepted ? 1u : 0u);
        removeAll();
    }
}

TEST_F(SessionHandlerTest, OnlyTheExactTokenPasses)
{
    struct Case
    {
        const char *name;
        std::function<QString(const QString &)> given;
        bool accepted;
    };
    const Case cases[] = {
        {"right", [](const QString &t) { return t; }, true},
        {"wrong", [](const QString &t) { return QString(t).replace(3, 1, t.at(3) == 'A' ? "B" : "A"); }, false},
        {"empty", [](const QString &) { return QString(); }, false},
        {"one character short", [](const QString &t) { return t.left(t.size() - 1); }, false},
        {"one character long", [](const QString &t) { return t + "A"; }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Time is not reset between cases; each case opens a new session at whatever time the
        // previous one left.
        ASSERT_TRUE(add("alice", "s").ret);
        const QString token = tokens.value("s");
        // An accepted token moves the last access to +200000, leaving 100001 ms idle at clean-up;
        // a refused one leaves 300001 ms idle, and clean-up removes the session.
        now += 200000;
        EXPECT_EQ(lookupWithToken("s", "10.0.0.5", c.given(token)), c.accepted ? 1u : 0u);
        // A refused look-up keeps the last access: 300001 ms idle by now.
        now += 100001;
        handler.cleanupSessions();
        EXPECT_EQ(exists("s"), c.accepted);
        removeAll();
    }
}

TEST_F(SessionHandlerTest, SessionsExpireOneMillisecondPastEitherLimit)
{
    struct Case
    {
        const char *name;
        qint64 idle;
        qint64 absolute;
        qint64 idleFor;      // one last look-up this long after opening
        qint64 checkedAfter; // then checked this long after that look-up
        bool alive;
    };
    // A timeout of 0 turns that limit off; each limit still passes at exactly its value and fails
    // 1 ms past it. In "age past the limit though busy" the look-up at 30000 keeps the idle time
    // at 30001, yet the age of 60001 ends the session.
    const Case cases[] = {
        {"idle at the limit", 300000, 0, 0, 300000, true},
        {"idle past the limit", 300000, 0, 0, 300001, false},
        {"age at the limit", 300000, 60000, 30000, 30000, true},
        {"age past the limit though busy", 300000, 60000, 30000, 30001, false},
        {"age only, past it", 0, 60000, 0, 60001, false},
        {"neither", 0, 0, 0, qint64(10) * 365 * 24 * 3600 * 1000, true},
    };
    // Both paths, a look-up and a clean-up, must reach the same verdict on every case.
    for (const bool byLookup : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (byLookup ? " (look-up)" : " (clean-up)"));
            now = kStart;
            apply(settings(true, true, c.idle, c.absolute));
            ASSERT_TRUE(add("alice", "s").ret);
            now += c.idleFor;
            // With idleFor 0 no extra look-up is made, so the check is measured from the opening
            // itself.
            if (c.idleFor != 0) {
                ASSERT_EQ(lookup("s"), 1u);
            }
            now += c.checkedAfter;
            if (byLookup) {
                EXPECT_EQ(lookup("s"), c.alive ? 1u : 0u);
            } else {
                handler.cleanupSessions();
                EXPECT_EQ(exists("s"), c.alive);
            }
            removeAll();
        }
    }
}

// The index must remove exactly what a walk of all sessions would.
TEST_F(SessionHandlerTest, CleanUpRemovesExactlyTheSessionsPastALimit)
{
    struct Times
    {
        qint64 lastAccess;
        qint64 absoluteStart;
    };
    const std::pair<qint64, qint64> limits[] = {{300000, 0}, {0, 60000}, {300000, 60000}, {40000, 90000}};
    // A fixed seed makes every run take the same steps.
    std::mt19937 random(7);
    for (const auto &[idle, absolute] : limits) {
        SCOPED_TRACE(QString("%1/%2").arg(idle).arg(absolute).toStdString());
        removeAll();
        tokens.clear();
        now = kStart;
        apply(settings(true, true, idle, absolute));

        QMap<QString, Times> expected;
        for (int step = 0; step < 400; ++step) {
            // Each step moves time by 0 to 1999 ms, and with 150 possible ids, ids repeat, so the
            // steps mix opening, resetting and cleaning up the same sessions.
            now += qint64(random() % 2000);
            const QString id = QString("s%1").arg(random() % 150);
            if (!expected.contains(id)) {
                ASSERT_TRUE(add("alice", id).ret);
                expected.insert(id, {now, now});
            } else if (random() % 3 == 0) {
                handler.resetAbsoluteTimeout(id);
                expected[id].absoluteStart = now;
            } else {
                handler.cleanupSessions();
                for (auto it = expected.begin(); it != expected.end();) {
                    // The model uses the same rule as the handler: a limit of 0 is off, and only a
                    // strictly greater span expires.
                    const bool idleOut = idle != 0 && now - it->lastAccess > idle;
                    const bool ageOut = absolute != 0 && now - it->absoluteStart > absolute;
                    it = idleOut || ageOut ? expected.erase(it) : std::next(it);
                }
                // An accepted look-up moves the handler's last access, so the model does the same;
                // a refused one changes neither.
                if (lookup(id) != 0)
                    expected[id].lastAccess = now;
                // QMap keys come sorted and open() keeps the order asked, so the two lists compare
                // directly.
                ASSERT_EQ(open(expected.keys()), expected.keys());
            }
        }
        // A final 50000 ms jump ends most sessions; all 150 possible ids are checked, so a session
        // left behind that the model had dropped would show.
        now += 50000;
        handler.cleanupSessions();
        QStringList left;
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            const bool idleOut = idle != 0 && now - it->lastAccess > idle;
            const bool ageOut = absolute != 0 && now - it->absoluteStart > absolute;
            if (!idleOut && !ageOut)
                left << it.key();
        }
        QStringList all;
        for (int i = 0; i < 150; ++i)
            all << QString("s%1").arg(i);
        std::sort(all.begin(), all.end());
        EXPECT_EQ(open(all), left);
    }
}

TEST_F(SessionHandlerTest, CleanUpIntervalFollowsBothTimeouts)
{
    struct Case
    {
        QVariant idle;
        QVariant absolute;
        int interval;
    };
    // When the idle timeout is set, the interval is the smaller of it and any nonzero absolute
    // timeout; with idle 0 it is 30000, whatever the absolute one is. 3e9 is held at int's
    // maximum, and the string "120000" counts as that number while "" counts as 0.
    const Case cases[] = {
        {300000, 0, 300000},
        {300000, 60000, 60000},
        {0, 60000, 30000},
        {0, 0, 30000},
        {60000, 300000, 60000},
        {3e9, 0, std::numeric_limits<int>::max()},
        {"120000", "", 120000},
    };
    // Before any document arrives, the interval is 300000.
    EXPECT_EQ(handler.cleanupInterval(), 300000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.idle.toString().toStdString() + "/" + c.absolute.toString().toStdString());
        apply(settings(true, false, c.idle, c.absolute));
        EXPECT_EQ(handler.cleanupInterval(), c.interval);
    }
}

TEST_F(SessionHandlerTest, ALongTimeoutIsNotCutToANegativeOne)
{
    // 3e9 ms does not fit in an int. The session still survives 2.9e9 idle ms, and the look-up
    // then moves its last access, so only a further 3e9+1 ms ends it.
    apply(settings(true, false, 3e9, 0));
    ASSERT_TRUE(add("alice", "s").ret);
    now += qint64(2.9e9);
    handler.cleanupSessions();
    EXPECT_EQ(lookup("s"), 1u);
    now += qint64(3e9) + 1;
    EXPECT_EQ(lookup("s"), 0u);
}

TEST_F(SessionHandlerTest, ADocumentWithoutAnySettingChangesNothing)
{
    apply(settings(false, false, 60000, 0));
    ASSERT_TRUE(add("alice", "s").ret);
    // Neither an empty document nor one holding only an unrelated key changes the interval, the
    // cross-address refusal or the idle limit.
    for (const QVariantMap &document : {QVariantMap{}, QVariantMap{{"unrelated", 5}}}) {
        now += 1000;
        apply(document);
        EXPECT_EQ(handler.cleanupInterval(), 60000);
        EXPECT_EQ(lookup("s", "10.0.0.6"), 0u) << "cross-address sessions must stay refused";
    }
    // Refused look-ups do not move the last access, so by now the session has been idle since its
    // add for 62001 ms.
    now += 60001;
    EXPECT_EQ(lookup("s"), 0u) << "the idle expiry must stay on";
}

TEST_F(SessionHandlerTest, AStoredDocumentRestartsEveryAbsoluteLifetime)
{
    const QVariantMap document = settings(true, true, 300000, 60000);
    apply(document);
    ASSERT_TRUE(add("alice", "a").ret);
    now += 10000;
    ASSERT_TRUE(add("bob", "b").ret);
    now += 40000;
    // Worked through: a opened at 0 and b at 10000; the restart at 50000 puts both at 60000 ms of
    // age by clean-up, exactly the limit, where without it a would be 110000 ms old.
    apply(document);   // unchanged, still a restart
    now += 60000;      // 110000 and 100000 ms after opening
    handler.cleanupSessions();
    EXPECT_EQ(open({"a", "b"}), (QStringList{"a", "b"}));

    // From another thread: the same, carried to the owner thread.
    onWorker([&] { handler.configurationChanged(kPath, settings(true, true, 300000, 90000)); });
    // Applying the document from the worker also restarts both lifetimes at 110000, and 90000
    // becomes the interval as the smaller timeout.
    EXPECT_EQ(handler.cleanupInterval(), 90000);
    now += 90000;
    handler.cleanupSessions();
    EXPECT_EQ(open({"a", "b"}), (QStringList{"a", "b"}));
    now += 1;
    handler.cleanupSessions();
    EXPECT_EQ(open({"a", "b"}), QStringList());
}

TEST_F(SessionHandlerTest, ResetAbsoluteTimeoutRestartsOneSession)
{
    apply(settings(true, true, 0, 60000));
    ASSERT_TRUE(add("alice", "a").ret);
    ASSERT_TRUE(add("bob", "b").ret);
    now += 50000;
    // Restarting an unknown id changes nothing. By the clean-up, b is 60001 ms old while a is
    // 10001 ms past its restart.
    handler.resetAbsoluteTimeout("a");
    handler.resetAbsoluteTimeout("unknown");
    now += 10001;
    handler.cleanupSessions();
    EXPECT_EQ(open({"a", "b", "unknown"}), QStringList{"a"});
}

TEST_F(SessionHandlerTest, RemovingSessions)
{
    // c is bob's; a, b and d are alice's.
    for (const char *id : {"a", "b", "c", "d"})
        ASSERT_TRUE(add(QString(id) == "c" ? "bob" : "alice", id).ret);
    // Duplicates are refused by default: alice keeps only "d".
    EXPECT_EQ(open({"a", "b", "c", "d"}), (QStringList{"c", "d"}));
    apply(settings(true, true, 300000, 0));
    // Duplicates are now allowed, so alice's new "a" sits beside "d".
    ASSERT_TRUE(add("alice", "a").ret);
    ASSERT_TRUE(add("carol", "e").ret);

    QString error;
    bool ret = false;
    User alice;
    alice.id = 1;
    // Only the id is set on this user, and it is enough to remove every session of alice's while
    // bob's and carol's stay.
    handler.removeAllSessionsByUser(alice, error, &ret);
    EXPECT_TRUE(ret);
    EXPECT_EQ(open({"a", "b", "c", "d", "e"}), (QStringList{"c", "e"}));

    handler.removeSession("c", error, &ret);
    EXPECT_TRUE(ret);
    error.clear();
    // A second removal of the same id fails with "session_id".
    handler.removeSession("c", error, &ret);
    EXPECT_FALSE(ret);
    EXPECT_EQ(error, "session_id");

    ASSERT_TRUE(add("alice", "f").ret);
    ASSERT_TRUE(add("bob", "g").ret);
    bool success = false;
    // "f" is kept and "unknown" is ignored, and every other session goes.
    handler.removeAllSessions({"f", "unknown"}, success);
    EXPECT_TRUE(success);
    EXPECT_EQ(open({"e", "f", "g"}), QStringList{"f"});
    success = false;
    handler.removeAllSessions({}, success);
    EXPECT_TRUE(success);
    EXPECT_EQ(open({"e", "f", "g"}), QStringList());
}

TEST_F(SessionHandlerTest, TokensAreBase64OfAnMd5HexDigestAndNeverRepeat)
{
    // One millisecond, one user: only the random part differs.
    QSet<QString> seen;
    const QRegularExpression hex("^[0-9a-f]{32}$");
    for (int i = 0; i < 50; ++i) {
        const Added added = add("alice", QString("s%1").arg(i));
        ASSERT_TRUE(added.ret);
        // 32 hex characters are 32 bytes, which base64 encodes as 11 groups of 4, 44 characters,
        // with one '=' of padding.
        EXPECT_EQ(added.token.size(), 44);
        EXPECT_TRUE(added.token.endsWith('='));
        const QString digest = QString::fromLatin1(QByteArray::fromBase64(added.token.toLatin1()));
        EXPECT_TRUE(hex.match(digest).hasMatch()) << digest.toStdString();
        EXPECT_FALSE(seen.contains(added.token));
        seen.insert(added.token);
    }
}

TEST_F(SessionHandlerTest, WorkerThreadsReachTheSessionsThroughTheOwnerThread)
{
    Added added;
    Added taken;
    quint64 userId = 0;
    quint64 refused = 99;
    QString token;
    QString error;
    bool removed = false;
    bool cleared = false;
    onWorker([&] {
        handler.addSession("bob", "w", "::1", added.token, added.error, &added.ret);
        handler.addSession("alice", "w", "::1", taken.token, taken.error, &taken.ret);
        handler.getTokenForSession("w", token);
        User user;
        handler.getUserForSession("w", "127.0.0.1", token, &user);
        userId = user.id;
        handler.resetAbsoluteTimeout("w");
        handler.cleanupSessions();
        handler.removeSession("w", error, &removed);
        User none;
        none.id = 99;
        handler.getUserForSession("w", "127.0.0.1", token, &none);
        refused = none.id;
        handler.removeAllSessions({}, cleared);
        // This call returns without waiting; the new interval is applied later on the owner
        // thread, so the test polls for it up to 100 times with 50 ms each.
        handler.setSessionCleanupTimeout(1234);
    });
    EXPECT_TRUE(added.ret);
    EXPECT_FALSE(taken.ret);
    EXPECT_EQ(taken.error, "session_id");
    EXPECT_EQ(token, added.token);
    EXPECT_EQ(userId, 2u);
    EXPECT_TRUE(removed);
    EXPECT_EQ(refused, 0u);
    EXPECT_TRUE(cleared);

    // The interval change is delivered later, without waiting.
    for (int i = 0; i < 100 && handler.cleanupInterval() != 1234; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(handler.cleanupInterval(), 1234);
}

TEST_F(SessionHandlerTest, TheTimerRemovesExpiredSessions)
{
    apply(settings(true, false, 300000, 0));
    ASSERT_TRUE(add("alice", "s").ret);
    now += 300001;
    // The timer fires every 20 ms and the session is already past its idle limit, so the timer's
    // own clean-up must remove it within the 5 s cap.
    handler.setSessionCleanupTimeout(20);
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (!exists("s"))
            loop.quit();
    });
    poll.start(10);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_FALSE(exists("s"));
}

TEST_F(SessionHandlerTest, WritesNoLogLines)
{
    apply(settings(false, false, 300000, 0));
    ASSERT_TRUE(add("alice", "s").ret);
    EXPECT_FALSE(add("mallory", "t").ret);
    EXPECT_EQ(lookup("s"), 1u);
    EXPECT_EQ(lookupWithToken("s", "10.0.0.5", "wrong"), 0u);
    now += 300001;
    handler.cleanupSessions();
    // Refused adds, wrong tokens and expiry leave nothing in the captured log.
    EXPECT_TRUE(log.entries().isEmpty()) << log.joined().toStdString();
}

// Shutdown order or a failed start can leave the handler's thread stopped
// while others still call it: each call answers a refusal at once, even to
// a caller that handed in answers that would pass, and changes nothing.
TEST(SessionHandlerStoppedOwner, CallsFromAnotherThreadAnswerARefusalAtOnce)
{
    TableUserFeature users;
    test::OwnerThread owner;
    std::unique_ptr<SessionHandler> handler;
    // The handler is built on the owner thread, so its calls from this thread are carried there.
    owner.run([&] { handler = std::make_unique<SessionHandler>(&users, [] { return kStart; }); });
    QString token;
    QString error;
    bool added = false;
    handler->addSession("alice", "s", "::1", token, error, &added);
    ASSERT_TRUE(added);
    owner.stop();

    User user;
    user.id = 99;
    // Every output starts at a value a refusal must overwrite: a stale token, true flags and id
    // 99.
    QString storedToken = QStringLiteral("stale");
    QString newToken;
    bool bobAdded = true;
    bool removed = true;
    bool removedByUser = true;
    bool cleared = true;
    ASSERT_TRUE(test::answersAtOnce(owner.thread(), [&] {
        handler->getUserForSession("s", "::1", token, &user);
        handler->getTokenForSession("s", storedToken);
        handler->addSession("bob", "t", "::1", newToken, error, &bobAdded);
        handler->removeSession("s", error, &removed);
        User alice;
        alice.id = 1;
        handler->removeAllSessionsByUser(alice, error, &removedByUser);
        handler->removeAllSessions({}, cleared);
        handler->resetAbsoluteTimeout("s");
        handler->cleanupSessions();
        handler->configurationChanged(kPath, settings(true, true, 60000, 0));
    })) << "a call waited for the stopped owner thread";
    EXPECT_EQ(user.id, 0u);
    EXPECT_TRUE(storedToken.isEmpty());
    EXPECT_FALSE(bobAdded);
    EXPECT_TRUE(newToken.isEmpty());
    EXPECT_FALSE(removed);
    EXPECT_FALSE(removedByUser);
    EXPECT_FALSE(cleared);

    // After the restart the session opened before the stop is still there, so the refused calls
    // changed nothing.
    owner.start();
    User found;
    handler->getUserForSession("s", "::1", token, &found);
    EXPECT_EQ(found.id, 1u);
    int interval = 0;
    owner.run([&] {
        interval = handler->cleanupInterval();
        // The handler is destroyed on its owner thread, and the interval shows that the document
        // sent while stopped was not applied.
        handler.reset();
    });
    EXPECT_EQ(interval, SessionHandler::kInitialCleanupIntervalMs);
}

TEST(SessionHandlerWithoutUsers, NoUserFeatureFindsNoUser)
{
    // With no user feature, no name resolves to a user, so every add answers "invalid_user".
    SessionHandler handler(nullptr);
    QString token;
    QString error;
    bool ret = true;
    handler.addSession("alice", "s", "::1", token, error, &ret);
    EXPECT_FALSE(ret);
    EXPECT_EQ(error, "invalid_user");
    EXPECT_EQ(handler.watchedPaths(), QStringList{kPath});
}

} // namespace
