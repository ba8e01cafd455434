#pragma once
// The migration progress file ("migration_percent.log" in the logs folder)
// that the core's migration thread reads while this program runs: one JSON
// object, replaced whole on every update so a reader never sees half of it.
//
//   vrk::tools::ProgressFile progress(QDir(logs).filePath("migration_percent.log"));
//   progress.update(0, 12, "dbpg");       // percentage 0, stage "migrating"
//   progress.finish();                    // percentage 100, stage "done"
//
// Members: "percentage" (0-100; 100 only from finish()), "db_name" (the
// database, or the step running), "stage" ("starting", "creating database",
// "migrating", "done", "failed"), "start_time" and "end_time" (ms since the
// epoch; end 0 while running), "remaining_time" (ms, estimated from the steps
// so far), "total_records" and "migrated_records" (this program moves no row
// data: a record is one schema step), "confirmed" (always true).
//
// Thread safety: one thread per object.

#include <QString>

namespace vrk::tools {

class ProgressFile
{
public:
    explicit ProgressFile(QString path);

    QString path() const { return m_path; }
    // Each returns false when the file cannot be written.
    bool start(const QString &database);
    bool update(int done, int total, const QString &step);
    bool stage(const QString &stage);
    bool finish();
    bool fail();

private:
    bool write();

    QString m_path;
    QString m_database;
    QString m_dbName;
    QString m_stage;
    qint64 m_startTime = 0;
    qint64 m_endTime = 0;
    qint64 m_remaining = 0;
    int m_done = 0;
    int m_total = 0;
    uint m_percentage = 0;
};

} // namespace vrk::tools
