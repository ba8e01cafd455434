#include "tools/data_normalizer/datanormalizer.h"

#include "tools/data_normalizer/normalizerlog.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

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

// Every broken escape holds one of these. Rows without a backslash, and then
// rows without a candidate, are ruled out cheaply before the exact pattern
// runs: most stored rows hold no escape at all. The CASE keeps the planner
// from running the patterns first.
const QString DataNormalizer::Candidate = QStringLiteral(R"([\\](?:u0000|x|ud[89a-f]))");

const QString DataNormalizer::Replacement = QStringLiteral(R"(\1\2\\\\)");

// Values are bound, never pasted; only rows that hold a broken escape are
// written, so clean rows keep their tuples and a second run changes nothing.
const QString DataNormalizer::RepairStatement = QStringLiteral(
    "UPDATE scan.file SET filetype_details = REGEXP_REPLACE(filetype_details::TEXT, ?, ?, 'gi') "
    "WHERE request_id > ? AND instance_id = ? "
    "AND CASE WHEN strpos(filetype_details::TEXT, ?) > 0 "
    "THEN filetype_details::TEXT ~* ? AND filetype_details::TEXT ~* ? ELSE false END;");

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

int DataNormalizer::run()
{
    QSqlQuery query(m_db);
    if (!query.exec(SelectInstances)) {
        print(m_err, QStringLiteral("ERROR: Data normalization is failed.\n"));
        m_log.error(QStringLiteral("Select all last_request_id unsuccessfully. %1").arg(query.lastError().text()));
        return 1;
    }
    QVector<QPair<QString, QString>> instances;
    while (query.next())
        instances.append({query.value(0).toString(), query.value(1).toString()});

    const bool prepared = instances.isEmpty() || query.prepare(RepairStatement);
    for (const auto &[instanceId, lastRequestId] : instances) {
        bool done = false;
        if (prepared) {
            query.addBindValue(BrokenEscape);
            query.addBindValue(Replacement);
            query.addBindValue(lastRequestId);
            query.addBindValue(instanceId);
            query.addBindValue(QStringLiteral("\\"));
            query.addBindValue(Candidate);
            query.addBindValue(BrokenEscape);
            done = query.exec();
        }
        if (done) {
            print(m_out, QStringLiteral("Data normalization is done, data: %1, instance id: %2\n").arg(Column, instanceId));
            m_log.info(QStringLiteral("Data normalization is done, data: %1, instance id: %2").arg(Column, instanceId));
        } else {
            print(m_err, QStringLiteral("WARNING: Data normalization is failed, data: %1, instance id: %2\n").arg(Column, instanceId));
            m_log.warning(QStringLiteral("Data normalization is failed, data: %1, instance id: %2. %3")
                              .arg(Column, instanceId, query.lastError().text()));
        }
    }
    return 0;
}

} // namespace vrk::tools
