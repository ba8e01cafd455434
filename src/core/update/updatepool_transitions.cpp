// Package state transitions after the download. Each slot writes to ok
// whether its state change was stored; only a stored change is audited,
// counted or followed by deleting a folder.

#include "core/update/updatepool.h"

#include "common/audit/auditlog.h"
#include "common/log/logger.h"
#include "common/update/packagedatabase.h"
#include "common/update/packagestate.h"
#include "common/update/updatevocabulary.h"

#include <QFileInfo>

namespace vrk::core {

namespace {

namespace PackageState = update::PackageState;

// Log category passed to every log call in this file.
const char kCategory[] = "core.update";

// Passed as the user field of every audit entry written by these slots.
const QString kUser = QStringLiteral("localhost");
const QString kAuditCategory = QStringLiteral("update");
// The entry kind tells engine and database entries apart within the one audit category above.
const QString kEngineKind = QStringLiteral("engine");
const QString kDatabaseKind = QStringLiteral("database");

// "<name> (<platform>)": the platform is the engine id's last part.
QString auditSubject(const update::Package &package)
{
    // Worked example: name "Yara" and engineId "yara_5_linux" give "Yara (linux)", since section
    // with -1 takes the text after the last '_'; an id without '_' is used whole.
    return QStringLiteral("%1 (%2)").arg(package.name, package.engineId.section(QLatin1Char('_'), -1));
}

void missing(quint64 id, const char *message, const QString &engineId)
{
    // Logged at info level only; each caller then sets ok to false itself and returns.
    VRK_LOG(Log::LevelInfo, id, kCategory, message, logField("id", engineId));
}

// A folder already gone is what deleting it would have left; a dangling
// link still has to go.
bool onDisk(const QString &path)
{
    const QFileInfo info(path);
    // exists() follows a link to its target, so a link whose target is gone reports false there
    // and is caught only by isSymLink().
    return info.exists() || info.isSymLink();
}

} // namespace

// Moves the engine's Downloaded package to Staging. An empty engineId from the fetch is how no
// match shows, and ok is then false; otherwise ok is whatever the store reports for the state
// update.
void UpdatePool::setEngineStaging_slot(QString engineId, bool *ok)
{
    const update::Package package = engineStore()->fetchPackageOfEngine(engineId, PackageState::Downloaded);
    if (package.engineId.isEmpty()) {
        missing(288, "No engine with given id in downloaded state to staging", engineId);
        *ok = false;
        return;
    }
    *ok = engineStore()->updateState(package.folder, PackageState::Staging);
}

// The database counterpart of setEngineStaging_slot, working on databaseStore() instead of
// engineStore().
void UpdatePool::setDatabaseStaging_slot(QString engineId, bool *ok)
{
    const update::Package package = databaseStore()->fetchPackageOfEngine(engineId, PackageState::Downloaded);
    if (package.engineId.isEmpty()) {
        missing(414, "No database with given id in downloaded state to staging", engineId);
        *ok = false;
        return;
    }
    *ok = databaseStore()->updateState(package.folder, PackageState::Staging);
}

void UpdatePool::activateEngine_slot(QString engineId, bool *ok)
{
    // For a disabled engine nothing is changed, and ok keeps whatever value the caller gave it.
    if (engineStore()->isEngineDisabled(engineId))
        return;
    const update::Package staging = engineStore()->fetchPackageOfEngine(engineId, PackageState::Staging);
    if (staging.engineId.isEmpty()) {
        missing(286, "No engine with given id in staging stage to activate", engineId);
        *ok = false;
        return;
    }
    // The old production package is retired by the statement that promotes
    // the new one, so the engine is never without production; its folder
    // goes only once that is stored.
    const update::Package production = engineStore()->fetchPackageOfEngine(engineId, PackageState::Production);
    if (!engineStore()->activatePackage(staging.folder, production.folder)) {
        *ok = false;
        return;
    }
    // The state change of the old package was stored by activatePackage, so only its descriptor
    // and folder are left to remove here.
    if (!production.engineId.isEmpty())
        retireProductionEngine(production);
    // Counters and permanently failed versions kept for this engine are dropped, so the newly
    // activated version starts with none recorded.
    engineStats.remove(engineId);
    engineFailedVersions.remove(engineId);
    auditLog()->insertLog(kAuditCategory, auditSubject(staging), kEngineKind, 0,
                          QStringLiteral("Activated version %1").arg(staging.version), kUser);
    *ok = true;
}

void UpdatePool::activateDatabase_slot(QString engineId, bool *ok)
{
    // The engine's disabled state is checked on the engine store, but the rollback acts on the
    // database store, and ok reports that rollback's result.
    if (engineStore()->isEngineDisabled(engineId)) {
        rollbackDatabaseState_slot(engineId, ok);
        return;
    }
    const update::Package staging = databaseStore()->fetchPackageOfEngine(engineId, PackageState::Staging);
    // A new database may be what the failed engine lacked: it gets another
    // test, whether or not this database can be activated.
    const update::Package failedEngine = engineStore()->fetchPackageOfEngine(engineId, PackageState::PermanentlyFailed);
    if (failedEngine.engineId == engineId) {
        VRK_LOG(Log::LevelDebug, 987, kCategory,
                "New database is activated for permanently failed engine, reset state to downloaded",
                logField("id", engineId));
        // The result of this reset is not checked, and it runs before the staging check below, so
        // it happens even when no database is activated.
        engineStore()->updateState(failedEngine.folder, PackageState::Downloaded);
    }
    if (staging.engineId.isEmpty()) {
        missing(412, "No database with given id in staging stage to activate", engineId);
        *ok = false;
        return;
    }
    const update::Package production = databaseStore()->fetchPackageOfEngine(engineId, PackageState::Production);
    if (!databaseStore()->activatePackage(staging.folder, production.folder)) {
        *ok = false;
        return;
    }
    if (!production.engineId.isEmpty()) {
        // Same removal as retireProductionEngine, but against the database packages directory: the
        // descriptor is forgotten first, then the folder goes.
        QDir &baseDir = databasePackagesDir();
        update::forgetDescriptor(baseDir.absoluteFilePath(production.descPath));
        const QString path = baseDir.absoluteFilePath(production.folder);
        // A folder already gone skips removal silently; a failed removal is only logged, and the
        // activation still reports ok as true.
        if (onDisk(path) && !safeRemoveFolder(baseDir, production.folder))
            VRK_LOG(Log::LevelWarning, 1793, kCategory, "Removing database folder failed", logField("folder", path));
    }
    databaseStats.remove(engineId);
    databaseFailedVersions.remove(engineId);
    auditLog()->insertLog(kAuditCategory, auditSubject(staging), kDatabaseKind, 0,
                          QStringLiteral("Activated version %1").arg(staging.version), kUser);
    *ok = true;
}

void UpdatePool::rollbackEngineState_slot(QString engineId, bool *ok)
{
    // As in activateEngine_slot, a disabled engine returns without touching ok.
    if (engineStore()->isEngineDisabled(engineId))
        return;
    const update::Package package = engineStore()->fetchPackageOfEngine(engineId, PackageState::Staging);
    if (package.engineId.isEmpty()) {
        missing(470, "No engine with given id in staging stage to set to downloaded", engineId);
        *ok = false;
        return;
    }
    *ok = engineStore()->updateState(package.folder, PackageState::Downloaded);
}

void UpdatePool::failEngine_slot(QString engineId, bool permanently, bool *ok)
{
    if (engineStore()->isEngineDisabled(engineId))
        return;
    const update::Package package = engineStore()->fetchPackageOfEngine(engineId, PackageState::Staging);
    if (package.engineId.isEmpty()) {
        missing(287, "No engine with given id in staging stage to set to failed", engineId);
        *ok = false;
        return;
    }
    // Example: permanently true stores PermanentlyFailed, which activateDatabase_slot later resets
    // to Downloaded when a new database for this engine is activated.
    const int state = permanently ? PackageState::PermanentlyFailed : PackageState::TemporarilyFailed;
    if (!engineStore()->updateState(package.folder, state)) {
        *ok = false;
        return;
    }
    // Only permanent failures are recorded, keyed by engine id; a temporary failure leaves
    // engineFailedVersions as it was.
    if (permanently)
        engineFailedVersions.insert(engineId, package.version);
    auditLog()->insertLog(kAuditCategory, auditSubject(package), kEngineKind, 2,
                          QStringLiteral("Activation failed, version %1").arg(package.version), kUser);
    *ok = true;
}

// No disabled check here, because activateDatabase_slot and failDatabase_slot call this for
// disabled engines and rely on it doing the rollback.
void UpdatePool::rollbackDatabaseState_slot(QString engineId, bool *ok)
{
    const update::Package package = databaseStore()->fetchPackageOfEngine(engineId, PackageState::Staging);
    if (package.engineId.isEmpty()) {
        missing(471, "No database with given id in staging stage to set to downloaded", engineId);
        *ok = false;
        return;
    }
    *ok = databaseStore()->updateState(package.folder, PackageState::Downloaded);
}

void UpdatePool::failDatabase_slot(QString engineId, bool permanently, bool *ok)
{
    // A disabled engine's staged database goes back to Downloaded rather than being marked failed,
    // and ok reports that rollback.
    if (engineStore()->isEngineDisabled(engineId)) {
        rollbackDatabaseState_slot(engineId, ok);
        return;
    }
    const update::Package package = databaseStore()->fetchPackageOfEngine(engineId, PackageState::Staging);
    if (package.engineId.isEmpty()) {
        missing(413, "No database with given id in staging stage to set to failed", engineId);
        *ok = false;
        return;
    }
    const int state = permanently ? PackageState::PermanentlyFailed : PackageState::TemporarilyFailed;
    if (!databaseStore()->updateState(package.folder, state)) {
        *ok = false;
        return;
    }
    if (permanently)
        databaseFailedVersions.insert(engineId, package.version);
    auditLog()->insertLog(kAuditCategory, auditSubject(package), kDatabaseKind, 1,
                          QStringLiteral("Activation failed, version %1").arg(package.version), kUser);
    *ok = true;
}

// Marks the engine's production package Removed; its descriptor and folder are removed only when
// the store reports the state change as stored.
void UpdatePool::retireProductionEngine(const QString &engineId)
{
    const update::Package production = engineStore()->fetchPackageOfEngine(engineId, PackageState::Production);
    if (production.engineId.isEmpty())
        return;
    if (engineStore()->updateState(production.folder, PackageState::Removed))
        retireProductionEngine(production);
}

void UpdatePool::retireProductionEngine(const update::Package &retired)
{
    QDir &baseDir = enginePackagesDir();
    // Both the descriptor path and the folder are relative to enginePackagesDir(), and the
    // descriptor is forgotten before the folder is deleted.
    update::forgetDescriptor(baseDir.absoluteFilePath(retired.descPath));
    const QString path = baseDir.absoluteFilePath(retired.folder);
    if (onDisk(path) && !safeRemoveFolder(baseDir, retired.folder))
        VRK_LOG(Log::LevelWarning, 1792, kCategory, "Removing package folder failed", logField("folder", path));
}

} // namespace vrk::core
