/*
 * Runs every access to the engine and database package stores on the pool's own thread and loop.
 * Calls that need an answer go through m_poolCall, which pairs each slot with a signal connected
 * as a blocking queued call, so the caller gets what the slot wrote; calls without an answer emit
 * a signal and return at once. work opens m_poolCall before the loop runs and cleanup closes it
 * afterwards; poolRunning reports that state. The exported-package maps and the accepted-engine
 * patterns sit behind read/write locks and are read directly from any thread.
 */
#include "common/update/updatepool.h"

#include "common/log/logger.h"
#include "common/update/acceptedoffer.h"
#include "common/update/packagedatabase.h"
#include "common/update/packagedescriptor.h"
#include "common/update/packagestate.h"
#include "common/update/packageversion.h"

#include <QRegularExpression>
#include <QThread>

namespace vrk::update {

namespace {

const char kCategory[] = "common.update";

// Queued (not blocking) signals carry these by value.
void registerQueuedTypes()
{
    // A function-local static is initialised once even when pools are built on several threads, so
    // the types are registered a single time.
    static const bool registered = [] {
        qRegisterMetaType<QDir>("QDir");
        // Queued connections copy their arguments, which needs the types registered: QDir for the
        // folder signals, DescriptorPtr for updatePackageInfo_signal.
        qRegisterMetaType<DescriptorPtr>("vrk::update::DescriptorPtr");
        return true;
    }();
    Q_UNUSED(registered);
}

// Type -1 asks both stores, the database store only once the engine store
// said yes; a type of neither kind leaves the answer as it was.
template <typename Ask>
void askStores(int type, PackageDatabase *engineStore, PackageDatabase *databaseStore, bool *answer, Ask ask)
{
    switch (type) {
    case -1:
        *answer = ask(engineStore) && ask(databaseStore);
        break;
    case ContentType::Engine:
        *answer = ask(engineStore);
        break;
    case ContentType::Database:
        *answer = ask(databaseStore);
        break;
    default:
        break;
    }
}

} // namespace

UpdatePool::UpdatePool(const QDir &enginePackagesDir, const QDir &databasePackagesDir, PackageDatabase *engineStore,
                       PackageDatabase *databaseStore, audit::AuditLog *auditLog)
    : m_enginePackagesDir(enginePackagesDir)
    , m_databasePackagesDir(databasePackagesDir)
    , m_engineStore(engineStore)
    , m_databaseStore(databaseStore)
    , m_auditLog(auditLog)
{
    registerQueuedTypes();

    // A signal whose slot writes an answer through a pointer or reference
    // must have run its slot when the emit returns.
    constexpr auto answered = Qt::BlockingQueuedConnection;
    constexpr auto posted = Qt::AutoConnection;
    connect(this, &UpdatePool::getEnginePackages_signal, this, &UpdatePool::getEnginePackages_slot, answered);
    connect(this, &UpdatePool::getGlobalAVNames_signal, this, &UpdatePool::getGlobalAVNames_slot, answered);
    connect(this, &UpdatePool::getEnginePackagesByState_signal, this, &UpdatePool::getEnginePackagesByState_slot,
            answered);
    connect(this, &UpdatePool::getDatabasePackages_signal, this, &UpdatePool::getDatabasePackages_slot, answered);
    connect(this, &UpdatePool::getDatabasePackagesByState_signal, this,
            &UpdatePool::getDatabasePackagesByState_slot, answered);
    connect(this, &UpdatePool::getPackageDownloadList_signal, this, &UpdatePool::getPackageDownloadList_slot,
            answered);
    // Blocking like the queries; takeDownloadedPackage reaches the same slot through a posted call
    // instead.
    connect(this, &UpdatePool::packageDownloaded_signal, this, &UpdatePool::packageDownloaded_slot, answered);
    connect(this, &UpdatePool::packageGenerated_signal, this, &UpdatePool::packageGenerated_slot, posted);
    connect(this, &UpdatePool::errorPackage_signal, this, &UpdatePool::errorPackage_slot, posted);
    connect(this, &UpdatePool::removePackage_signal, this, &UpdatePool::removePackage_slot, posted);
    connect(this, &UpdatePool::updatePackageInfo_signal, this, &UpdatePool::updatePackageInfo_slot, posted);
    connect(this, &UpdatePool::disableEngine_signal, this, &UpdatePool::disableEngine_slot, answered);
    connect(this, &UpdatePool::enableEngine_signal, this, &UpdatePool::enableEngine_slot, answered);
    connect(this, &UpdatePool::isBrandNewDbPackage_signal, this, &UpdatePool::isBrandNewDbPackage_slot, answered);
    connect(this, &UpdatePool::getDbPackagesFolderById_signal, this, &UpdatePool::getDbPackagesFolderById_slot,
            answered);
    connect(this, &UpdatePool::getEnginePackagesFolderById_signal, this,
            &UpdatePool::getEnginePackagesFolderById_slot, answered);
    connect(this, &UpdatePool::getPackageState_signal, this, &UpdatePool::getPackageState_slot, answered);
    connect(this, &UpdatePool::uploadPackage_signal, this, &UpdatePool::uploadPackage_slot, answered);
    connect(this, &UpdatePool::extractNewPackage_signal, this, &UpdatePool::extractNewPackage_slot, answered);
    connect(this, &UpdatePool::copyFiles_signal, this, &UpdatePool::copyFiles_slot, posted);
    connect(this, &UpdatePool::updateExportedEnginePackages_signal, this,
            &UpdatePool::updateExportedEnginePackages_slot, posted);
    connect(this, &UpdatePool::updateExportedDatabasePackages_signal, this,
            &UpdatePool::updateExportedDatabasePackages_slot, posted);
    connect(this, &UpdatePool::setPackagePinned_signal, this, &UpdatePool::setPackagePinned_slot, answered);
    connect(this, &UpdatePool::isPackagePinned_signal, this, &UpdatePool::isPackagePinned_slot, answered);
    connect(this, &UpdatePool::isPackageUpdatable_signal, this, &UpdatePool::isPackageUpdatable_slot, answered);
}

UpdatePool::~UpdatePool()
{
    stop();
    drainQueues();
}

bool UpdatePool::initDatabases(Extension::ExtensionManager *extensionManager)
{
    // The stores' setup results are not examined, so this always answers true.
    m_engineStore->setup(extensionManager);
    m_databaseStore->setup(extensionManager);
    return true;
}

bool UpdatePool::onPoolThread() const
{
    // True only while the calling code runs inside this thread's own run, not merely in any thread
    // that holds the object.
    return QThread::currentThread() == this;
}

bool UpdatePool::poolRunning() const
{
    return m_poolCall.ownerRunning();
}

void UpdatePool::work()
{
    m_poolCall.open();
    EventLoopThread::work();
}

void UpdatePool::cleanup()
{
    // A caller let in before the close has posted, or is about to post, a
    // call the ended loop will never take.
    m_poolCall.close();
    EventLoopThread::cleanup();
}

PackageDatabase *UpdatePool::storeForFolder(const QDir &packageDir) const
{
    // The trailing '/' keeps a sibling such as "/data/engines2/x" out of the engine root
    // "/data/engines"; that folder, and the root itself, go to the database store.
    const QString engineRoot = m_enginePackagesDir.absolutePath() + QLatin1Char('/');
    return packageDir.absolutePath().startsWith(engineRoot) ? m_engineStore : m_databaseStore;
}

// Public calls.

Packages UpdatePool::getEnginePackagesByState(int state)
{
    return m_poolCall.ask(Packages(), &UpdatePool::getEnginePackagesByState_slot,
                          &UpdatePool::getEnginePackagesByState_signal, state, OwnerCall::answer);
}

Packages UpdatePool::getDatabasePackagesByState(int state)
{
    return m_poolCall.ask(Packages(), &UpdatePool::getDatabasePackagesByState_slot,
                          &UpdatePool::getDatabasePackagesByState_signal, state, OwnerCall::answer);
}

Packages UpdatePool::getGlobalAVNames()
{
    return m_poolCall.ask(Packages(), &UpdatePool::getGlobalAVNames_slot, &UpdatePool::getGlobalAVNames_signal,
                          OwnerCall::answer);
}

QString UpdatePool::getDbPackagesFolderById(const QString &id)
{
    return m_poolCall.ask(QString(), &UpdatePool::getDbPackagesFolderById_slot,
                          &UpdatePool::getDbPackagesFolderById_signal, id, OwnerCall::answer);
}

bool UpdatePool::isBrandNewDbPackage(const QString &engineId)
{
    return m_poolCall.ask(false, &UpdatePool::isBrandNewDbPackage_slot, &UpdatePool::isBrandNewDbPackage_signal,
                          engineId, OwnerCall::answer);
}

bool UpdatePool::canApplyPackage(const PackageDescriptor &descriptor)
{
    const QString &engineId = descriptor.engine.id;
    const int type = descriptor.contentType;
    // Three checks in order, each stopping at the first refusal: pinned, then not updatable, then
    // older than a version already kept.
    if (m_poolCall.ask(false, &UpdatePool::isPackagePinned_slot, &UpdatePool::isPackagePinned_signal, engineId, type,
                       OwnerCall::answer))
        return false;
    if (!m_poolCall.ask(false, &UpdatePool::isPackageUpdatable_slot, &UpdatePool::isPackageUpdatable_signal, engineId,
                        descriptor.packageVersion, type, OwnerCall::answer))
        return false;
    // Asked only of an update, so a level version stays the updatable
    // check's. No signal of its own: the signals and slots keep their
    // indexes.
    bool older = true;
    const auto ask = [&] {
        if (type == ContentType::Engine || type == ContentType::Database)
            older = isOlderThanKept(type, engineId, descriptor.packageVersion, QStringLiteral("pickup folder"));
    };
    m_poolCall.run(ask);
    return !older;
}

// The calls below carry no answer: from another thread their signal is
// posted and runs once the pool's loop takes it.

void UpdatePool::errorPackage(const QDir &packageDir)
{
    // Returns without waiting; the slot runs later on the pool's loop.
    emit errorPackage_signal(packageDir);
}

void UpdatePool::removePackage(const QDir &packageDir)
{
    emit removePackage_signal(packageDir);
}

void UpdatePool::updatePackageInfo(const QDir &packageDir, const DescriptorPtr &descriptor)
{
    emit updatePackageInfo_signal(packageDir, descriptor);
}

void UpdatePool::updateExportedEnginePackages(const QString &packageId, int state)
{
    emit updateExportedEnginePackages_signal(packageId, state);
}

void UpdatePool::updateExportedDatabasePackages(const QString &packageId, int state)
{
    emit updateExportedDatabasePackages_signal(packageId, state);
}

// Queries.

void UpdatePool::getEnginePackages_slot(Packages *packages)
{
    *packages = m_engineStore->fetchPackages();
}

void UpdatePool::getGlobalAVNames_slot(Packages *packages)
{
    *packages = m_engineStore->fetchGlobalAVNames();
}

void UpdatePool::getEnginePackagesByState_slot(int state, Packages *packages)
{
    *packages = m_engineStore->fetchPackagesByState(state);
}

void UpdatePool::getDatabasePackages_slot(Packages *packages)
{
    *packages = m_databaseStore->fetchPackages();
}

void UpdatePool::getDatabasePackagesByState_slot(int state, Packages *packages)
{
    *packages = m_databaseStore->fetchPackagesByState(state);
}

void UpdatePool::isBrandNewDbPackage_slot(QString engineId, bool *isNew)
{
    *isNew = m_databaseStore->isBrandNew(engineId);
}

void UpdatePool::getDbPackagesFolderById_slot(QString id, QString *retval)
{
    *retval = m_databaseStore->selectLatestFolderById(id, false);
}

void UpdatePool::getEnginePackagesFolderById_slot(QString id, QString *retval)
{
    *retval = m_engineStore->selectLatestFolderById(id, false);
}

void UpdatePool::getPackageState_slot(int type, QString packageDir, int *state)
{
    // Any other type, including -1, answers -1 rather than a state.
    switch (type) {
    case ContentType::Engine:
        *state = m_engineStore->fetchPackageStateByFolder(packageDir);
        break;
    case ContentType::Database:
        *state = m_databaseStore->fetchPackageStateByFolder(packageDir);
        break;
    default:
        *state = -1;
    }
}

void UpdatePool::isPackagePinned_slot(QString engineId, int type, bool *pinned)
{
    askStores(type, m_engineStore, m_databaseStore, pinned,
              [&](PackageDatabase *store) { return store->isPinned(engineId); });
}

void UpdatePool::isPackageUpdatable_slot(QString engineId, QString packageVersion, int type, bool *updatable)
{
    askStores(type, m_engineStore, m_databaseStore, updatable,
              [&](PackageDatabase *store) { return store->isUpdatable(engineId, packageVersion); });
}

bool UpdatePool::isOlderThanKept(int contentType, const QString &engineId, const QString &version,
                                 const QString &intake, const QString &ownFolder)
{
    // Every type other than Engine, including -1, is looked up in the database store.
    PackageDatabase *store = contentType == ContentType::Engine ? m_engineStore : m_databaseStore;
    const QString typeName = contentType == ContentType::Engine ? QStringLiteral("engine") : QStringLiteral("database");
    QList<PackageRecord> kept;
    if (!store->fetchKeptPackagesOfEngine(engineId, kept)) {
        // Nothing is known to be older; taking it could roll the engine back.
        VRK_LOG(Log::LevelInfo, 7310, kCategory, "Package version not taken", logField("engineId", engineId),
                logField("contentType", typeName), logField("version", version), logField("keptVersion", QString()),
                logField("intake", intake), logField("reason", QStringLiteral("the versions held could not be read")));
        return true;
    }
    // Of the versions held that are newer, the newest names the refusal.
    const PackageRecord *newest = nullptr;
    // Example: candidate 2.0 with kept 1.5, 2.0 and 3.0: 1.5 and 2.0 are skipped as not newer, 3.0
    // is kept as newest, and the refusal names 3.0. A level version never refuses on its own.
    for (const PackageRecord &package : qAsConst(kept)) {
        // The candidate's own folder, when given, is not compared with itself.
        if (!ownFolder.isEmpty() && package.folder == ownFolder)
            continue;
        if (comparePackageVersions(contentType, version, package.version) >= 0)
            continue;
        if (!newest || comparePackageVersions(contentType, package.version, newest->version) > 0)
            newest = &package;
    }
    if (!newest)
        return false;
    // Looks up the state's name by its value in the names map, falling back to the number when it
    // has none.
    const QString stateName = PackageState::names().key(newest->state, QString::number(newest->state));
    VRK_LOG(Log::LevelInfo, 7310, kCategory, "Package version not taken", logField("engineId", engineId),
            logField("contentType", typeName), logField("version", version),
            logField("keptVersion", newest->version), logField("intake", intake),
            logField("reason", QStringLiteral("older than version %1 held in state %2, not pinned")
                                   .arg(newest->version, stateName)));
    return true;
}

// Pinning, switching and export records.

void UpdatePool::setPackagePinned_slot(QString engineId, int type, bool state, bool *ok)
{
    switch (type) {
    case -1:
        *ok = m_engineStore->pinEngine(engineId, state) && m_databaseStore->pinEngine(engineId, state);
        // Only a success is logged here; a failed pin or unpin leaves no message.
        if (*ok && state)
            VRK_LOG(Log::LevelInfo, 3634, kCategory, "Engine and database are pinned", logField("engineId", engineId));
        else if (*ok)
            VRK_LOG(Log::LevelInfo, 3635, kCategory, "Engine and database are unpinned",
                    logField("engineId", engineId));
        break;
    case ContentType::Engine:
        *ok = m_engineStore->pinEngine(engineId, state);
        if (*ok && state)
            VRK_LOG(Log::LevelInfo, 3632, kCategory, "Engine is pinned", logField("engineId", engineId));
        else if (*ok)
            VRK_LOG(Log::LevelInfo, 3633, kCategory, "Engine is unpinned", logField("engineId", engineId));
        break;
    case ContentType::Database:
        *ok = m_databaseStore->pinEngine(engineId, state);
        if (*ok && state)
            VRK_LOG(Log::LevelInfo, 3630, kCategory, "Database is pinned", logField("engineId", engineId));
        else if (*ok)
            VRK_LOG(Log::LevelInfo, 3631, kCategory, "Database is unpinned", logField("engineId", engineId));
        break;
    default:
        // An unknown type leaves *ok as the caller set it.
        break;
    }
}

void UpdatePool::disableEngine_slot(QString engineId, bool *ok)
{
    *ok = m_engineStore->toggleEngineOnOff(engineId, PackageState::Disabled);
    // The engine is taken from the agents only after the store has recorded it as disabled.
    if (*ok)
        removeEngineFromAgents(engineId);
}

void UpdatePool::enableEngine_slot(QString engineId, bool *ok)
{
    *ok = m_engineStore->toggleEngineOnOff(engineId, PackageState::Downloaded);
}

void UpdatePool::updateExportedEnginePackages_slot(QString packageId, int state)
{
    // The write lock keeps exportedPackages, which reads from other threads under the read lock,
    // from seeing a map being changed.
    QWriteLocker locker(&exportLock);
    // A later state for the same id replaces the earlier one.
    exportedEnginePackages.insert(packageId, state);
}

void UpdatePool::updateExportedDatabasePackages_slot(QString packageId, int state)
{
    QWriteLocker locker(&exportLock);
    exportedDatabasePackages.insert(packageId, state);
}

RemoteFileList UpdatePool::getPackageDownloadList(const MetaDescriptor &metaDescriptor)
{
    return m_poolCall.ask(RemoteFileList(), &UpdatePool::getPackageDownloadList_slot,
                          &UpdatePool::getPackageDownloadList_signal, metaDescriptor, OwnerCall::answer);
}

bool UpdatePool::recordOffer(const QString &source, const AcceptedOffer &offer, AcceptedOffer *stored,
                             QString *error)
{
    bool recorded = false;
    // Preset so the caller gets a reason even when the lambda never runs; *error is written only
    // on failure.
    QString reason = QStringLiteral("Update pool is not running");
    m_poolCall.run([&] {
        // Offers are recorded in the engine store only; the database store is never consulted.
        if (m_engineStore)
            recorded = AcceptedOffer::record(*m_engineStore, source, offer, stored, &reason);
        else
            reason = QStringLiteral("Update pool has no package store");
    });
    if (!recorded)
        *error = reason;
    return recorded;
}

bool UpdatePool::extractNewPackage(QFile *zipFile, int *state)
{
    return m_poolCall.call(&UpdatePool::extractNewPackage_slot, &UpdatePool::extractNewPackage_signal, zipFile, state);
}

void UpdatePool::takeDownloadedPackage(const QDir &packageDir)
{
    // Queued even on the pool's thread: copies requested before must land
    // in the folder before validation reads it.
    QMetaObject::invokeMethod(
        this, [this, packageDir] { packageDownloaded_slot(packageDir, nullptr, false); }, Qt::QueuedConnection);
}

Packages UpdatePool::packageRecords()
{
    // Two separate round trips to the pool, engine records first; the stores can change between
    // them.
    const Packages engines = m_poolCall.ask(Packages(), &UpdatePool::getEnginePackages_slot,
                                            &UpdatePool::getEnginePackages_signal, OwnerCall::answer);
    return engines
           + m_poolCall.ask(Packages(), &UpdatePool::getDatabasePackages_slot, &UpdatePool::getDatabasePackages_signal,
                            OwnerCall::answer);
}

bool UpdatePool::isEngineAccepted(const QString &engineId) const
{
    QReadLocker locker(&m_acceptedLock);
    // An empty list accepts every engine.
    if (m_acceptedEngines.isEmpty())
        return true;
    for (const QString &pattern : m_acceptedEngines) {
        // Each pattern is tried first as a plain prefix, then as a whole-id regular expression:
        // "av" accepts "avscan", "a.*z" accepts "abcz".
        if (engineId.startsWith(pattern))
            return true;
        // The anchors make the expression match the whole id; a pattern that is not a valid
        // expression is only tried as a prefix.
        const QRegularExpression whole(QLatin1Char('^') + pattern + QLatin1Char('$'));
        if (whole.isValid() && whole.match(engineId).hasMatch())
            return true;
    }
    return false;
}

void UpdatePool::setAcceptedEngines(const QStringList &patterns)
{
    QWriteLocker locker(&m_acceptedLock);
    // Replaces the whole list; later checks see only the new patterns.
    m_acceptedEngines = patterns;
}

QMap<QString, int> UpdatePool::exportedPackages(int contentType) const
{
    QReadLocker locker(&exportLock);
    // The map is returned as a copy, so the caller can go through it after the lock is released.
    return contentType == ContentType::Engine ? exportedEnginePackages : exportedDatabasePackages;
}

void UpdatePool::removeEngineFromAgents(const QString &engineId)
{
    Q_UNUSED(engineId);
}

bool UpdatePool::checkDatabasePackage(const MetaDescriptorEntry &entry, const RemoteFile &remoteFile)
{
    Q_UNUSED(entry);
    Q_UNUSED(remoteFile);
    return false;
}

} // namespace vrk::update
