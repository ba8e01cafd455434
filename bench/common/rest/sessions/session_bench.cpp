// getUserForSession called from another thread than the handler's owner,
// with 1 and with 100,000 open sessions and the user read from memory,
// against a blocking queued call of a slot doing one QHash look-up on the
// same thread pair (goal: at most 1.5x). The 100,000-session figure is also
// held against the 1-session one (goal: at most 1.2x): a look-up must not
// grow with the number of sessions.
#include "common/rest/sessions/sessionhandler.h"
#include "common/rest/users/userfeature.h"
#include "platform/system/cryptoatexit.h"
#include "support/paired_timing.h"
#include "support/smoke.h"

#include <QHash>
#include <QThread>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using vrk::rest::SessionHandler;
using vrk::rest::User;

// Users the memory feature holds, ids 1 to kUsers; sessions are spread over them by i % kUsers +
// 1, so session 1500 belongs to user 501.
constexpr int kUsers = 1000;
const int kCallsPerSample = vrk::bench::rounds(500, 50);
const int kManySessions = vrk::bench::rounds(100000, 10000);

// Serves users from two hashes filled once in the constructor, so the look-up under test reads no
// database; the base is built with a null argument.
class MemoryUserFeature : public vrk::rest::UserFeature
{
public:
    MemoryUserFeature() : UserFeature(nullptr)
    {
        // The key in m_ids is the bare "user%1", the same form addSession is given below, while
        // the stored name carries a "LOCAL/" prefix.
        for (int i = 1; i <= kUsers; ++i) {
            User user;
            user.id = quint64(i);
            user.name = QStringLiteral("LOCAL/user%1").arg(i);
            user.displayName = QStringLiteral("User %1").arg(i);
            user.roles = QStringList{"1"};
            user.data = QVariantMap{{"email", QStringLiteral("user%1@example.com").arg(i)}};
            m_users.insert(user.id, user);
            m_ids.insert(QStringLiteral("user%1").arg(i), user.id);
        }
    }
    // An unknown name gives 0 and an unknown id a default-constructed User, as QHash::value does
    // for a missing key.
    quint64 getUsersByName(const QString &name) override { return m_ids.value(name); }
    User getUserById(quint64 id) override { return m_users.value(id); }

private:
    QHash<QString, quint64> m_ids;
    QHash<quint64, User> m_users;
};

// The reference: one hash look-up behind a blocking queued signal.
class HashLookup : public QObject
{
    Q_OBJECT

public:
    // The table maps the same session ids to the same user ids as the handler, so both sides
    // answer the same question.
    explicit HashLookup(QHash<QString, quint64> table) : m_table(std::move(table))
    {
        // Each emit waits until the slot has run on this object's thread; emitted from that same
        // thread it would deadlock, so the object is built on the owner thread and emitted from
        // the benchmark thread.
        connect(this, &HashLookup::lookup_signal, this, &HashLookup::lookup_slot, Qt::BlockingQueuedConnection);
    }

signals:
    void lookup_signal(const QString &key, quint64 *value);

public slots:
    // The caller's variable can be written through the pointer because the emitter stays blocked
    // until this returns.
    void lookup_slot(const QString &key, quint64 *value) { *value = m_table.value(key); }

private:
    QHash<QString, quint64> m_table;
};

// Two 64-bit draws, each zero-padded to 16 hex digits, give a 32-character id; with the fixed seed
// used below the ids repeat from run to run.
QString randomId(std::mt19937_64 &random)
{
    return QStringLiteral("%1%2").arg(random(), 16, 16, QLatin1Char('0')).arg(random(), 16, 16, QLatin1Char('0'));
}

vrk::bench::Pairs pairs;
// Milliseconds per sample of our side, keyed by session count; heading takes the median of each
// list.
std::map<int, std::vector<double>> oursBySessions;
// Set when a session resolved to no user or a different one; main then returns 1 whatever the
// benchmark run returned.
bool failed = false;

void lookup(benchmark::State &state)
{
    const int sessionCount = int(state.range(0));
    MemoryUserFeature users;
    QThread owner;
    owner.start();
    // Has no parent so it can be moved; invokeMethod with it as context runs the lambda on the
    // owner thread.
    auto *anchor = new QObject;
    anchor->moveToThread(&owner);

    SessionHandler *handler = nullptr;
    HashLookup *reference = nullptr;
    QString target;
    QString token;
    // Built on the owner thread, which makes it the handler's owner.
    QMetaObject::invokeMethod(
        anchor,
        [&] {
            handler = new SessionHandler(&users);
            handler->configurationChanged(QStringLiteral("/admin/config/session"),
                                          {{"allowCrossIpSessions", false},
                                           {"allowDuplicateSession", true},
                                           {"sessionTimeout", 300000},
                                           {"absoluteSessionTimeout", 0}});
            // One fixed seed for both the handler and the reference table, so every run looks up
            // the same ids.
            std::mt19937_64 random(11);
            QHash<QString, quint64> table;
            for (int i = 0; i < sessionCount; ++i) {
                const QString id = randomId(random);
                QString sessionToken;
                QString error;
                bool added = false;
                handler->addSession(QStringLiteral("user%1").arg(i % kUsers + 1), id, "10.0.0.5", sessionToken, error,
                                    &added);
                table.insert(id, quint64(i % kUsers + 1));
                // The middle session is the target: with 1 session it is index 0; with 100,000 it
                // is index 50,000, owned by user 1.
                if (i == sessionCount / 2) {
                    target = id;
                    token = sessionToken;
                }
            }
            reference = new HashLookup(table);
        },
        Qt::BlockingQueuedConnection);

    std::vector<double> &ours = oursBySessions[sessionCount];
    quint64 seen = 0;
    quint64 expected = 0;
    // Only our lambda times itself and records into ours; the reference lambda carries no timing
    // code of its own.
    pairs.compare(
        state, QStringLiteral("getUserForSession, %1 sessions / blocking queued QHash look-up").arg(sessionCount)
                   .toStdString(),
        1.5,
        [&] {
            const double ms = vrk::bench::milliseconds([&] {
                for (int i = 0; i < kCallsPerSample; ++i) {
                    User user;
                    handler->getUserForSession(target, "10.0.0.5", token, &user);
                    seen = user.id;
                }
            });
            ours.push_back(ms);
        },
        [&] {
            for (int i = 0; i < kCallsPerSample; ++i)
                emit reference->lookup_signal(target, &expected);
        });

    // 0 means no user came back; a different value means the session resolved to someone other
    // than the table says.
    if (seen == 0 || seen != expected) {
        failed = true;
        state.SkipWithError("the session did not resolve to its user");
    }
    // Handler and reference are deleted on the thread that created them, before that thread is
    // stopped.
    QMetaObject::invokeMethod(
        anchor,
        [&] {
            delete handler;
            delete reference;
            anchor->deleteLater();
        },
        Qt::BlockingQueuedConnection);
    owner.quit();
    owner.wait();
}

BENCHMARK(lookup)
    ->Arg(1)
    ->Arg(kManySessions)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(vrk::bench::rounds(40, 3));

std::string heading()
{
    const double one = vrk::bench::median(oursBySessions[1]);
    const double many = vrk::bench::median(oursBySessions[kManySessions]);
    // QString::arg fills the lowest marker first, so the five arguments go to %1 to %5 in order;
    // medians of 12 ms and 10 ms over 500 calls give 24.0 us / 20.0 us = 1.20x.
    return QStringLiteral("getUserForSession, %5 / 1 sessions: %1 us / %2 us per call = %3x  (goal <= 1.20x)\n"
                          "%4 calls per sample from one worker thread, users read from memory")
        .arg(many * 1000 / kCallsPerSample, 0, 'f', 1)
        .arg(one * 1000 / kCallsPerSample, 0, 'f', 1)
        .arg(one > 0 ? many / one : 0.0, 0, 'f', 2)
        .arg(kCallsPerSample)
        .arg(kManySessions)
        .toStdString();
}

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    const int exitCode = vrk::bench::pairedMain(argc, argv, pairs, heading);
    return failed ? 1 : exitCode;
}

#include "session_bench.moc"
