#pragma once
// The product database's schema at its current version, as an ordered list
// of steps that the migration and upgrade programs apply, each in one
// transaction of its own:
//   1. the dbpg module's script (idempotent by its own rules, always run);
//   2. one step per versioned schema: the schema, its "schema_version" table
//      (one row, version in the first column) and its tables, run only when
//      the stored version is absent or older; the version row then becomes
//      the step's version. A newer stored version is left as it is.
//
//   vrk::tools::PgConnection db; ...
//   bool ok = vrk::tools::ProductSchema::applyAll(db, stdout, stderr,
//       [&](int done, int total, const QString &step) { progress.update(done, total, step); });
//
// Steps serialise on one advisory lock, so two programs never interleave.
// Thread safety: one thread per connection.

#include <QString>
#include <QVector>

#include <cstdio>
#include <functional>

namespace vrk::tools {

class PgConnection;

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

    // Applies every step in order and prints one line per step on out, a
    // warning per newer schema and the failure on err. Stops at the first
    // failing step; the steps before it stay committed.
    static bool applyAll(PgConnection &db, FILE *out, FILE *err, const Progress &progress = {});

    static QString describe(const SchemaStep &step, const Result &result);
};

// Writes UTF-8 text and flushes, so a reader of a pipe sees it at once.
void printText(FILE *stream, const QString &text);

} // namespace vrk::tools
