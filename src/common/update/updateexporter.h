#pragma once
// One export run: copies the packages in state 1 ("downloaded") into an
// external export folder, where other installations pick them up. Engine
// packages go as their descriptor and archive; database packages, stored as
// hash-named single files, are packed into a zip beside their descriptor;
// with legacy export a Windows AV database package is also wrapped into the
// wrapper engine's archive under "VelmoraV3". The folder is tidied before
// and after the run (stale temporaries, damaged or orphaned exports, files
// older than exportMaxAge), and complete exports are reported to the pool
// as ready.
//
//   auto *run = new vrk::update::UpdateExporter(folder, &pool, true, false, 7 * 24 * 3600 * 1000LL);
//   connect(run, &QThread::finished, run, &QObject::deleteLater);
//   run->start(QThread::InheritPriority);
//
// The export folder is shared: every file is created exclusively, without
// following links, under its ".in_progress" name and renamed into place;
// a link is never followed, read or written through, and "VelmoraV3" must
// be a real folder.
//
// Thread safety: the run works on its own thread; package lists and states
// pass through the pool's calls. One run at a time per export folder.

#include "common/base/basethread.h"
#include "common/update/updatevocabulary.h"

#include <QDir>
#include <QString>
#include <QStringList>

namespace vrk::update {

class UpdatePool;

class UpdateExporter : public BaseThread
{
    Q_OBJECT

public:
    UpdateExporter(const QString &exportPath, UpdatePool *pool, bool saveUpdate, bool saveLegacyUpdate,
                   qint64 exportMaxAge);

    void exportEnginePackage(const QDir &dir, const QString &ts);
    void exportDatabasePackage(const QDir &dir, const QString &ts);
    bool archivePackageFolder(const QDir &folder, const QString &zipPath);
    bool createDatabaseArchive(const QStringList &files, const QString &zipPath);
    bool checkPackageFolder(const QString &folderPath, int filePackage);
    void removeInvalidPackage(const QString &folderPath);
    static bool isWindowsAvPackage(const Package &record);
    bool legacyPackageExists(const QString &name) const;

    void cleanupExportFolder();
    void removeIfOld(const QString &path);
    void removeExportedPackage(const QString &path);

protected:
    void work() override;
    void cleanup() override;
    virtual void removeOldExports();
    virtual bool hasFreeDiskSpace(qint64 bytes, const QString &path);
    virtual qint64 currentMSecsSinceEpoch() const;

    QString exportPath;
    UpdatePool *pool;
    bool saveUpdate;
    bool saveLegacyUpdate;
    qint64 exportMaxAge;
};

} // namespace vrk::update
