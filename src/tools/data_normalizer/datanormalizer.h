#pragma once
// Repairs the stored file-type details of every scanning instance: escapes
// that PostgreSQL cannot turn back into text (lone UTF-16 surrogates, code
// point 0, backslash-x) become literal text, so the column reads as JSON.
//
//   DataNormalizer normalizer(db, log);
//   int exitCode = normalizer.run();
//
// One scan of the table finds the damaged rows of all instances; each
// instance's rows are then repaired by key in one transaction, every row
// checked again as it is written, so a row a writer changed in between is
// repaired from its new value or, when that is clean, left alone.
//
// One thread; the database handle must be open.

#include <QHash>
#include <QSqlDatabase>
#include <QString>
#include <QVector>

#include <cstdio>

namespace vrk::tools {

class NormalizerLog;

class DataNormalizer
{
public:
    // A row of warehouse.control_refresh, as read.
    struct Instance
    {
        QString id;
        QString lastRequestId;
    };

    static const QString Column;
    static const QString SelectInstances;
    static const QString RepairStatement;
    static const QString BrokenEscape;
    static const QString Candidate;
    static const QString Backslash;
    static const QString Replacement;
    // Keys sent with one repair statement.
    static constexpr int RepairBatch = 20000;

    DataNormalizer(QSqlDatabase db, NormalizerLog &log, FILE *out = stdout, FILE *err = stderr);

    // 0 when the instances could be read (single failed repairs included), else 1.
    int run();

    // The two halves of a run. findDamaged fills damaged with the request ids,
    // ascending, of each instance's rows that hold a broken escape, keyed by
    // instance id; repair rewrites those of the ids whose rows still hold one.
    // On failure error receives the driver's text and nothing is written.
    bool findDamaged(const QVector<Instance> &instances, QHash<QString, QVector<qint64>> *damaged, QString *error);
    bool repair(const Instance &instance, const QVector<qint64> &requestIds, QString *error);

private:
    void print(FILE *stream, const QString &text);

    QSqlDatabase m_db;
    NormalizerLog &m_log;
    FILE *m_out;
    FILE *m_err;
};

} // namespace vrk::tools
