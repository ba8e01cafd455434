#pragma once
// The data normalizer's own dated log file: one line per event, level tag,
// local time and message, flushed line by line. The program sets up no
// output of the product logger.
//
//   NormalizerLog log;
//   if (!log.open(dir + "/data_normalizer-20261212.log")) return 1;
//   log.info("Data normalization is done, ...");

#include <QFile>
#include <QString>

namespace vrk::tools {

class NormalizerLog
{
public:
    static QString pathFor(const QString &logsDirectory, const QDate &date);

    bool open(const QString &path);
    void close();

    void info(const QString &message) { line(QStringLiteral("[INFO\t]"), message); }
    void warning(const QString &message) { line(QStringLiteral("[WARNING]"), message); }
    void error(const QString &message) { line(QStringLiteral("[ERROR\t]"), message); }
    // A message alone on its line, without tag or time.
    void plain(const QString &message);

private:
    void line(const QString &tag, const QString &message);
    void write(const QString &text);

    QFile m_file;
};

} // namespace vrk::tools
