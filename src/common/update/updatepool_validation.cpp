// The pool's validation and extraction queues and the slots that drop a
// package: one validator and one extracter at a time, later requests in
// arrival order.

#include "common/update/updatepool.h"

#include "common/audit/auditlog.h"
#include "common/log/logger.h"
#include "common/update/packagedatabase.h"
#include "common/update/packagedescriptor.h"
#include "common/update/packageextracter.h"
#include "common/update/packagestate.h"
#include "common/update/packagevalidator.h"
#include "common/update/updatepackage.h"

#include <QFile>
#include <QFileInfo>

#include <memory>

namespace vrk::update {

namespace {

const char kCategory[] = "common.update";
const QString kAuditCategory = QStringLiteral("update");
const QString kAuditHost = QStringLiteral("localhost");

QString contentTypeName(const PackageDescriptor *descriptor)
{
    if (descriptor && descriptor->contentType == ContentType::Engine)
        return QStringLiteral("engine");
    if (descriptor && descriptor->contentType == ContentType::Database)
        return QStringLiteral("database");
    return QStringLiteral("unknown");
}

// "<engine name> (<platform>)", the platform being the id's last part.
QString auditSubject(const PackageDescriptor *descriptor)
{
    if (!descriptor)
        return QStringLiteral("unknown");
    return descriptor->engine.name + QStringLiteral(" (") + descriptor->engine.id.split(QLatin1Char('_')).last()
        + QLatin1Char(')');
}

// Deletes packageDir only when it is a package folder: one plain name right
// under one of the two package folders. The folder names come from callers
// and rows, which must not decide what else this process deletes. A folder
// already gone counts as removed (the store deletes the folder of a row it
// removes); a link goes as a link.
bool removePackageFolder(const QDir &packageDir, const QDir &engineDir, const QDir &databaseDir)
{
    const QString target = QDir::cleanPath(packageDir.absolutePath());
    const QString name = QFileInfo(target).fileName();
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    const QString parent = QFileInfo(target).path();
    if (parent != QDir::cleanPath(engineDir.absolutePath()) && parent != QDir::cleanPath(databaseDir.absolutePath()))
        return false;
    const QFileInfo info(target);
    if (info.isSymLink())
        return QFile::remove(target);
    if (!info.exists())
        return true;
    return QDir(target).removeRecursively();
}

} // namespace

void UpdatePool::packageDownloaded_slot(QDir packageDir, int *state, bool isStateOwned)
{
    ValidationRequest request{packageDir, state, isStateOwned};
    if (!request.state) {
        request.state = new int(PackageState::Downloading);
        request.owned = true;
    }
    // Through the queue even when idle: a request made while the last one
    // is being announced must not pass those still waiting.
    m_validationQueue.enqueue(request);
    if (!m_validator)
        startValidation(m_validationQueue.dequeue());
}

void UpdatePool::startValidation(const ValidationRequest &request)
{
    auto *package = new UpdatePackage(request.packageDir, kDescriptorFileName, false);
    m_validator = new PackageValidator(package, request.state, request.owned);
    connect(m_validator, &QThread::finished, this, &UpdatePool::validateFinished_slot);
    m_validator->start(QThread::InheritPriority);
}

void UpdatePool::validateFinished_slot()
{
    // Only the running validator's own finish counts; a stray call finds it
    // still running or none at all.
    if (!m_validator || m_validator->isRunning())
        return;
    std::unique_ptr<PackageValidator> validator(m_validator);
    m_validator = nullptr;
    validator->wait();

    std::unique_ptr<UpdatePackage> package(validator->package());
    int *state = validator->state();
    const QDir packageDir = package->dir();
    const PackageDescriptor *descriptor = package->descriptor();

    // The folder, not the descriptor, says which table holds the row: a
    // descriptor of the other kind must not land in the wrong one.
    PackageDatabase *store = storeForFolder(packageDir);
    const int expectedType = store == m_engineStore ? ContentType::Engine : ContentType::Database;
    if (*state == PackageState::Downloaded && (!descriptor || descriptor->contentType != expectedType))
        *state = PackageState::DownloadFailed;
    // The descriptor, not the offer that named the package, says which
    // version arrived; the package's own row is no reason to refuse it.
    const bool olderThanKept = *state == PackageState::Downloaded && !store->isPinned(descriptor->engine.id)
        && isOlderThanKept(expectedType, descriptor->engine.id, descriptor->packageVersion,
                           QStringLiteral("validation"), packageDir.dirName());

    if (olderThanKept) {
        // Dropped with its row, as a failed package is, so nothing of it is
        // kept; -1 is the outcome of a package that is no more.
        if (m_auditLog) {
            m_auditLog->insertLog(kAuditCategory, auditSubject(descriptor), contentTypeName(descriptor), 1,
                                  QStringLiteral("Older version %1 not taken").arg(descriptor->packageVersion),
                                  kAuditHost);
        }
        removePackage_slot(packageDir);
        *state = -1;
    } else if (*state != PackageState::Downloaded) {
        // content_invalid included: a row left "downloading" would refuse
        // every later upload of its engine.
        if (m_auditLog) {
            m_auditLog->insertLog(kAuditCategory, auditSubject(descriptor), contentTypeName(descriptor), 1,
                                  QStringLiteral("Error in package download"), kAuditHost);
        }
        VRK_LOG(Log::LevelWarning, 670, kCategory, "Package download failed",
                logField("packageDir", packageDir.absolutePath()));
        removePackage_slot(packageDir);
    } else {
        if (m_auditLog) {
            m_auditLog->insertLog(kAuditCategory, auditSubject(descriptor), contentTypeName(descriptor), 0,
                                  QStringLiteral("Successfully downloaded version %1").arg(descriptor->packageVersion),
                                  kAuditHost);
        }
        if (descriptor->contentType == ContentType::Engine && m_engineStore->isEngineDisabled(descriptor->engine.id))
            *state = PackageState::Disabled;
        VRK_LOG(Log::LevelInfo, 671, kCategory, "Package successfully downloaded",
                logField("packageDir", packageDir.absolutePath()));
        VRK_LOG(Log::LevelInfo, 2321, kCategory, "Checksum validation of package content is ok",
                logField("packageDir", packageDir.path()), logField("descriptor", descriptor->path()),
                logField("packageName", descriptor->archive.name), logField("type", contentTypeName(descriptor)),
                logField("filesChecked", int(descriptor->files.size())));
        store->updateState(packageDir.dirName(), *state);
        emit packageReady_signal(descriptor->engine.id, descriptor->contentType);
    }

    const int outcome = *state;
    package.reset();
    emit packageValidated_signal(outcome);
    if (validator->ownsState())
        delete state;
    validator.reset();
    // A receiver of the notifications may have started the next one.
    if (!m_validator && !m_validationQueue.isEmpty())
        startValidation(m_validationQueue.dequeue());
}

void UpdatePool::extractNewPackage_slot(QFile *zipFile, int *state)
{
    m_extractionQueue.enqueue({zipFile, state, false});
    if (!m_extracter)
        startExtraction(m_extractionQueue.dequeue());
}

void UpdatePool::startExtraction(const ExtractionRequest &request)
{
    m_extracter = new PackageExtracter(request.zipFile, request.state);
    connect(m_extracter, &QThread::finished, this, &UpdatePool::extractFinished_slot);
    m_extracter->start(QThread::InheritPriority);
}

void UpdatePool::extractFinished_slot()
{
    if (!m_extracter || m_extracter->isRunning())
        return;
    std::unique_ptr<PackageExtracter> extracter(m_extracter);
    m_extracter = nullptr;
    extracter->wait();

    // Empty only when there was no archive, and then no folder to name.
    const QString folder = extracter->targetDirectory();
    if (extracter->succeeded()) {
        packageDownloaded_slot(QDir(folder), extracter->state(), extracter->ownsState());
    } else {
        if (!folder.isEmpty())
            removePackage_slot(QDir(folder));
        if (extracter->ownsState())
            delete extracter->state();
    }
    extracter.reset();
    if (!m_extracter && !m_extractionQueue.isEmpty())
        startExtraction(m_extractionQueue.dequeue());
}

void UpdatePool::errorPackage_slot(QDir packageDir)
{
    const QString folder = packageDir.dirName();
    storeForFolder(packageDir)->setErrorPackage(folder);
    VRK_LOG(Log::LevelInfo, 1097, kCategory, "Package has been marked failed", logField("directory", folder));
    if (removePackageFolder(packageDir, m_enginePackagesDir, m_databasePackagesDir)) {
        VRK_LOG(Log::LevelInfo, 1786, kCategory, "Package folder was removed",
                logField("directory", packageDir.absolutePath()));
    } else {
        VRK_LOG(Log::LevelInfo, 1099, kCategory, "Package folder could not be removed",
                logField("directory", packageDir.absolutePath()));
    }
}

void UpdatePool::removePackage_slot(QDir packageDir)
{
    const QString folder = packageDir.dirName();
    storeForFolder(packageDir)->removePackage(folder);
    VRK_LOG(Log::LevelInfo, 614, kCategory, "Package has been removed", logField("directory", folder));
    if (removePackageFolder(packageDir, m_enginePackagesDir, m_databasePackagesDir)) {
        VRK_LOG(Log::LevelInfo, 615, kCategory, "Package folder was removed",
                logField("directory", packageDir.absolutePath()));
    } else {
        VRK_LOG(Log::LevelInfo, 616, kCategory, "Package folder could not be removed",
                logField("directory", packageDir.absolutePath()));
    }
}

void UpdatePool::updatePackageInfo_slot(QDir packageDir, DescriptorPtr package)
{
    if (!package)
        return;
    PackageDatabase *store = nullptr;
    if (package->contentType == ContentType::Engine)
        store = m_engineStore;
    else if (package->contentType == ContentType::Database)
        store = m_databaseStore;
    if (store)
        store->updateArchive(packageDir.dirName(), *package);
}

void UpdatePool::drainQueues()
{
    if (m_validator) {
        m_validator->wait();
        delete m_validator->package();
        if (m_validator->ownsState())
            delete m_validator->state();
        delete m_validator;
        m_validator = nullptr;
    }
    for (const ValidationRequest &request : qAsConst(m_validationQueue)) {
        if (request.owned)
            delete request.state;
    }
    m_validationQueue.clear();

    if (m_extracter) {
        m_extracter->wait();
        if (m_extracter->ownsState())
            delete m_extracter->state();
        delete m_extracter;
        m_extracter = nullptr;
    }
    // A queued extraction has no cell of its own yet; its file is ours.
    for (const ExtractionRequest &request : qAsConst(m_extractionQueue))
        delete request.zipFile;
    m_extractionQueue.clear();
}

} // namespace vrk::update
