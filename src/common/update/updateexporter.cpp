/*
 * Runs one export: work() checks and prepares the target folder, tidies it, copies engine packages
 * and builds database zips from the pool's records in the Downloaded state, then tidies again. The
 * helpers in the anonymous namespace wrap the platform file layer. Sources are opened without
 * following links, and each output is written under an in-progress name, created exclusively after
 * whatever held that name is removed, and then renamed into place. Database packages are zipped
 * with QuaZip from their hash-named files. In legacy mode a copy of the wrapper engine archive is
 * extended with that zip and its descriptor. Interruption is checked between packages and between
 * copied blocks.
 */
#include "common/update/updateexporter.h"

#include "common/base/exception.h"
#include "common/base/fileutils.h"
#include "common/base/hashutils.h"
#include "common/network/diskspace.h"
#include "common/log/logger.h"
#include "common/update/packagedescriptor.h"
#include "common/update/packagestate.h"
#include "common/update/updatepackage.h"
#include "common/update/updatepool.h"
#include "platform/files/folder.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <memory>

namespace vrk::update {

namespace {

const char kCategory[] = "common.update";
// Buffer size for copying and zipping, 1 MiB. A 2.5 MiB file therefore takes three reads, and a
// final read that returns 0 ends the loop.
constexpr qint64 kBlock = 1024 * 1024;
const QString kZipSuffix = QStringLiteral(".zip");
const QString kYmlSuffix = QStringLiteral(".yml");

// Any entry, a dangling link included.
bool entryExists(const QString &path)
{
    // Links::Refuse inspects the entry itself, so a link whose target is gone still counts as
    // present; only Missing and Unknown count as absent.
    const platform::EntryType type = platform::entryAt(path, platform::Links::Refuse).type;
    return type != platform::EntryType::Missing && type != platform::EntryType::Unknown;
}

bool isDigits(const QStringRef &text)
{
    // An empty stamp is rejected, so a name with nothing between prefix and suffix never matches.
    // Only ASCII 0–9 count as digits.
    if (text.isEmpty())
        return false;
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

// Whether name is exactly prefix, a decimal stamp and suffix.
bool isStamped(const QString &name, const QString &prefix, const QString &suffix)
{
    // The size test requires at least one character between prefix and suffix. With prefix "db-"
    // and suffix ".yml", "db-17.yml" passes, "db-.yml" fails because 7 is not greater than 7, and
    // "db-17a.yml" fails the digit test.
    return name.size() > prefix.size() + suffix.size() && name.startsWith(prefix) && name.endsWith(suffix)
        && isDigits(name.midRef(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

// Plain files only: a link planted in the shared folder is never taken for
// an export of ours.
QString lastStamped(const QDir &dir, const QString &prefix, const QString &suffix)
{
    QString last;
    // The list is sorted by name and the last match wins, so the result is the greatest stamped
    // name in text order. Hidden files are included in the search.
    for (const QString &name : dir.entryList(QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDir::Name))
        if (isStamped(name, prefix, suffix))
            last = name;
    return last;
}

qint64 fileSize(const QString &path)
{
    // QFileInfo reports 0 for a file it cannot find, so the space check then counts only the other
    // file.
    return QFileInfo(path).size();
}

platform::FileHandle openSource(const QString &path)
{
    return platform::openRegularFile(path, platform::Links::Refuse);
}

// The ".in_progress" names are ours: whatever sits there is a leftover or
// planted, and goes (unlink never follows a link) before the exclusive create.
platform::FileHandle createInProgressAt(const platform::Folder &folder, const QString &name,
                                        platform::FileAccess access)
{
    // The exclusive create fails if anything holds the name, so a leftover from an interrupted run
    // is removed first.
    folder.removeFile(name);
    return folder.createFile(name, access, 0644);
}

platform::FileHandle createInProgress(const QString &path)
{
    // Creation::New fails if an entry reappears at the path between the removal and the create.
    platform::removeEntry(path);
    return platform::createFile(path, platform::Creation::New, platform::FileAccess::WriteOnly, 0644);
}

// The bytes of the plain file from appended to out.
bool copyInto(const QString &from, platform::FileHandle &out)
{
    platform::FileHandle in = openSource(from);
    if (!in.isOpen())
        return false;
    std::unique_ptr<char[]> buffer(new char[kBlock]);
    bool ok = true;
    for (;;) {
        const qint64 n = in.read(buffer.get(), kBlock);
        // A read of 0 bytes is end of file and counts as success; a negative read is an error. The
        // output stays open and the caller closes it.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (!out.writeAll(buffer.get(), n)) {
            ok = false;
            break;
        }
    }
    return ok;
}

// A new ".in_progress" file holding the bytes of from; none on failure.
bool copyToNew(const QString &from, const QString &to)
{
    platform::FileHandle out = createInProgress(to);
    if (!out.isOpen())
        return false;
    bool ok = copyInto(from, out);
    // Close is checked too, because a failure to write the last bytes can surface only there. On
    // any failure the partial temporary is removed.
    ok = out.close() && ok;
    if (!ok)
        platform::removeEntry(to);
    return ok;
}

bool renameInto(const QString &from, const QString &to)
{
    return platform::renameEntry(from, to);
}

void removeEntry(const QString &path)
{
    platform::removeEntry(path);
}

enum class EntryResult { Added, Unreadable, NotOpened, NotWritten, Interrupted };

// The caller owns the kBlock-sized buffer and reuses it across entries. The entry is named by the
// file's base name alone, so the zip holds no folder structure.
EntryResult addEntry(QuaZip &zip, const QString &path, char *buffer, const QThread &thread)
{
    platform::FileHandle in = openSource(path);
    if (!in.isOpen())
        return EntryResult::Unreadable;
    QuaZipFile entry(&zip);
    const QuaZipNewInfo info(QFileInfo(path).fileName(), path);
    if (!entry.open(QIODevice::WriteOnly, info, nullptr, 0, Z_DEFLATED, Z_DEFAULT_COMPRESSION))
        return EntryResult::NotOpened;
    EntryResult result = EntryResult::Added;
    for (;;) {
        const qint64 n = in.read(buffer, kBlock);
        if (n < 0) {
            result = EntryResult::Unreadable;
            break;
        }
        if (n == 0)
            break;
        if (entry.write(buffer, n) != n) {
            result = EntryResult::NotWritten;
            break;
        }
        // Interruption is checked after each written block, so a large file stops within one more
        // block.
        if (thread.isInterruptionRequested()) {
            result = EntryResult::Interrupted;
            break;
        }
    }
    // Closing the entry writes its trailer, so a write error may only show in getZipError after
    // the close.
    in.close();
    entry.close();
    if (result == EntryResult::Added && entry.getZipError() != ZIP_OK)
        result = EntryResult::NotWritten;
    return result;
}

enum class ZipResult { Built, NotOpened, Incomplete };

void logCreating(const QString &zipPath)
{
    VRK_LOG(Log::LevelDebug, 815, kCategory, "Creating database archive", logField("path", zipPath));
}

void logNotOpened(const QString &zipPath)
{
    VRK_LOG(Log::LevelWarning, 816, kCategory, "Error creating database package archive", logField("path", zipPath));
}

// Writes files as new entries of the zip on device, which is open for
// reading and writing; an incomplete zip is left for the caller to remove.
ZipResult fillZip(QFile &device, bool adding, const QStringList &files, const QString &zipPath, const QThread &thread)
{
    QuaZip zip(&device);
    // mdAdd appends entries to an existing archive, which is how the legacy wrapper copy is
    // extended; mdCreate starts an empty one.
    if (!zip.open(adding ? QuaZip::mdAdd : QuaZip::mdCreate))
        return ZipResult::NotOpened;

    std::unique_ptr<char[]> buffer(new char[kBlock]);
    bool ok = true;
    // The loop stops at the first entry that fails, and the files after it are not attempted.
    for (const QString &path : files) {
        if (thread.isInterruptionRequested()) {
            VRK_LOG(Log::LevelDebug, 872, kCategory, "Interruption requested, stopping");
            ok = false;
            break;
        }
        VRK_LOG(Log::LevelDebug, 817, kCategory, "Adding file to archive", logField("file", path),
                logField("path", zipPath));
        const EntryResult result = addEntry(zip, path, buffer.get(), thread);
        if (result == EntryResult::Added)
            continue;
        ok = false;
        switch (result) {
        case EntryResult::Unreadable:
            VRK_LOG(Log::LevelDebug, 818, kCategory, "Error opening file for compression", logField("path", path));
            break;
        case EntryResult::NotOpened:
            VRK_LOG(Log::LevelWarning, 819, kCategory, "Error writing archive", logField("path", zipPath));
            break;
        case EntryResult::NotWritten:
            VRK_LOG(Log::LevelWarning, 820, kCategory, "Error writing archive", logField("path", zipPath));
            break;
        case EntryResult::Interrupted:
            VRK_LOG(Log::LevelDebug, 872, kCategory, "Interruption requested, stopping");
            break;
        // Added never reaches the switch because of the continue above. The case keeps every
        // enumerator handled.
        case EntryResult::Added:
            break;
        }
        break;
    }
    zip.close();
    // The zip's last bytes sit in the device's buffer until it closes, and
    // the zip library does not hear of a failure there.
    device.close();
    // Built needs every entry added, the zip closed without error, and the device closed without
    // error.
    if (ok && zip.getZipError() == ZIP_OK && device.error() == QFileDevice::NoError) {
        VRK_LOG(Log::LevelDebug, 822, kCategory, "Archive generated", logField("path", zipPath));
        return ZipResult::Built;
    }
    VRK_LOG(Log::LevelDebug, 821, kCategory, "Archive generation incomplete due to error", logField("path", zipPath));
    return ZipResult::Incomplete;
}

// A digest that cannot be read leaves the export standing.
void logExported(bool engine, const QString &folder, const QString &descriptor, const QString &archive)
{
    // hashFileAt reports a failure by throwing Exception. The failure is logged at debug level and
    // the files already exported stay in place.
    try {
        const QString descriptorHash = hashFileAt(descriptor, QCryptographicHash::Sha256);
        const QString archiveHash = hashFileAt(archive, QCryptographicHash::Sha256);
        VRK_LOG(Log::LevelInfo, engine ? 2189 : 2190, kCategory,
                "Package successfully exported, digital signature and checksums are ok",
                logField("packageDir", folder), logField("descriptor", descriptor),
                logField("descriptorHash", descriptorHash), logField("packageName", archive),
                logField("packageHash", archiveHash));
    } catch (const Exception &error) {
        VRK_LOG(Log::LevelDebug, engine ? 2192 : 2193, kCategory,
                engine ? "Unable to check engine file hash" : "Unable to check database file hash",
                logField("reason", error.message()));
    }
}

// The reasons are tried in order, so a generated package is reported as such even when its name
// also lacks ".zip". A non-generated "db.tar" is refused for its name.
bool isExportable(const Package &record, const QString &arcName)
{
    // A generated package's descriptor carries no signature, and a name
    // without ".zip" would give the engine descriptor the archive's name.
    const char *reason = record.generated                ? "generated package"
                         : !arcName.endsWith(kZipSuffix) ? "archive name does not end in .zip"
                                                         : nullptr;
    if (!reason)
        return true;
    VRK_LOG(Log::LevelDebug, 7230, kCategory, "Package not exported", logField("engine_id", record.engineId),
            logField("reason", reason));
    return false;
}

} // namespace

// Only stores the settings; all the work happens in work() on the run's own thread.
UpdateExporter::UpdateExporter(const QString &exportPath, UpdatePool *pool, bool saveUpdate, bool saveLegacyUpdate,
                               qint64 exportMaxAge)
    : exportPath(exportPath)
    , pool(pool)
    , saveUpdate(saveUpdate)
    , saveLegacyUpdate(saveLegacyUpdate)
    , exportMaxAge(exportMaxAge)
{
}

void UpdateExporter::work()
{
    // An empty export path means exporting is off, and an interruption requested before the run
    // starts ends it at once.
    if (isInterruptionRequested() || exportPath.isEmpty())
        return;
    VRK_LOG(Log::LevelInfo, 801, kCategory, "Saving packages to external folder", logField("path", exportPath),
            logField("saveUpdate", saveUpdate), logField("saveLegacyUpdate", saveLegacyUpdate));
    // One timestamp is taken per run, and every stamped name created in the run uses it. It comes
    // from the overridable currentMSecsSinceEpoch so tests can fix it.
    const QString ts = QString::number(currentMSecsSinceEpoch());

    const QDir exportDir(exportPath);
    // In legacy mode mkpath on the subfolder also creates the export folder above it; otherwise
    // only the export folder is created.
    const QString target =
        saveLegacyUpdate ? exportDir.absoluteFilePath(kLegacyFormatName) : exportDir.absolutePath();
    bool ready = QDir().mkpath(target);
    if (ready && saveLegacyUpdate) {
        // Shared folder: the legacy subfolder must not lead elsewhere.
        ready = platform::entryAt(target, platform::Links::Refuse).type == platform::EntryType::Directory;
    }
    // The export folder itself is checked as a directory even when only the legacy subfolder was
    // made or checked.
    if (!ready || !QFileInfo(exportDir.absolutePath()).isDir()) {
        VRK_LOG(Log::LevelWarning, 802, kCategory, "Could not create path to save updates", logField("path", target));
        return;
    }

    // The folder is tidied before the copies and again after them, so leftovers from this run are
    // handled in the same run.
    cleanupExportFolder();
    removeOldExports();
    if (saveUpdate)
        exportEnginePackage(exportDir, ts);
    // Database packages are exported under either flag, because the legacy package is built from
    // the current-form archive and descriptor.
    if (saveUpdate || saveLegacyUpdate)
        exportDatabasePackage(exportDir, ts);
    cleanupExportFolder();
    VRK_LOG(Log::LevelDebug, 805, kCategory, "Done saving packages", logField("path", exportPath));
}

void UpdateExporter::cleanup() {}

void UpdateExporter::exportEnginePackage(const QDir &dir, const QString &ts)
{
    const QDir packagesDir = pool->enginePackagesDir();
    // The list of Downloaded records is read once. Packages that reach that state later wait for
    // the next run.
    const Packages records = pool->getEnginePackagesByState(PackageState::Downloaded);
    for (const Package &record : records) {
        if (isInterruptionRequested())
            break;
        const QString arcName = QFileInfo(record.arcPath).fileName();
        if (!isExportable(record, arcName))
            continue;
        VRK_LOG(Log::LevelDebug, 806, kCategory, "Copying engine package", logField("engine_id", record.engineId));
        const QString archiveTarget = dir.absoluteFilePath(arcName);
        // An existing entry at the archive name, even a dangling link, counts as already exported
        // and is left untouched.
        if (entryExists(archiveTarget)) {
            VRK_LOG(Log::LevelDebug, 807, kCategory, "Engine package already present, skipping",
                    logField("engine_id", record.engineId));
            continue;
        }
        const QString descriptorTarget =
            dir.absoluteFilePath(QString(arcName).replace(kZipSuffix, QLatin1Char('-') + ts + kYmlSuffix));
        const QString temporary = descriptorTarget + kInProgressSuffix;
        const QString archive = packagesDir.absoluteFilePath(record.arcPath);
        const QString descriptor = packagesDir.absoluteFilePath(record.descPath);
        const QString folder = packagesDir.absoluteFilePath(record.folder);

        // Both files must fit. A shortage stops all remaining engine packages, not just this one,
        // since they go to the same volume.
        if (!hasFreeDiskSpace(fileSize(archive) + fileSize(descriptor), dir.absolutePath())) {
            VRK_LOG(Log::LevelWarning, 948, kCategory, "Not enough storage to export packages");
            break;
        }
        // Mode 0 validates the package archive. A package that fails is removed from the pool and
        // skipped.
        if (!checkPackageFolder(folder, 0)) {
            removeInvalidPackage(folder);
            continue;
        }
        // The record is marked Exporting before any file is written to the export folder.
        pool->updateExportedEnginePackages(record.engineId, PackageState::Exporting);

        // The descriptor is copied first but kept under its temporary name until the archive is in
        // place.
        if (!copyToNew(descriptor, temporary)) {
            VRK_LOG(Log::LevelWarning, 808, kCategory, "Engine package descriptor copy error",
                    logField("engine_id", record.engineId));
            continue;
        }
        const QString archiveTemporary = archiveTarget + kInProgressSuffix;
        // The archive goes through its own temporary and rename. If either step fails, both
        // temporaries are removed.
        if (!copyToNew(archive, archiveTemporary) || !renameInto(archiveTemporary, archiveTarget)) {
            VRK_LOG(Log::LevelWarning, 809, kCategory, "Engine package archive copy error",
                    logField("engine_id", record.engineId));
            removeEntry(archiveTemporary);
            removeEntry(temporary);
            continue;
        }
        // The descriptor is renamed last, so a stamped descriptor only appears beside a complete
        // archive.
        if (!renameInto(temporary, descriptorTarget)) {
            VRK_LOG(Log::LevelWarning, 808, kCategory, "Engine package descriptor copy error",
                    logField("engine_id", record.engineId));
            removeEntry(temporary);
            // Left alone, the archive would have every later run skip the package.
            removeEntry(archiveTarget);
            continue;
        }
        logExported(true, folder, descriptorTarget, archiveTarget);
    }
}

void UpdateExporter::exportDatabasePackage(const QDir &dir, const QString &ts)
{
    QString wrapperArchive;
    // The wrapper is the first Downloaded engine package whose id starts with "v3wrapper_", looked
    // for only in legacy mode. If none is found, needLegacy is false for every record in this run.
    if (saveLegacyUpdate) {
        const QDir enginesDir = pool->enginePackagesDir();
        for (const Package &engine : pool->getEnginePackagesByState(PackageState::Downloaded)) {
            if (engine.engineId.startsWith(QLatin1String("v3wrapper_"))) {
                wrapperArchive = enginesDir.absoluteFilePath(engine.arcPath);
                break;
            }
        }
        if (wrapperArchive.isEmpty())
            VRK_LOG(Log::LevelWarning, 854, kCategory, "Legacy database wrapper is not found");
    }

    const QDir packagesDir = pool->databasePackagesDir();
    const QDir legacyDir(dir.absoluteFilePath(kLegacyFormatName));
    const Packages records = pool->getDatabasePackagesByState(PackageState::Downloaded);
    for (const Package &record : records) {
        if (isInterruptionRequested())
            break;
        const QString arcName = QFileInfo(record.arcPath).fileName();
        if (!isExportable(record, arcName))
            continue;
        const QString arcBase = QFileInfo(arcName).completeBaseName();
        const QString archiveTarget = dir.absoluteFilePath(arcName);
        // A descriptor from an earlier export of the same archive is reused rather than stamped
        // again. With base "db" and both "db-100.yml" and "db-250.yml" present, "db-250.yml" is
        // chosen; with none present, "db-<ts>.yml" is used.
        const QString earlier = lastStamped(dir, arcBase + QLatin1Char('-'), kYmlSuffix);
        const QString descriptorTarget =
            dir.absoluteFilePath(earlier.isEmpty() ? arcBase + QLatin1Char('-') + ts + kYmlSuffix : earlier);
        // For "db.zip" with ts 12345, the legacy zip is the legacy folder name, "_", and
        // "db-12345.zip", placed inside the legacy subfolder.
        const QString legacyTarget = legacyDir.absoluteFilePath(
            QString(kLegacyFormatName + QLatin1Char('_') + arcName)
                .replace(kZipSuffix, QLatin1Char('-') + ts + kZipSuffix));
        const QString temporary = descriptorTarget + kInProgressSuffix;
        const QString folder = packagesDir.absoluteFilePath(record.folder);
        const QString descriptorPath = packagesDir.absoluteFilePath(record.descPath);

        // A legacy zip is wanted only when a wrapper was found, the record is a Windows AV
        // package, and no stamped legacy zip exists yet for this archive.
        const bool needLegacy = !wrapperArchive.isEmpty() && isWindowsAvPackage(record) && !legacyPackageExists(arcName);
        VRK_LOG(Log::LevelDebug, 810, kCategory, "Saving database package", logField("engine_id", record.engineId),
                logField("needToCreatePackage", saveUpdate), logField("needToCreateLegacyPackage", needLegacy));

        // The archive size comes from the descriptor because the zip does not exist yet when space
        // is checked. An unparsable descriptor skips the package.
        qint64 archiveSize = 0;
        try {
            PackageDescriptor descriptor(descriptorPath, false);
            descriptor.parse();
            archiveSize = descriptor.archive.size;
        } catch (const Exception &) {
            VRK_LOG(Log::LevelWarning, 814, kCategory, "Error parsing descriptor for package generation",
                    logField("dir", folder), logField("path", archiveTarget));
            continue;
        }

        // The current-form files are built only when the archive is absent and are needed, either
        // as an export or as input to the legacy zip.
        if (!entryExists(archiveTarget) && (saveUpdate || needLegacy)) {
            if (!hasFreeDiskSpace(archiveSize + fileSize(descriptorPath), dir.absolutePath())) {
                VRK_LOG(Log::LevelWarning, 949, kCategory, "Not enough storage to export packages");
                break;
            }
            // Mode 1 validates each stored file by its hash rather than validating an archive.
            if (!checkPackageFolder(folder, 1)) {
                removeInvalidPackage(folder);
                continue;
            }
            pool->updateExportedDatabasePackages(record.engineId, PackageState::Exporting);
            // An earlier export's descriptor stays; anything else at the
            // stamped name is replaced by the rename, never written through.
            const bool newDescriptor = earlier.isEmpty();
            // The order is: a temporary descriptor (only when none was reused), then the zip, then
            // the descriptor's rename. The descriptor name therefore appears only after the zip is
            // complete.
            if (newDescriptor && !copyToNew(descriptorPath, temporary)) {
                VRK_LOG(Log::LevelWarning, 812, kCategory, "Database package descriptor copy error",
                        logField("engine_id", record.engineId));
                continue;
            }
            if (!archivePackageFolder(QDir(folder), archiveTarget)) {
                VRK_LOG(Log::LevelWarning, 813, kCategory, "Database package archive copy error",
                        logField("engine_id", record.engineId));
                if (newDescriptor)
                    removeEntry(temporary);
                continue;
            }
            if (newDescriptor && !renameInto(temporary, descriptorTarget)) {
                VRK_LOG(Log::LevelWarning, 812, kCategory, "Database package descriptor copy error",
                        logField("engine_id", record.engineId));
                removeEntry(temporary);
                removeEntry(archiveTarget);
                continue;
            }
            logExported(false, folder, descriptorTarget, archiveTarget);
        }

        // Past this point only the legacy zip is built, and only if it is wanted and not already
        // present.
        if (!needLegacy || entryExists(legacyTarget))
            continue;
        // Without saveUpdate the current-form files exist only for the
        // legacy package and go with it, built or not.
        const auto dropIntermediate = [&] {
            if (!saveUpdate) {
                removeEntry(archiveTarget);
                removeEntry(descriptorTarget);
            }
        };
        // The legacy zip is the wrapper's bytes plus the package entries, so room for both is
        // required.
        if (!hasFreeDiskSpace(archiveSize + fileSize(wrapperArchive), dir.absolutePath())) {
            VRK_LOG(Log::LevelWarning, 950, kCategory, "Not enough storage to export packages");
            dropIntermediate();
            break;
        }
        const QString legacyTemporary = legacyTarget + kInProgressSuffix;
        const QString temporaryName = QFileInfo(legacyTemporary).fileName();
        // Held open, so a "VelmoraV3" swapped for a link meanwhile leads nowhere.
        const platform::Folder folderHandle = platform::Folder::open(legacyDir.absolutePath(), platform::Links::Refuse);
        try {
            QFile zipFile;
            // The file is opened read-write because QuaZip in add mode reads the copied wrapper's
            // central directory before appending to it.
            platform::FileHandle file =
                createInProgressAt(folderHandle, temporaryName, platform::FileAccess::ReadWrite);
            const bool created = file.isOpen();
            // Rewind returns to the start after the copy, so the device handed to QuaZip begins at
            // the wrapper's first byte.
            if (!created || !copyInto(wrapperArchive, file) || !file.rewind()
                || !file.adoptInto(zipFile, QIODevice::ReadWrite)) {
                if (created) {
                    file.close();
                    folderHandle.removeFile(temporaryName);
                }
                VRK_LOG(Log::LevelWarning, 843, kCategory, "Legacy database package copy error",
                        logField("engine_id", record.engineId));
                // Both failure paths throw, so they end in the single catch below, and
                // dropIntermediate still runs after it.
                throw Exception(QStringLiteral("Failed to copy initial v3 package"));
            }
            logCreating(legacyTemporary);
            // The current-form archive and descriptor are appended as entries under their base
            // names.
            const ZipResult result = fillZip(zipFile, true, {archiveTarget, descriptorTarget}, legacyTemporary, *this);
            if (result == ZipResult::NotOpened)
                logNotOpened(legacyTemporary);
            if (result != ZipResult::Built
                || !folderHandle.rename(temporaryName, QFileInfo(legacyTarget).fileName())) {
                VRK_LOG(Log::LevelWarning, 844, kCategory, "Legacy database package creation error",
                        logField("engine_id", record.engineId));
                folderHandle.removeFile(temporaryName);
                throw Exception(QStringLiteral("Failed to export v3 package"));
            }
        } catch (const Exception &error) {
            VRK_LOG(Log::LevelWarning, 892, kCategory, "Legacy database package exporting error",
                    logField("engine_id", record.engineId), logField("message", error.message()));
        }
        dropIntermediate();
    }
}

// The descriptor inside the folder lists the package's files, which are stored under their hash
// names. Their paths are collected, zipped into a temporary, and the temporary is renamed to
// zipPath.
bool UpdateExporter::archivePackageFolder(const QDir &folder, const QString &zipPath)
{
    QStringList files;
    try {
        PackageDescriptor descriptor(folder.absoluteFilePath(kDescriptorFileName), false);
        descriptor.parse();
        for (const FileInfo &file : descriptor.files) {
            // An interruption while collecting names returns before anything is created.
            if (isInterruptionRequested())
                return false;
            files.append(folder.absoluteFilePath(file.hash));
        }
    } catch (const Exception &) {
        VRK_LOG(Log::LevelWarning, 814, kCategory, "Error parsing descriptor for package generation",
                logField("dir", folder.absolutePath()), logField("path", zipPath));
        return false;
    }
    const QString temporary = zipPath + kInProgressSuffix;
    // The zip must start empty: a leftover would be added to.
    removeEntry(temporary);
    if (!createDatabaseArchive(files, temporary))
        return false;
    // On a failed rename the finished temporary is removed, so no in-progress zip is left behind.
    if (renameInto(temporary, zipPath))
        return true;
    removeEntry(temporary);
    return false;
}

bool UpdateExporter::createDatabaseArchive(const QStringList &files, const QString &zipPath)
{
    logCreating(zipPath);
    // An existing entry is added to only if it opens as a plain file without following links.
    // Otherwise a new file is created exclusively. From archivePackageFolder the temporary was
    // just removed, so creation is the usual path.
    const bool adding = entryExists(zipPath);
    // Added to only when it is a plain file; a new one is ours alone.
    platform::FileHandle file =
        adding ? platform::openRegularFile(zipPath, platform::Links::Refuse, platform::FileAccess::ReadWrite)
               : platform::createFile(zipPath, platform::Creation::New, platform::FileAccess::ReadWrite, 0644);
    const bool created = !adding && file.isOpen();
    QFile device;
    if (file.isOpen())
        file.adoptInto(device, QIODevice::ReadWrite);
    const ZipResult result = device.isOpen() ? fillZip(device, adding, files, zipPath, *this) : ZipResult::NotOpened;
    if (result == ZipResult::NotOpened)
        logNotOpened(zipPath);
    if (result == ZipResult::Built)
        return true;
    // An incomplete zip is always removed. A zip that failed to open is removed only if this call
    // created it.
    if (result == ZipResult::Incomplete || created)
        platform::removeEntry(zipPath);
    return false;
}

bool UpdateExporter::checkPackageFolder(const QString &folderPath, int filePackage)
{
    try {
        // Any Exception, including those thrown below, turns into false. Success needs a
        // descriptor and a Downloaded verdict.
        const UpdatePackage package(QDir(folderPath), kDescriptorFileName, false);
        if (!package.descriptor())
            throw Exception(QStringLiteral("Invalid descriptor"));
        // 0 validates the package archive, as used for engine packages. Any other value validates
        // the files by hash, as used for database packages.
        if (filePackage == 0) {
            if (package.validateArchive(false, QString()) != PackageState::Downloaded)
                throw Exception(QStringLiteral("Invalid archive"));
        } else if (package.validateFiles(UpdatePackage::byHash, true, true, true) != PackageState::Downloaded) {
            throw Exception(QStringLiteral("Invalid database content"));
        }
    } catch (const Exception &) {
        return false;
    }
    return true;
}

void UpdateExporter::removeInvalidPackage(const QString &folderPath)
{
    VRK_LOG(Log::LevelError, 2194, kCategory, "Removing invalid update package", logField("packageDir", folderPath));
    // Only the folder is handed to the pool for removal.
    pool->removePackage(QDir(folderPath));
}

bool UpdateExporter::isWindowsAvPackage(const Package &record)
{
    // Both are needed: type "av" and an engine id ending in "_windows".
    return record.type == QLatin1String("av") && record.engineId.endsWith(QLatin1String("_windows"));
}

bool UpdateExporter::legacyPackageExists(const QString &name) const
{
    const QDir legacyDir(exportPath + QDir::separator() + kLegacyFormatName);
    // Drops the last four characters, the ".zip" that isExportable requires. For example, "db.zip"
    // gives the prefix legacy name + "_db-", which matches legacy name + "_db-12345.zip".
    const QString prefix = kLegacyFormatName + QLatin1Char('_') + name.left(name.size() - 4) + QLatin1Char('-');
    return !lastStamped(legacyDir, prefix, kZipSuffix).isEmpty();
}

bool UpdateExporter::hasFreeDiskSpace(qint64 bytes, const QString &path)
{
    // A volume that cannot be asked has no room we could count on.
    try {
        // A negative byte count is refused before the unsigned conversion. A volume query that
        // throws counts as no room.
        return bytes >= 0 && vrk::hasFreeDiskSpace(quint64(bytes), path);
    } catch (const Exception &) {
        return false;
    }
}

// Virtual so tests can fix the stamp used in names.
qint64 UpdateExporter::currentMSecsSinceEpoch() const { return QDateTime::currentMSecsSinceEpoch(); }

} // namespace vrk::update
