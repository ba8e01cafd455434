#include "tools/migrate_db/progressfile.h"

#include "platform/files/files.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <utility>

namespace vrk::tools {

ProgressFile::ProgressFile(QString path)
    : m_path(std::move(path))
{
}

bool ProgressFile::start(const QString &database)
{
    m_database = database;
    m_dbName = database;
    m_stage = QStringLiteral("starting");
    m_startTime = QDateTime::currentMSecsSinceEpoch();
    m_endTime = 0;
    m_remaining = 0;
    m_done = 0;
    m_total = 0;
    m_percentage = 0;
    return write();
}

bool ProgressFile::update(int done, int total, const QString &step)
{
    m_stage = QStringLiteral("migrating");
    m_dbName = step.isEmpty() ? m_database : step;
    m_done = done;
    m_total = total;
    // 100 is success to the reader: only finish() may write it.
    m_percentage = total > 0 ? uint(qMin(99, done * 100 / total)) : 0;
    const qint64 elapsed = QDateTime::currentMSecsSinceEpoch() - m_startTime;
    m_remaining = done > 0 ? elapsed * (total - done) / done : 0;
    return write();
}

bool ProgressFile::stage(const QString &stage)
{
    m_stage = stage;
    return write();
}

bool ProgressFile::finish()
{
    m_stage = QStringLiteral("done");
    m_dbName = m_database;
    m_done = m_total;
    m_percentage = 100;
    m_remaining = 0;
    m_endTime = QDateTime::currentMSecsSinceEpoch();
    return write();
}

bool ProgressFile::fail()
{
    m_stage = QStringLiteral("failed");
    m_remaining = 0;
    m_endTime = QDateTime::currentMSecsSinceEpoch();
    return write();
}

bool ProgressFile::write()
{
    QJsonObject object;
    object.insert(QStringLiteral("percentage"), int(m_percentage));
    object.insert(QStringLiteral("db_name"), m_dbName);
    object.insert(QStringLiteral("stage"), m_stage);
    object.insert(QStringLiteral("start_time"), m_startTime);
    object.insert(QStringLiteral("end_time"), m_endTime);
    object.insert(QStringLiteral("remaining_time"), m_remaining);
    object.insert(QStringLiteral("total_records"), m_total);
    object.insert(QStringLiteral("migrated_records"), m_done);
    object.insert(QStringLiteral("confirmed"), true);

    // Written beside and renamed over the old file. Not QSaveFile: it writes
    // to the target of a link found at the path, which would let a link left
    // in the logs folder aim this program's writes anywhere. Not synced: a
    // progress report lost in a crash is written again by the next run.
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return platform::replaceFile(m_path, bytes, 0644, platform::Durability::Unsynced)
        == platform::FileReplace::Replaced;
}

} // namespace vrk::tools
