#pragma once
// The product database's schema at its current version, as an ordered list
// of steps that the migration and upgrade programs apply, each in one
// transaction of its own:
//   1. the dbpg module's script (idempotent by its own rules, always run);
//   2. one step per versioned schema: the schema, its "schema_version" table
//      (one row, version in the first column) and its tables, run only when
//      the stored version is absent or older; the version row then becomes
//      the step's version.
//
//   vrk::core::PgConnection db; ...
//   QString failure;
//   bool ok = vrk::tools::ProductSchema::applyAll(db, stdout, stderr,
//       [&](int done, int total, const QString &step) { progress.update(done, total, step); }, &failure);
//
// A run holds one advisory lock from its first read to its end, so two
// programs never interleave, and it reads every schema's version before it
// writes anything: a database any of whose schemas a newer build wrote is
// refused whole. Every lock a run waits for is waited for at most the
// session's lock_timeout (core::boundLockWait: the one the role, the
// database or PGOPTIONS set, 30 s for none or 0); a wait that ends so names
// the lock and the session that holds it, and one that goes on is said on
// the output before it runs out (lockWaitWarning). Thread safety: one
// thread per connection.

#include "platform/postgres/lockholder.h"

#include <QString>
#include <QVector>

#include <cstdio>
#include <functional>

namespace vrk::core {
class PgConnection;
}

namespace vrk::tools {

using core::PgConnection;

struct SchemaStep
{
    QString name;   // shown in output and progress
    QString schema; // empty: not versioned, run every time
    int version = 0;
    QString sql;
};

class ProductSchema
{
public:
    enum class Outcome {
        Applied,  // an unversioned step ran
        Created,  // the schema had no version
        Upgraded, // the stored version was older
        Current,  // nothing to do
        Newer,    // stored version newer than ours; left alone
    };

    struct Result
    {
        Outcome outcome = Outcome::Current;
        int before = -1; // -1: no version stored
        int after = -1;
    };

    // Called before each step (done = steps finished so far) and once after
    // the last one (done == total, step empty).
    using Progress = std::function<void(int done, int total, const QString &step)>;

    // In the order they run.
    static QVector<SchemaStep> steps();

    // One transaction; rolled back, with error set, on failure.
    static bool apply(PgConnection &db, const SchemaStep &step, Result &result, QString &error);

    // Applies every step in order and prints one line per step on out.
    // Stops at the first failing step; the steps before it stay committed.
    // Refuses, before any step, a database one of whose schemas is newer
    // than the build's. Why it failed goes in one line to failure when
    // given (the newer schema, or the step and its error), else to err.
    static bool applyAll(PgConnection &db, FILE *out, FILE *err, const Progress &progress = {},
                         QString *failure = nullptr);

    static QString describe(const SchemaStep &step, const Result &result);
};

// Writes UTF-8 text and flushes, so a reader of a pipe sees it at once.
void printText(FILE *stream, const QString &text);

// The line a schema program prints while a statement of its waits for a
// lock that holder holds, as the core logs such a wait of its start.
QString lockWaitWarning(const platform::LockHolder &holder, int waitedMs, const QString &lockWait);

} // namespace vrk::tools
