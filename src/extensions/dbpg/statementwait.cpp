#include "statementwait.h"

#include "platform/postgres/statementcancel.h"
#include "platform/system/socketinput.h"
#include "platform/system/stoprequest.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QStringList>

#include <limits>

namespace dbpg {

namespace {

using vrk::platform::StopRequest;
using vrk::platform::WakeupEvent;

// How often a start-up statement that waits is looked at from the watching
// connection: its lock_timeout may be short, and what it waited for must
// have been seen before that runs out.
constexpr int kLookEveryMs = 100;
// A look that takes longer is given up; the statement's own wait goes on.
constexpr int kLookLimitMs = 2000;
// Without a watch or a limit there is nothing to do between reads but to
// hear the stop, which wakes the wait itself.
constexpr int kQuietSliceMs = 60000;

enum class Waited {
    Ready,
    Stopped,
    Overdue,
    Lost,
};

// Reads until the connection holds its next result whole.
Waited waitNotBusy(PGconn *connection, StopRequest *stop, const QDeadlineTimer &deadline, int sliceMs,
                   const std::function<void()> &whileWaiting)
{
    const int socket = PQsocket(connection);
    while (PQisBusy(connection)) {
        if (deadline.hasExpired())
            return Waited::Overdue;
        const qint64 left = deadline.remainingTime();
        const int slice = left < 0 ? sliceMs : int(qMin<qint64>(left, sliceMs));
        bool input = false;
        if (stop) {
            const WakeupEvent::Result waited = stop->wait(socket, WakeupEvent::Direction::Read, slice);
            if (waited == WakeupEvent::Result::Woken)
                return Waited::Stopped;
            input = waited == WakeupEvent::Result::Ready;
        } else {
            input = vrk::platform::waitForInput(socket, slice);
        }
        if (!input) {
            if (whileWaiting)
                whileWaiting();
            continue;
        }
        if (!PQconsumeInput(connection))
            return Waited::Lost;
    }
    return Waited::Ready;
}

bool failed(const PGresult *result)
{
    const ExecStatusType status = PQresultStatus(result);
    return status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY;
}

// The second connection that looks at what a start-up statement waits for,
// opened at its first look and closed with the wait.
class LockLook
{
public:
    LockLook(const WaitRules &rules, int waiterPid) : m_rules(rules), m_waiterPid(QByteArray::number(waiterPid)) {}
    ~LockLook()
    {
        if (m_watch)
            PQfinish(m_watch);
    }
    LockLook(const LockLook &) = delete;
    LockLook &operator=(const LockLook &) = delete;

    void look(int waitedMs)
    {
        if (!m_rules.watchFrom || !open())
            return;
        const QByteArray sql = vrk::platform::lockHolderQuery().toUtf8();
        const char *values[] = {m_waiterPid.constData()};
        if (!PQsendQueryParams(m_watch, sql.constData(), 1, nullptr, values, nullptr, nullptr, 0)) {
            close();
            return;
        }
        if (waitNotBusy(m_watch, m_rules.stop, QDeadlineTimer(kLookLimitMs), kLookLimitMs, {}) != Waited::Ready) {
            // Cut short, it may still be running: a new connection next time.
            close();
            return;
        }
        QStringList row;
        while (PGresult *result = PQgetResult(m_watch)) {
            if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0) {
                for (int column = 0; column < PQnfields(result); ++column)
                    row << (PQgetisnull(result, 0, column) ? QString() : QString::fromUtf8(PQgetvalue(result, 0, column)));
            }
            PQclear(result);
            if (PQisBusy(m_watch)
                && waitNotBusy(m_watch, m_rules.stop, QDeadlineTimer(kLookLimitMs), kLookLimitMs, {})
                       != Waited::Ready) {
                close();
                return;
            }
        }
        const vrk::platform::LockHolder seen = vrk::platform::lockHolderFromRow(row);
        // What was seen last stays named once the wait has ended.
        if (seen.seen())
            m_holder = seen;
        if (!m_reported && m_rules.report && m_holder.seen() && waitedMs >= m_rules.reportAfterMs) {
            m_reported = true;
            m_rules.report(m_holder, waitedMs);
        }
    }

    const vrk::platform::LockHolder &holder() const { return m_holder; }

private:
    bool open()
    {
        if (m_watch)
            return true;
        // A server that let this one in once and then no more is asked
        // again at the next look; one that never did is left alone.
        if (m_refused)
            return false;
        std::string error;
        m_watch = m_rules.watchFrom->open("dbpg-lockwatch", m_rules.stop, &error);
        m_refused = m_watch == nullptr;
        return m_watch != nullptr;
    }
    void close()
    {
        PQfinish(m_watch);
        m_watch = nullptr;
    }

    const WaitRules &m_rules;
    const QByteArray m_waiterPid;
    PGconn *m_watch = nullptr;
    bool m_refused = false;
    bool m_reported = false;
    vrk::platform::LockHolder m_holder;
};

} // namespace

Answer awaitAnswer(PGconn *&connection, const WaitRules &rules)
{
    Answer answer;
    QElapsedTimer waited;
    waited.start();
    const QDeadlineTimer deadline =
        rules.limitMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(rules.limitMs);
    LockLook look(rules, PQbackendPID(connection));
    const std::function<void()> whileWaiting = [&] { look.look(int(qMin<qint64>(waited.elapsed(), std::numeric_limits<int>::max()))); };
    const int slice = rules.watchFrom ? kLookEveryMs : kQuietSliceMs;
    // Once cancelled, the wait is for the server's word alone: the stop has
    // been heard, and nothing more is looked at.
    QDeadlineTimer outcomeDeadline;
    for (;;) {
        const bool cancelled = answer.cancelledBy != Answer::End::Answered;
        const Waited end = cancelled
            ? waitNotBusy(connection, nullptr, outcomeDeadline, kQuietSliceMs, {})
            : waitNotBusy(connection, rules.stop, deadline, slice, rules.watchFrom ? whileWaiting : nullptr);
        if (end == Waited::Lost) {
            answer.end = Answer::End::Lost;
            answer.error = QString::fromUtf8(PQerrorMessage(connection)).trimmed();
            break;
        }
        if (end != Waited::Ready) {
            if (!cancelled) {
                answer.cancelledBy = end == Waited::Stopped ? Answer::End::Stopped : Answer::End::Overdue;
                vrk::platform::cancelStatement(connection);
                if (rules.outcomeWaitMs > 0) {
                    outcomeDeadline = QDeadlineTimer(rules.outcomeWaitMs);
                    continue;
                }
            }
            answer.end = answer.cancelledBy;
            PQfinish(connection);
            connection = nullptr;
            break;
        }
        PGresult *result = PQgetResult(connection);
        if (!result) {
            answer.end = Answer::End::Answered;
            break;
        }
        if (!answer.result) {
            answer.result = result;
        } else if (failed(answer.result)) {
            PQclear(result);
        } else {
            PQclear(answer.result);
            answer.result = result;
        }
    }
    if (answer.end != Answer::End::Answered && answer.result) {
        PQclear(answer.result);
        answer.result = nullptr;
    }
    answer.holder = look.holder();
    return answer;
}

} // namespace dbpg
