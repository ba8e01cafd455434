#pragma once
// The wait for a statement's answer, on the calling thread and in our hands
// rather than libpq's: a stop ends it at once, a limit may bound it, and a
// start-up statement that waits for a lock is looked at from a second
// connection, so that its failure and the log name the lock and the session
// that holds it.
//
//   WaitRules rules;
//   rules.stop = &stop;                                   // cancel on the stop
//   if (!PQsendQueryParams(connection, ...)) ...;
//   Answer answer = awaitAnswer(connection, rules);       // connection null when cut short
//   if (answer.end == Answer::End::Answered) use(answer.result);
//   PQclear(answer.result);
//
// A statement cut short by the stop or by the limit is cancelled on the
// server (the cancel's own wait is bounded), and its answer is then waited
// for a bounded time: the server's word says what became of it. A commit
// that completed before the cancel took hold is answered as done, a
// statement the cancel ended with SQLSTATE 57014 (and nothing of it kept).
// Without a word by then the connection is closed, so that no session of
// ours is left waiting there, and whether the statement took effect is
// unknown.
//
// Thread safety: one thread per connection; the stop from any thread.

#include "connectionparams.h"

#include "platform/postgres/lockholder.h"

#include <QString>
#include <QVariantMap>

#include <libpq-fe.h>

#include <functional>

namespace vrk::platform {
class StopRequest;
}

namespace dbpg {

struct WaitRules
{
    // Ends the wait and cancels the statement; null: none.
    vrk::platform::StopRequest *stop = nullptr;
    // The statement is cancelled after this long; below 0: no limit.
    int limitMs = -1;
    // Once cancelled, how long its answer is waited for; 0: not at all.
    int outcomeWaitMs = 0;
    // Set for a start-up statement: where the lock watch connects to.
    const ConnectionParams *watchFrom = nullptr;
    // Told once, on the waiting thread, when the statement has waited for a
    // lock this long and its holder was seen: the lock in words and the time.
    int reportAfterMs = 0;
    std::function<void(const vrk::platform::LockHolder &holder, int waitedMs)> report;
};

struct Answer
{
    enum class End {
        Answered, // result holds the first failed result, else the last one
        Stopped,  // cancelled, and no answer came: its effect is unknown
        Overdue,  // the limit passed; the same
        Lost,     // the connection broke; error says how
    };
    End end = End::Lost;
    // What had the statement cancelled before it was answered (Stopped or
    // Overdue); Answered when nothing did.
    End cancelledBy = End::Answered;
    PGresult *result = nullptr; // the caller clears it
    QString error;
    // What the statement was last seen waiting for; nothing seen when it
    // was not watched or did not wait.
    vrk::platform::LockHolder holder;
};

// Waits for every result of what was just sent on connection. When the
// wait is cut short the connection is closed and set to null.
Answer awaitAnswer(PGconn *&connection, const WaitRules &rules);

} // namespace dbpg
