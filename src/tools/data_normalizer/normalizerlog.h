#pragma once
// The data normalizer's own dated log file: one line per event, level tag,
// local time and message, each written straight to the file. The program sets
// up no output of the product logger.
//
//   NormalizerLog log;
//   QString error;
//   if (!log.open(dir + "/data_normalizer-20261212.log", &error)) return 1;
//   log.info("Data normalization is done, ...");
//   return log.writeFailed() ? 1 : 0;
//
// The file is opened as the product's other log files are: never through a
// link, in a folder only the effective user or root can change. A line that
// cannot be written (a full disk) is said once on standard error; the caller
// goes on and ends with a failure.

#include <QFile>
#include <QString>

#include <cstdio>

namespace vrk::tools {

class NormalizerLog
{
public:
    // err receives the report of the first failed write.
    explicit NormalizerLog(FILE *err = stderr);

    static QString pathFor(const QString &logsDirectory, const QDate &date);

    // On failure error receives the reason.
    bool open(const QString &path, QString *error);
    void close();

    // True once a line could not be written whole.
    bool writeFailed() const { return m_writeFailed; }

    void info(const QString &message) { line(QStringLiteral("[INFO\t]"), message); }
    void warning(const QString &message) { line(QStringLiteral("[WARNING]"), message); }
    void error(const QString &message) { line(QStringLiteral("[ERROR\t]"), message); }
    // A message alone on its line, without tag or time.
    void plain(const QString &message);

private:
    void line(const QString &tag, const QString &message);
    void write(const QString &text);

    QFile m_file;
    QString m_path;
    FILE *m_err;
    bool m_writeFailed = false;
};

} // namespace vrk::tools
