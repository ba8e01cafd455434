#pragma once
// The update pool: owns the package tables of engine and database packages
// and serialises every change to them on its own event-loop thread. Other
// threads use it through its signals, each connected to the slot of the
// same name; a signal that carries an answer has completed its slot when
// the emit returns. The public calls below wrap those signals.
//
//   vrk::update::UpdatePool pool(engineDir, databaseDir, &engineStore, &databaseStore, &auditLog);
//   pool.initDatabases(&extensions);          // before the thread starts
//   pool.start();
//   QList<QString> handled;
//   bool ok = pool.applyUploadedPackage(descriptorPath, handled);   // from another thread
//
// A call waiting for a slot never blocks the pool on itself: on the pool's
// thread it runs the slot directly; from another thread it is a blocking
// queued call while the thread runs, else it answers its initial value at
// once.
//
// Folders: the pool only deletes or writes inside its two package folders;
// a folder name that would reach outside them (empty, ".", "..", a "/") is
// refused, and a link goes as a link.
//
// Thread safety: slots run on the pool's thread only; the export maps are
// under exportLock; everything else belongs to the pool's thread.

#include "common/base/basethread.h"
#include "common/base/ownercall.h"
#include "common/update/descriptorcache.h"
#include "common/update/metadescriptor.h"
#include "common/update/packagerecord.h"
#include "common/update/updatevocabulary.h"

#include <QDir>
#include <QList>
#include <QMap>
#include <QQueue>
#include <QReadWriteLock>
#include <QString>
#include <QStringList>

#include <memory>

class QFile;

namespace vrk::audit {
class AuditLog;
} // namespace vrk::audit

namespace vrk::Extension {
class ExtensionManager;
} // namespace vrk::Extension

namespace vrk::update {

struct AcceptedOffer;
class PackageDatabase;
class PackageExtracter;
class PackageValidator;

class UpdatePool : public EventLoopThread
{
    Q_OBJECT

public:
    // Nothing is owned. The stores are built for content types 0 and 1.
    UpdatePool(const QDir &enginePackagesDir, const QDir &databasePackagesDir, PackageDatabase *engineStore,
               PackageDatabase *databaseStore, audit::AuditLog *auditLog);
    // Stops the thread, waiting for a running validator or extracter, and
    // frees queued files and pool-owned state cells.
    ~UpdatePool() override;

    // setup() of the engine store, then of the database store; the database
    // store's answer.
    bool initDatabases(Extension::ExtensionManager *extensionManager);

    QDir &enginePackagesDir() { return m_enginePackagesDir; }
    QDir &databasePackagesDir() { return m_databasePackagesDir; }
    RemoteFile &metadescriptorFile() { return m_metadescriptorFile; }

    // Public calls for other threads.
    Packages getEnginePackagesByState(int state);
    Packages getDatabasePackagesByState(int state);
    Packages getGlobalAVNames();
    QString getDbPackagesFolderById(const QString &id);
    bool isBrandNewDbPackage(const QString &engineId);
    bool canApplyPackage(const PackageDescriptor &descriptor);
    void errorPackage(const QDir &packageDir);
    void removePackage(const QDir &packageDir);
    void updatePackageInfo(const QDir &packageDir, const DescriptorPtr &descriptor);
    void updateExportedEnginePackages(const QString &packageId, int state);
    void updateExportedDatabasePackages(const QString &packageId, int state);
    // True once the package settled in a state other than -1; false when it
    // was refused, vanished, the wait was interrupted or timed out (then
    // filesHandled is emptied, so the caller keeps its files). timedOut,
    // when given, tells the time-out from the other failures.
    bool applyUploadedPackage(const QString &filePath, QList<QString> &filesHandled, bool *timedOut = nullptr);
    static int readDescriptorContentType(const QString &filePath);
    // The packages of the offer to fetch; empty when the pool is stopped.
    RemoteFileList getPackageDownloadList(const MetaDescriptor &metaDescriptor);
    // Records offer as the accepted metadescriptor of source unless the
    // database holds a higher serial for it (AcceptedOffer::record, in the
    // engine packages' store); stored gets what it holds afterwards. False,
    // with the reason, when that fails or the pool is stopped.
    bool recordOffer(const QString &source, const AcceptedOffer &offer, AcceptedOffer *stored, QString *error);
    // Queues an archive for extraction; the pool then owns zipFile. False,
    // and the caller keeps it, when the pool is stopped.
    bool extractNewPackage(QFile *zipFile, int *state);
    // Takes over a package folder whose files have all arrived and
    // validates it with a pool-owned state cell. Queued to the pool's
    // thread, so it follows the copy requests emitted before it.
    virtual void takeDownloadedPackage(const QDir &packageDir);
    // The rows of both stores, engine packages first.
    Packages packageRecords();
    // True when no pattern is set, when a pattern is a prefix of engineId,
    // or when engineId matches a pattern as a whole regular expression; an
    // invalid expression matches nothing.
    bool isEngineAccepted(const QString &engineId) const;
    void setAcceptedEngines(const QStringList &patterns);
    // A copy of the export map of engine (0) or database (1) packages.
    QMap<QString, int> exportedPackages(int contentType) const;
    // The same calls under the names the pickup folder uses.
    bool canUsePackage(const PackageDescriptor &descriptor) { return canApplyPackage(descriptor); }
    bool uploadPackageAndWait(const QString &filePath, QList<QString> &filesHandled, bool *timedOut = nullptr)
    {
        return applyUploadedPackage(filePath, filesHandled, timedOut);
    }

    // Download list helpers (pool's thread).
    bool checkEngineIdNewer(const QString &current, const QString &newId, bool &matched, bool &sameVersion);
    void addToDownloadList(const MetaDescriptorEntry &entry, int contentType, RemoteFileList *list);
    RemoteFile createPackageFromDescriptor(const MetaDescriptorEntry &entry, int contentType);
    // Whether a package of contentType at version must not be taken because
    // the store of that kind holds a newer version of the same engine id in
    // a kept state (any state but removed), the row of ownFolder left out;
    // logs each refusal (info 7310) with both versions and the intake. A
    // read that fails refuses too. Versions are ordered by
    // comparePackageVersions; a level version is not older. Pins are the
    // caller's to honour: a pinned engine is never held back.
    bool isOlderThanKept(int contentType, const QString &engineId, const QString &version, const QString &intake,
                         const QString &ownFolder = QString());
    // Removes one plain folder name under baseDir (see above).
    bool safeRemoveFolder(const QDir &baseDir, const QString &folderName);
    // engineStore for a folder under enginePackagesDir + "/", else databaseStore.
    PackageDatabase *storeForFolder(const QDir &packageDir) const;

    // Set before the thread starts; nothing in this library sets it.
    bool acceptsDatabaseWithoutEngine = false;

    // The upload wait: its limit and the pause between state reads.
    static constexpr int kUploadWaitMs = 300000;
    static constexpr int kUploadPollMs = 50;

signals:
    void getEnginePackages_signal(vrk::update::Packages *packages);
    void getGlobalAVNames_signal(vrk::update::Packages *packages);
    void getEnginePackagesByState_signal(int state, vrk::update::Packages *packages);
    void getDatabasePackages_signal(vrk::update::Packages *packages);
    void getDatabasePackagesByState_signal(int state, vrk::update::Packages *packages);
    void getPackageDownloadList_signal(vrk::update::MetaDescriptor metaDescriptor,
                                       vrk::update::RemoteFileList *list);
    void packageDownloaded_signal(QDir packageDir, int *state, bool isStateOwned = false);
    void packageGenerated_signal(QDir packageDir);
    void errorPackage_signal(QDir packageDir);
    void removePackage_signal(QDir packageDir);
    void updatePackageInfo_signal(QDir packageDir, vrk::update::DescriptorPtr package);
    void disableEngine_signal(QString engineId, bool *ok);
    void enableEngine_signal(QString engineId, bool *ok);
    void isBrandNewDbPackage_signal(QString engineId, bool *ok);
    void getDbPackagesFolderById_signal(QString id, QString *retval);
    void getEnginePackagesFolderById_signal(QString id, QString *retval);
    void getPackageState_signal(int type, QString packageDir, int *state);
    void uploadPackage_signal(QString filePath, bool &state, QString &engineDir, QList<QString> &filesHandled);
    void extractNewPackage_signal(QFile *zipFile, int *state);
    void copyFiles_signal(QDir sourceDir, QDir targetDir, QStringList files);
    void packageValidated_signal(int state);
    void packageReady_signal(QString engineId, int content);
    void updateExportedEnginePackages_signal(QString packageId, int state);
    void updateExportedDatabasePackages_signal(QString packageId, int state);
    void setPackagePinned_signal(QString engineId, int type, bool state, bool *ok);
    void isPackagePinned_signal(QString engineId, int type, bool *pinned);
    void isPackageUpdatable_signal(QString engineId, QString packageVersion, int type, bool *updatable);

public slots:
    void getEnginePackages_slot(vrk::update::Packages *packages);
    void getGlobalAVNames_slot(vrk::update::Packages *packages);
    void getEnginePackagesByState_slot(int state, vrk::update::Packages *packages);
    void getDatabasePackages_slot(vrk::update::Packages *packages);
    void getDatabasePackagesByState_slot(int state, vrk::update::Packages *packages);
    void getPackageDownloadList_slot(vrk::update::MetaDescriptor metaDescriptor, vrk::update::RemoteFileList *list);
    void packageDownloaded_slot(QDir packageDir, int *state, bool isStateOwned = false);
    void packageGenerated_slot(QDir packageDir);
    void errorPackage_slot(QDir packageDir);
    void removePackage_slot(QDir packageDir);
    void updatePackageInfo_slot(QDir packageDir, vrk::update::DescriptorPtr package);
    void disableEngine_slot(QString engineId, bool *ok);
    void enableEngine_slot(QString engineId, bool *ok);
    void isBrandNewDbPackage_slot(QString engineId, bool *isNew);
    void getDbPackagesFolderById_slot(QString id, QString *retval);
    void getEnginePackagesFolderById_slot(QString id, QString *retval);
    void getPackageState_slot(int type, QString packageDir, int *state);
    void uploadPackage_slot(QString filePath, bool &state, QString &engineDir, QList<QString> &filesHandled);
    void extractNewPackage_slot(QFile *zipFile, int *state);
    void copyFiles_slot(QDir sourceDir, QDir targetDir, QStringList files);
    void extractFinished_slot();
    void validateFinished_slot();
    void updateExportedEnginePackages_slot(QString packageId, int state);
    void updateExportedDatabasePackages_slot(QString packageId, int state);
    void setPackagePinned_slot(QString engineId, int type, bool state, bool *ok);
    void isPackagePinned_slot(QString engineId, int type, bool *pinned);
    void isPackageUpdatable_slot(QString engineId, QString packageVersion, int type, bool *updatable);

protected:
    // Called after a successful disable; nothing here.
    virtual void removeEngineFromAgents(const QString &engineId);
    // Asked for each database package that will be downloaded; false here.
    virtual bool checkDatabasePackage(const MetaDescriptorEntry &entry, const RemoteFile &remoteFile);

    // Opens the pool to calls from other threads for this run.
    void work() override;
    // Once the loop has ended: refuses new calls and serves those already
    // waiting, so none blocks on a loop that is gone. A subclass's own
    // cleanup() calls this one.
    void cleanup() override;

    bool onPoolThread() const;
    bool poolRunning() const;
    // How a public call reaches its slot (see the top of this file).
    const OwnerCall &poolCall() const { return m_poolCall; }

    PackageDatabase *engineStore() const { return m_engineStore; }
    PackageDatabase *databaseStore() const { return m_databaseStore; }
    audit::AuditLog *auditLog() const { return m_auditLog; }

    // The export maps (package id to state), under exportLock.
    mutable QReadWriteLock exportLock;
    QMap<QString, int> exportedEnginePackages;
    QMap<QString, int> exportedDatabasePackages;

private:
    struct ValidationRequest
    {
        QDir packageDir;
        int *state = nullptr;
        bool owned = false;
    };
    struct ExtractionRequest
    {
        QFile *zipFile = nullptr;
        int *state = nullptr;
        bool owned = false;
    };

    void startValidation(const ValidationRequest &request);
    void startExtraction(const ExtractionRequest &request);
    // For the destructor, once the thread has stopped: waits for a running
    // validator or extracter and frees them, queued files and owned cells.
    void drainQueues();

    QDir m_enginePackagesDir;
    QDir m_databasePackagesDir;
    RemoteFile m_metadescriptorFile;
    PackageDatabase *m_engineStore;
    PackageDatabase *m_databaseStore;
    audit::AuditLog *m_auditLog;
    QQueue<ExtractionRequest> m_extractionQueue;
    PackageExtracter *m_extracter = nullptr;
    QQueue<ValidationRequest> m_validationQueue;
    PackageValidator *m_validator = nullptr;
    OwnerCall m_poolCall{this};
    mutable QReadWriteLock m_acceptedLock;
    QStringList m_acceptedEngines;
};

} // namespace vrk::update

Q_DECLARE_METATYPE(QDir)
