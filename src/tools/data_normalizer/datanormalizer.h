#pragma once
// Repairs the stored file-type details of every scanning instance: escapes
// that PostgreSQL cannot turn back into text (lone UTF-16 surrogates, code
// point 0, backslash-x) become literal text, so the column reads as JSON.
//
//   DataNormalizer normalizer(db, log);
//   int exitCode = normalizer.run();
//
// One thread; the database handle must be open.

#include <QPair>
#include <QSqlDatabase>
#include <QString>
#include <QVector>

#include <cstdio>

namespace vrk::tools {

class NormalizerLog;

class DataNormalizer
{
public:
    static const QString Column;
    static const QString SelectInstances;
    static const QString RepairStatement;
    static const QString BrokenEscape;
    static const QString Candidate;
    static const QString Replacement;

    DataNormalizer(QSqlDatabase db, NormalizerLog &log, FILE *out = stdout, FILE *err = stderr);

    // 0 when the instances could be read (single failed repairs included), else 1.
    int run();

private:
    void print(FILE *stream, const QString &text);

    QSqlDatabase m_db;
    NormalizerLog &m_log;
    FILE *m_out;
    FILE *m_err;
};

} // namespace vrk::tools
