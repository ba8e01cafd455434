#include "tools/migrate_db/productschema.h"

#include "common/sql/dbschemas.h"
#include "core/postgres/schemaversion.h"
#include "tools/migrate_db/pgconnection.h"

#include <QFile>

// Resources of a static library are registered by hand, outside any namespace.
static void initProductSchemaResources()
{
    Q_INIT_RESOURCE(productschema);
}

namespace vrk::tools {

namespace {

// Shared by every program that changes the product schema: a run holds it
// for its whole length, and each step's transaction takes it as well, which
// is what programs of earlier builds take.
const char *const kLockStatement = "SELECT pg_advisory_xact_lock(7041968220317)";
const char *const kRunLockStatement = "SELECT pg_advisory_lock(7041968220317)";

// How often a statement that waits is looked at from the watching connection.
constexpr int kWatchPeriodMs = 100;

// What a connection waits for, looked at from a second connection while it
// waits: the lock and the session that holds it, as the server's lock table
// has them at that moment. The server's own lock_timeout error names
// neither.
class LockWatch
{
public:
    explicit LockWatch(PgConnection &watched) : m_watched(watched)
    {
        m_watched.setWhileWaiting([this] { look(); }, kWatchPeriodMs);
    }
    ~LockWatch() { m_watched.setWhileWaiting({}, kWatchPeriodMs); }
    LockWatch(const LockWatch &) = delete;
    LockWatch &operator=(const LockWatch &) = delete;

    // Forgets what the last statement waited for.
    void reset()
    {
        m_seen.clear();
        m_holder.clear();
    }
    // "relation setup.config, which session 4242 holds (user ..., ...)";
    // empty when nothing was seen waiting.
    QString seen() const { return m_seen; }
    // That session's process id.
    QString holder() const { return m_holder; }

private:
    void look()
    {
        if (!m_watch.isOpen()) {
            // One try: a server with no connection left has none for this either.
            if (m_triedToOpen)
                return;
            m_triedToOpen = true;
            QString ignored;
            if (!m_watch.openLike(m_watched, ignored))
                return;
        }
        QVector<QStringList> rows;
        QString error;
        if (!m_watch.query(QStringLiteral(
                               "SELECT CASE w.locktype WHEN 'relation' THEN 'relation ' || w.relation::regclass::text"
                               "   WHEN 'advisory' THEN 'the schema programs'' lock (another run of them holds it)'"
                               "   ELSE 'a lock (' || w.locktype || ')' END,"
                               " b.pid, a.usename, a.application_name, host(a.client_addr), a.state,"
                               " extract(epoch FROM now() - a.xact_start)::bigint"
                               " FROM pg_locks w"
                               " CROSS JOIN LATERAL unnest(pg_blocking_pids(w.pid)) AS b(pid)"
                               " LEFT JOIN pg_stat_activity a ON a.pid = b.pid"
                               " WHERE w.pid = $1::integer AND NOT w.granted"
                               " ORDER BY b.pid LIMIT 1"),
                           {QString::number(m_watched.backendPid())}, rows, error)
            || rows.isEmpty())
            return;
        const QStringList &row = rows.first();
        QStringList about;
        const auto add = [&](const QString &label, const QString &value) {
            if (!value.isEmpty())
                about << label.arg(value);
        };
        add(QStringLiteral("user %1"), row.value(2));
        add(QStringLiteral("application \"%1\""), row.value(3));
        add(QStringLiteral("from %1"), row.value(4));
        add(QStringLiteral("state %1"), row.value(5));
        add(QStringLiteral("its transaction open for %1 s"), row.value(6));
        m_seen = QStringLiteral("%1, which session %2 holds").arg(row.value(0), row.value(1));
        if (!about.isEmpty())
            m_seen += QStringLiteral(" (%1)").arg(about.join(QStringLiteral(", ")));
        m_holder = row.value(1);
    }

    PgConnection &m_watched;
    PgConnection m_watch;
    bool m_triedToOpen = false;
    QString m_seen;
    QString m_holder;
};

// What a statement that ran out of lock_timeout waited for, in words.
QString lockWaitFailure(const QString &error, const QString &lockWait, const LockWatch &watch)
{
    if (watch.seen().isEmpty())
        return QStringLiteral("%1 (lock_timeout %2); the session that holds the lock was not seen")
            .arg(error, lockWait);
    return QStringLiteral("waited %1 (lock_timeout) for %2; end that session (SELECT pg_terminate_backend(%3)) or let "
                          "it finish, then start again")
        .arg(lockWait, watch.seen(), watch.holder());
}

bool isLockTimeout(const PgConnection &db)
{
    return db.lastSqlState() == QLatin1String("55P03");
}

bool readStoredVersion(PgConnection &db, const QString &schema, core::StoredSchemaVersion &stored, QString &error)
{
    stored = core::StoredSchemaVersion();
    const QString table = db.quoteIdentifier(schema) + QStringLiteral(".schema_version");
    QVector<QStringList> rows;
    if (!db.query(core::versionTableExistsSql(), {table}, rows, error))
        return false;
    stored.tablePresent = rows.value(0).value(0) == QLatin1String("t");
    if (!stored.tablePresent)
        return true;
    if (!db.query(core::versionRowsSql(table), {}, rows, error))
        return false;
    stored.rows = rows.value(0).value(0).toInt();
    if (stored.rows > 0) {
        stored.lowest = rows.value(0).value(1).toInt();
        stored.highest = rows.value(0).value(2).toInt();
    }
    return true;
}

QString dbpgScript()
{
    initProductSchemaResources();
    QFile file(QStringLiteral(":/productschema/dbpg_schema.sql"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

QString versionedSchema(const char *schema, const char *tables)
{
    return QStringLiteral("CREATE SCHEMA IF NOT EXISTS %1;\n"
                          "CREATE TABLE IF NOT EXISTS %1.schema_version (\n"
                          "    version integer NOT NULL\n"
                          ");\n")
               .arg(QLatin1String(schema)) +
           QString::fromUtf8(tables);
}

// Per instance, the last request already processed.
const char *const kWarehouseTables = R"sql(
CREATE TABLE IF NOT EXISTS warehouse.control_refresh (
    instance_id     smallint PRIMARY KEY,
    last_request_id bigint   NOT NULL DEFAULT 0
);
)sql";

// The tables this program creates itself, for the schemas it owns; the
// dbpg module's script makes the others' (scan.file, which the data
// normalizer rewrites, among them).
const char *ownTables(const QString &schema)
{
    if (schema == QLatin1String("warehouse"))
        return kWarehouseTables;
    return "";
}

} // namespace

QVector<SchemaStep> ProductSchema::steps()
{
    // The dbpg module's script first; it creates the tables of the module's
    // schemas but leaves their version rows to the versioned steps.
    QVector<SchemaStep> steps{{QStringLiteral("dbpg"), QString(), 0, dbpgScript()}};
    for (const sql::DbSchema &schema : sql::kDbSchemas) {
        if (schema.version <= 0)
            continue;
        const QString name = QString::fromLatin1(schema.name);
        steps.append({name, name, schema.version, versionedSchema(schema.name, ownTables(name))});
    }
    return steps;
}

bool ProductSchema::apply(PgConnection &db, const SchemaStep &step, Result &result, QString &error)
{
    result = Result();
    if (step.sql.isEmpty()) {
        error = QStringLiteral("the step has no statements");
        return false;
    }
    if (!db.exec(QStringLiteral("BEGIN"), error))
        return false;
    const auto failed = [&] {
        db.rollback();
        return false;
    };
    if (!db.exec(QString::fromLatin1(kLockStatement), error))
        return failed();

    if (step.schema.isEmpty()) {
        if (!db.exec(step.sql, error))
            return failed();
        result.outcome = Outcome::Applied;
        return db.exec(QStringLiteral("COMMIT"), error) || failed();
    }

    const QString table = db.quoteIdentifier(step.schema) + QStringLiteral(".schema_version");
    core::StoredSchemaVersion stored;
    if (!readStoredVersion(db, step.schema, stored, error))
        return failed();
    result.before = stored.rows > 0 ? stored.lowest : -1;

    const core::SchemaAge age = core::schemaAge(stored, step.version);
    if (age != core::SchemaAge::Older) {
        // Nothing to write: end the read-only transaction.
        db.rollback();
        result.outcome = age == core::SchemaAge::Newer ? Outcome::Newer : Outcome::Current;
        result.after = stored.highest;
        return true;
    }

    QVector<QStringList> rows;
    if (!db.exec(step.sql, error) || !db.exec(QStringLiteral("DELETE FROM %1").arg(table), error)
        || !db.query(QStringLiteral("INSERT INTO %1 (version) VALUES ($1::integer)").arg(table),
                     {QString::number(step.version)}, rows, error))
        return failed();
    if (!db.exec(QStringLiteral("COMMIT"), error))
        return failed();
    result.outcome = stored.rows > 0 ? Outcome::Upgraded : Outcome::Created;
    result.after = step.version;
    return true;
}

QString ProductSchema::describe(const SchemaStep &step, const Result &result)
{
    switch (result.outcome) {
    case Outcome::Applied:
        return QStringLiteral("%1: applied").arg(step.name);
    case Outcome::Created:
        return QStringLiteral("%1: created at version %2").arg(step.name).arg(result.after);
    case Outcome::Upgraded:
        return QStringLiteral("%1: upgraded from version %2 to %3").arg(step.name).arg(result.before).arg(result.after);
    case Outcome::Current:
        return QStringLiteral("%1: version %2, up to date").arg(step.name).arg(result.after);
    case Outcome::Newer:
        return QStringLiteral("%1: version %2 is newer than %3, left as it is")
            .arg(step.name)
            .arg(result.after)
            .arg(step.version);
    }
    return QString();
}

bool ProductSchema::applyAll(PgConnection &db, FILE *out, FILE *err, const Progress &progress, QString *failure)
{
    const auto fail = [&](const QString &line) {
        if (failure)
            *failure = line;
        else
            printText(err, line + QLatin1Char('\n'));
        return false;
    };
    LockWatch watch(db);
    QString error;
    QVector<QStringList> rows;
    // A lock_timeout the role, the database or PGOPTIONS sets is the
    // operator's choice; without one every wait would be for good.
    if (!db.query(QStringLiteral("SELECT current_setting('lock_timeout')"), {}, rows, error))
        return fail(QStringLiteral("the server's settings could not be read: %1").arg(error));
    if (rows.value(0).value(0) == QLatin1String("0")
        && !db.exec(QStringLiteral("SET lock_timeout = '%1'").arg(QLatin1String(kLockWait)), error))
        return fail(QStringLiteral("lock_timeout could not be set: %1").arg(error));
    if (!db.query(QStringLiteral("SELECT current_setting('lock_timeout')"), {}, rows, error))
        return fail(QStringLiteral("the server's settings could not be read: %1").arg(error));
    const QString lockWait = rows.value(0).value(0);

    // Held until the connection ends: nothing another run writes can come
    // between this run's reading of the versions and its last step.
    if (!db.exec(QString::fromLatin1(kRunLockStatement), error))
        return fail(isLockTimeout(db) ? lockWaitFailure(error, lockWait, watch)
                                      : QStringLiteral("the schema programs' lock could not be taken: %1").arg(error));

    const QVector<SchemaStep> all = steps();
    for (const SchemaStep &step : all) {
        if (step.schema.isEmpty())
            continue;
        watch.reset();
        core::StoredSchemaVersion stored;
        if (!readStoredVersion(db, step.schema, stored, error))
            return fail(QStringLiteral("%1: its version could not be read: %2")
                            .arg(step.name, isLockTimeout(db) ? lockWaitFailure(error, lockWait, watch) : error));
        if (core::schemaAge(stored, step.version) == core::SchemaAge::Newer)
            return fail(core::newerDatabaseText(db.database(), db.host(), db.port(), step.schema, stored.highest,
                                                step.version));
    }

    for (int i = 0; i < all.size(); ++i) {
        const SchemaStep &step = all.at(i);
        if (progress)
            progress(i, all.size(), step.name);
        Result result;
        watch.reset();
        if (!apply(db, step, result, error))
            return fail(QStringLiteral("%1: failed: %2")
                            .arg(step.name, isLockTimeout(db) ? lockWaitFailure(error, lockWait, watch) : error));
        // The run's lock keeps other runs out; a newer version here came
        // from elsewhere, and nothing more is written over it.
        if (result.outcome == Outcome::Newer)
            return fail(core::newerDatabaseText(db.database(), db.host(), db.port(), step.schema, result.after,
                                                step.version));
        printText(out, describe(step, result) + QLatin1Char('\n'));
    }
    if (progress)
        progress(all.size(), all.size(), QString());
    return true;
}

void printText(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace vrk::tools
