/*
 * Brings in packages that do not come from the download list, and copies files into package
 * folders. uploadPackage_slot validates an uploaded descriptor and archive and gives the copies a
 * fresh Downloading row. It then queues them for extraction or validation. applyUploadedPackage
 * runs that slot through the pool call and polls getPackageState_slot until the state settles,
 * times out or the pool stops. packageGenerated_slot registers a locally built package folder as
 * Downloaded, or as Disabled for a disabled engine. copyFiles_slot copies named files only into
 * places whose resolved folder lies under one of the two package folders.
 */
#include "common/update/updatepool.h"

#include "common/audit/auditlog.h"
#include "common/base/exception.h"
#include "common/base/fileutils.h"
#include "common/log/logger.h"
#include "common/update/packagedatabase.h"
#include "common/update/packagedescriptor.h"
#include "common/update/packageextracter.h"
#include "common/update/packagestate.h"
#include "common/update/packagevalidator.h"
#include "common/update/updatepackage.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

namespace vrk::update {

namespace {

const char kCategory[] = "common.update";

// These are the states in which the upload wait stops. -1 stops it as well, but
// applyUploadedPackage reports it as a failure.
bool isSettled(int state)
{
    switch (state) {
    case -1:
    case PackageState::Downloaded:
    case PackageState::Staging:
    case PackageState::Production:
    case PackageState::TemporarilyFailed:
    case PackageState::PermanentlyFailed:
    case PackageState::Disabled:
        return true;
    default:
        return false;
    }
}

bool startsUnder(const QString &path, const QString &root)
{
    // An empty root never matches, and the "/" suffix keeps "/a/bc" from counting as being under
    // "/a".
    return !root.isEmpty() && (path == root || path.startsWith(root + QLatin1Char('/')));
}

// The nearest folder of path that exists, resolved through its links.
QString canonicalExistingAncestor(const QString &path)
{
    // The loop climbs parents until one exists. A path whose parent is itself ends the climb, and
    // the depth cap bounds the loop. The result is empty when no ancestor exists.
    QString current = path;
    for (int depth = 0; depth < 4096 && !current.isEmpty(); ++depth) {
        const QFileInfo info(current);
        if (info.exists())
            return info.canonicalFilePath();
        const QString parent = info.absolutePath();
        if (parent == current)
            break;
        current = parent;
    }
    return QString();
}

QString auditSubject(const PackageDescriptor &descriptor)
{
    // The subject is the engine name followed by the last "_" part of the id, so name "Scan" with
    // id "av_12_x" gives "Scan (x)".
    return QStringLiteral("%1 (%2)").arg(descriptor.engine.name, descriptor.engine.id.split(QLatin1Char('_')).last());
}

} // namespace

void UpdatePool::uploadPackage_slot(QString filePath, bool &state, QString &engineDir, QList<QString> &filesHandled)
{
    // The answer starts as accepted, and every refusal returns through refuse, which sets it to
    // false.
    state = true;
    const QFileInfo descriptorFile(filePath);
    const QDir sourceDir = descriptorFile.absoluteDir();
    const auto refuse = [&state] { state = false; };

    UpdatePackage package(sourceDir, descriptorFile.absoluteFilePath(), false);
    const PackageDescriptor *descriptor = package.descriptor();
    // The source files must validate as Downloaded before anything is inserted or copied.
    if (!descriptor || package.validateArchive(true, QString()) != PackageState::Downloaded)
        return refuse();

    QDir baseDir;
    PackageDatabase *store = nullptr;
    if (descriptor->contentType == ContentType::Engine) {
        baseDir = m_enginePackagesDir;
        store = m_engineStore;
    } else if (descriptor->contentType == ContentType::Database) {
        baseDir = m_databasePackagesDir;
        store = m_databaseStore;
    } else {
        return refuse();
    }

    const QString sourceArchive = sourceDir.filePath(descriptor->archive.name);
    // Both source files are listed before the checks below. On any failure applyUploadedPackage
    // empties the list, so the caller keeps them.
    filesHandled.append(filePath);
    filesHandled.append(sourceArchive);

    const QString &engineId = descriptor->engine.id;
    // An already downloaded row of the same version refuses the upload.
    if (store->isDownloaded(engineId, descriptor->packageVersion))
        return refuse();
    // Before the downloaded package below goes; a pinned engine takes any
    // version its administrator hands it.
    if (!store->isPinned(engineId)
        && isOlderThanKept(descriptor->contentType, engineId, descriptor->packageVersion, QStringLiteral("upload")))
        return refuse();

    // Each pair is a state and a folder name. Any Downloading or Staging row refuses the upload,
    // while the first Downloaded row met is removed and the scan stops there.
    const QList<QPair<int, QString>> packages = store->fetchManualUpdatable(engineId);
    for (const QPair<int, QString> &existing : packages) {
        if (existing.first == PackageState::Downloading || existing.first == PackageState::Staging) {
            VRK_LOG(Log::LevelInfo, 617, kCategory, "Package to be updated is in staging or downloading state already.",
                    logField("engine", engineId));
            return refuse();
        }
        if (existing.first == PackageState::Downloaded) {
            removePackage_slot(QDir(baseDir.filePath(existing.second)));
            break;
        }
    }

    const QString newPath = store->insertPackage(QDir(baseDir.absolutePath()), engineId, descriptor->packageVersion,
                                                 PackageState::Downloading);
    if (newPath.isEmpty())
        return refuse();
    const QDir newDir(newPath);
    // The folder name is what applyUploadedPackage later passes to getPackageState_slot to follow
    // the package.
    engineDir = newDir.dirName();
    QDir().mkpath(newPath);
    store->updateArchive(engineDir, *descriptor);

    const QString copiedArchive = newDir.filePath(descriptor->archive.name);
    if (!QFile::copy(descriptorFile.absoluteFilePath(), newDir.filePath(kDescriptorFileName))
        || !QFile::copy(sourceArchive, copiedArchive)) {
        // A row left downloading would refuse every later upload of the
        // engine.
        removePackage_slot(newDir);
        engineDir.clear();
        return refuse();
    }

    // An archive to unpack joins the extraction queue with no state cell. Any other update method
    // goes to validation with a pool-owned cell that starts at Downloading.
    if (descriptor->updateMethod == UpdateMethod::File)
        extractNewPackage_slot(new QFile(copiedArchive), nullptr);
    else
        packageDownloaded_slot(newDir, new int(PackageState::Downloading), true);
}

bool UpdatePool::applyUploadedPackage(const QString &filePath, QList<QString> &filesHandled, bool *timedOutResult)
{
    if (timedOutResult)
        *timedOutResult = false;
    // Read before the call because getPackageState_slot needs the kind of store to look in. It is
    // -1 when the descriptor does not parse.
    const int contentType = readDescriptorContentType(filePath);
    bool accepted = false;
    QString engineDir;
    // If the pool is not running and the call cannot reach the slot, accepted keeps its initial
    // false and the upload counts as refused.
    m_poolCall.call(&UpdatePool::uploadPackage_slot, &UpdatePool::uploadPackage_signal, filePath, accepted, engineDir,
                    filesHandled);
    if (!accepted) {
        filesHandled.clear();
        return false;
    }

    // On the pool's own thread nobody else takes the finish of the pool's
    // validator and extracter, so the wait does; serving the thread's other
    // events here would run any queued slot nested, this call included.
    const bool onPool = onPoolThread();
    int state = PackageState::Downloading;
    bool timedOut = false;
    QElapsedTimer timer;
    timer.start();
    // The state is polled every 50 ms for at most 300000 ms, which comes to roughly 6000 reads
    // before timing out.
    while (!isSettled(state)) {
        if (timer.elapsed() > kUploadWaitMs) {
            timedOut = true;
            break;
        }
        // An interruption leaves state unsettled, so the call reports failure without marking a
        // time-out.
        if (QThread::currentThread()->isInterruptionRequested())
            break;
        if (onPool) {
            if (m_extracter && m_extracter->isFinished())
                extractFinished_slot();
            if (m_validator && m_validator->isFinished())
                validateFinished_slot();
        }
        const bool asked = m_poolCall.call(&UpdatePool::getPackageState_slot, &UpdatePool::getPackageState_signal,
                                           contentType, engineDir, &state);
        // The pool stopped meanwhile: nobody will settle the package.
        if (!asked)
            break;
        if (!isSettled(state))
            QThread::msleep(kUploadPollMs);
    }

    if (isSettled(state) && state != -1) {
        VRK_LOG(Log::LevelDebug, 644, kCategory, "Update applied successfully", logField("fileName", filePath));
        return true;
    }
    if (timedOut) {
        if (timedOutResult)
            *timedOutResult = true;
        VRK_LOG(Log::LevelInfo, 1228, kCategory, "Applying update timed out, don't remove temporary update files",
                logField("fileName", filePath));
    }
    // Refused, vanished, or its outcome unknown: the caller keeps its files.
    filesHandled.clear();
    return false;
}

int UpdatePool::readDescriptorContentType(const QString &filePath)
{
    try {
        // Any Exception raised while the descriptor is constructed or parsed becomes -1, and
        // nothing escapes to the caller.
        PackageDescriptor descriptor(filePath, false);
        descriptor.parse();
        return descriptor.contentType;
    } catch (const Exception &) {
        return -1;
    }
}

void UpdatePool::packageGenerated_slot(QDir packageDir)
{
    UpdatePackage package(packageDir, kDescriptorFileName, true);
    const PackageDescriptor *descriptor = package.descriptor();
    if (!descriptor)
        return;
    PackageDatabase *store = nullptr;
    QDir baseDir;
    if (descriptor->contentType == ContentType::Engine) {
        store = m_engineStore;
        baseDir = m_enginePackagesDir;
    } else if (descriptor->contentType == ContentType::Database) {
        store = m_databaseStore;
        baseDir = m_databasePackagesDir;
    } else {
        return;
    }

    const QString &engineId = descriptor->engine.id;
    // Marked generated: its unsigned descriptor is what tells it apart.
    const QString newPath =
        store->insertPackage(baseDir, engineId, descriptor->packageVersion, PackageState::Downloading, true);
    if (newPath.isEmpty())
        return;
    const QDir newDir(newPath);
    QDir().mkpath(newPath);
    if (!copyDirectory(packageDir.absolutePath(), newPath)) {
        // A package missing files must not be offered as downloaded.
        removePackage_slot(newDir);
        return;
    }
    store->updateArchive(newDir.dirName(), *descriptor);

    // The audit entry is written only when an audit log was given, and it names the kind and the
    // new version.
    if (m_auditLog) {
        m_auditLog->insertLog(QStringLiteral("update"), auditSubject(*descriptor),
                              descriptor->contentType == ContentType::Engine ? QStringLiteral("engine")
                                                                             : QStringLiteral("database"),
                              0, QStringLiteral("Successfully generated version %1").arg(descriptor->packageVersion),
                              QStringLiteral("localhost"));
    }

    // A generated engine package for a disabled engine settles as Disabled instead of Downloaded.
    // Database packages always settle as Downloaded.
    int state = PackageState::Downloaded;
    if (descriptor->contentType == ContentType::Engine && m_engineStore->isEngineDisabled(engineId))
        state = PackageState::Disabled;
    store->updateState(newDir.dirName(), state);
    // Emitted only after the state is stored, so a receiver reading the store sees the final
    // state.
    emit packageReady_signal(engineId, descriptor->contentType);
}

void UpdatePool::copyFiles_slot(QDir sourceDir, QDir targetDir, QStringList files)
{
    const QString roots[] = {QDir::cleanPath(m_enginePackagesDir.absolutePath()),
                             QDir::cleanPath(m_databasePackagesDir.absolutePath())};
    for (const QString &name : files) {
        const QString target = QDir::cleanPath(targetDir.absoluteFilePath(name));
        const QString folder = QFileInfo(target).absolutePath();
        // Only inside a package folder, and a link on the way must not lead
        // out of it.
        const QString *root = nullptr;
        for (const QString &candidate : roots) {
            // Only paths strictly below a root count, so a name resolving to the root itself is
            // skipped.
            if (target.startsWith(candidate + QLatin1Char('/')))
                root = &candidate;
        }
        if (!root)
            continue;
        const QString canonicalRoot = QFileInfo(*root).canonicalFilePath();
        // Checked before mkpath so that a link on an existing ancestor cannot make mkpath create
        // folders outside the root.
        if (!startsUnder(canonicalExistingAncestor(folder), canonicalRoot))
            continue;
        // Checked again after mkpath on the resolved folder. A failing copy, such as onto a file
        // that already exists, is skipped without any report.
        if (!QDir().mkpath(folder) || !startsUnder(QFileInfo(folder).canonicalFilePath(), canonicalRoot))
            continue;
        QFile::copy(sourceDir.filePath(name), target);
    }
}

} // namespace vrk::update
