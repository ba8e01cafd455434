#include "tools/data_normalizer/datanormalizer.h"

#include "tools/data_normalizer/normalizerlog.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>

namespace vrk::tools {

const QString DataNormalizer::Column = QStringLiteral("filetype_details");

const QString DataNormalizer::SelectInstances =
    QStringLiteral("SELECT instance_id, last_request_id") + QString(61, QLatin1Char(' '))
    + QStringLiteral("FROM warehouse.control_refresh") + QString(61, QLatin1Char(' '))
    + QStringLiteral("ORDER BY instance_id;");

// A broken escape is one backslash that ends a run of odd length (so it
// really is an escape, not an escaped backslash) and stands before "u0000",
// "x", a high surrogate not directly followed by a low one, or a low
// surrogate not directly preceded by a high one. It is doubled, which turns
// the escape into literal text and leaves everything else byte for byte.
const QString DataNormalizer::BrokenEscape = QStringLiteral(
    R"((^|[^\\])((?:[\\][\\])*)[\\])"
    R"((?:(?=u0000|x|ud[89ab][0-9a-f]{2}(?![\\]ud[c-f][0-9a-f]{2})))"
    R"(|(?=ud[c-f][0-9a-f]{2})(?<!(?:^|[^\\])(?:[\\][\\])*[\\]ud[89ab][0-9a-f]{2}[\\])))");

// Every broken escape holds a backslash and then one of these. Most stored
// rows hold no backslash at all, and most of the rest only valid escapes:
// both tests rule them out far cheaper than the exact pattern.
const QString DataNormalizer::Candidate = QStringLiteral(R"([\\](?:u0000|x|ud[89a-f]))");
const QString DataNormalizer::Backslash = QStringLiteral(R"(%\\%)");

const QString DataNormalizer::Replacement = QStringLiteral(R"(\1\2\\\\)");

// The keys only say where to look: the row is tested again under its lock,
// and its new value is made from the value it has then, so a row a writer
// changed since the scan is neither missed nor overwritten with old text.
// Looked up by key, not by where the scan saw the tuple: a fetch by location
// never prunes the page, so the new version could not take the room of dead
// ones (an earlier instance's old versions) and the table would grow.
const QString DataNormalizer::RepairStatement = QStringLiteral(
    "UPDATE scan.file SET filetype_details = REGEXP_REPLACE(filetype_details::TEXT, ?, ?, 'gi') "
    "WHERE instance_id = ? AND request_id > ? AND request_id = ANY(?::BIGINT[]) "
    "AND filetype_details::TEXT ~* ?;");

namespace {

// One statement for all instances: the table is read once, by parallel
// workers where the server has them. UPDATE never runs in parallel, so the
// search is kept out of it. The filters have the same cost to the planner,
// which then keeps them in the order written: the cheapest first.
QString findStatement(int instances)
{
    QStringList ranges;
    for (int i = 0; i < instances; ++i)
        ranges << QStringLiteral("(instance_id = ? AND request_id > ?)");
    return QStringLiteral("SELECT instance_id::TEXT, array_agg(DISTINCT request_id)::TEXT FROM scan.file WHERE (")
        + ranges.join(QStringLiteral(" OR "))
        + QStringLiteral(") AND filetype_details::TEXT LIKE ? AND filetype_details::TEXT ~* ? "
                         "AND filetype_details::TEXT ~* ? GROUP BY instance_id;");
}

// "{1,2,3}" as the server writes an array of bigint; false on anything else.
bool parseIds(const QString &text, QVector<qint64> *ids)
{
    if (text.size() < 2 || !text.startsWith(QLatin1Char('{')) || !text.endsWith(QLatin1Char('}')))
        return false;
    const QStringRef inner = text.midRef(1, text.size() - 2);
    if (inner.isEmpty())
        return true;
    for (const QStringRef &item : inner.split(QLatin1Char(','))) {
        bool ok = false;
        ids->append(item.toLongLong(&ok));
        if (!ok)
            return false;
    }
    return true;
}

QString arrayText(const qint64 *begin, const qint64 *end)
{
    QString text(QLatin1Char('{'));
    text.reserve(int(end - begin) * 8 + 2);
    for (const qint64 *id = begin; id != end; ++id) {
        if (id != begin)
            text += QLatin1Char(',');
        text += QString::number(*id);
    }
    return text + QLatin1Char('}');
}

} // namespace

DataNormalizer::DataNormalizer(QSqlDatabase db, NormalizerLog &log, FILE *out, FILE *err)
    : m_db(std::move(db))
    , m_log(log)
    , m_out(out)
    , m_err(err)
{
}

void DataNormalizer::print(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

bool DataNormalizer::findDamaged(const QVector<Instance> &instances, QHash<QString, QVector<qint64>> *damaged,
                                 QString *error)
{
    damaged->clear();
    if (instances.isEmpty())
        return true;
    // The server's own limit per statement is meant for many sessions at
    // once; this one scan may take the whole pool, as far as the table's
    // size gives the planner work for it. Only for this transaction.
    if (!m_db.transaction()) {
        *error = m_db.lastError().text();
        return false;
    }
    QSqlQuery query(m_db);
    if (!query.exec(QStringLiteral("SELECT set_config('max_parallel_workers_per_gather', "
                                   "current_setting('max_parallel_workers'), true);"))
        || !query.prepare(findStatement(instances.size()))) {
        *error = query.lastError().text();
        m_db.rollback();
        return false;
    }
    for (const Instance &instance : instances) {
        query.addBindValue(instance.id);
        query.addBindValue(instance.lastRequestId);
    }
    query.addBindValue(Backslash);
    query.addBindValue(Candidate);
    query.addBindValue(BrokenEscape);
    bool done = query.exec();
    if (!done)
        *error = query.lastError().text();
    while (done && query.next()) {
        done = parseIds(query.value(1).toString(), &(*damaged)[query.value(0).toString()]);
        if (!done)
            *error = QStringLiteral("Unexpected list of request ids: %1").arg(query.value(1).toString().left(80));
    }
    query.finish();
    // Read only: the end of the transaction changes nothing either way.
    m_db.rollback();
    if (!done)
        damaged->clear();
    return done;
}

bool DataNormalizer::repair(const Instance &instance, const QVector<qint64> &requestIds, QString *error)
{
    QVector<qint64> ids = requestIds;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

    // All of an instance or nothing, as one statement was: a failure or an
    // interruption leaves the instance as it was.
    if (!m_db.transaction()) {
        *error = m_db.lastError().text();
        return false;
    }
    QSqlQuery query(m_db);
    bool done = query.prepare(RepairStatement);
    // An instance without damaged rows still gets its statement, which then
    // fails where the repair could not have been made.
    for (int from = 0; done && (from < ids.size() || from == 0); from += RepairBatch) {
        const int to = std::min<int>(from + RepairBatch, ids.size());
        query.addBindValue(BrokenEscape);
        query.addBindValue(Replacement);
        query.addBindValue(instance.id);
        query.addBindValue(instance.lastRequestId);
        query.addBindValue(arrayText(ids.constData() + from, ids.constData() + to));
        query.addBindValue(BrokenEscape);
        done = query.exec();
    }
    if (!done) {
        *error = query.lastError().text();
        query.finish();
        m_db.rollback();
        return false;
    }
    query.finish();
    if (!m_db.commit()) {
        *error = m_db.lastError().text();
        m_db.rollback();
        return false;
    }
    return true;
}

int DataNormalizer::run()
{
    QVector<Instance> instances;
    {
        QSqlQuery query(m_db);
        if (!query.exec(SelectInstances)) {
            print(m_err, QStringLiteral("ERROR: Data normalization is failed.\n"));
            m_log.error(QStringLiteral("Select all last_request_id unsuccessfully. %1").arg(query.lastError().text()));
            return 1;
        }
        while (query.next())
            instances.append({query.value(0).toString(), query.value(1).toString()});
    }

    QHash<QString, QVector<qint64>> damaged;
    QString findError;
    const bool found = findDamaged(instances, &damaged, &findError);
    for (const Instance &instance : instances) {
        QString error = findError;
        if (found && repair(instance, damaged.value(instance.id), &error)) {
            print(m_out, QStringLiteral("Data normalization is done, data: %1, instance id: %2\n").arg(Column, instance.id));
            m_log.info(QStringLiteral("Data normalization is done, data: %1, instance id: %2").arg(Column, instance.id));
        } else {
            print(m_err, QStringLiteral("WARNING: Data normalization is failed, data: %1, instance id: %2\n")
                             .arg(Column, instance.id));
            m_log.warning(QStringLiteral("Data normalization is failed, data: %1, instance id: %2. %3")
                              .arg(Column, instance.id, error));
        }
    }
    return 0;
}

} // namespace vrk::tools
