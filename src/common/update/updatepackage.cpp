/*
 * Checks a package folder's content against its parsed descriptor and answers a package state. The
 * constructor parses the descriptor and keeps it only when parsing succeeds; every check reads
 * that one descriptor. validateArchive opens the archive, can compare its size and SHA-256 hash,
 * then hands the path to validateEntries, which checks the zip's structure, counts its file
 * entries and compares each listed file's entry by uncompressed size and SHA-256. validateFiles
 * runs the same per-file checks on the loose files in the folder and reports every failure as
 * DownloadFailed.
 */
#include "common/update/updatepackage.h"

#include "common/base/exception.h"
#include "common/base/hashutils.h"
#include "common/log/logger.h"
#include "common/update/emptyzip_p.h"
#include "common/update/zipdirectorycheck.h"
#include "common/update/packagestate.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>

#include <QFile>
#include <QFileInfo>

namespace vrk::update {

namespace {

const char kCategory[] = "common.update";
// A listed file whose hash is this text is a link: its entry or file only has to exist, and its
// size and hash are never compared.
const QString kLinkHash = QStringLiteral("link");

} // namespace

QString UpdatePackage::byName(const FileInfo &file)
{
    return file.name;
}

QString UpdatePackage::byHash(const FileInfo &file)
{
    return file.hash;
}

UpdatePackage::UpdatePackage(const QDir &dir, const QString &descriptorName, bool skipSignature)
    : m_dir(dir), m_skipSignature(skipSignature)
{
    try {
        // The descriptor is built and parsed in a local and moved in only afterwards, so a parse
        // that throws leaves m_descriptor null and both checks answer DownloadFailed.
        auto descriptor = std::make_unique<PackageDescriptor>(dir.filePath(descriptorName), skipSignature);
        descriptor->parse();
        m_descriptor = std::move(descriptor);
    } catch (const Exception &e) {
        VRK_LOG(Log::LevelWarning, 474, kCategory, "Invalid package descriptor",
                logField("path", dir.absolutePath()), logField("message", e.message()));
    }
}

UpdatePackage::~UpdatePackage() = default;

int UpdatePackage::validateArchive(bool skipArchiveCheck, const QString &nameSuffix) const
{
    if (!m_descriptor)
        return PackageState::DownloadFailed;
    // nameSuffix is appended to the whole archive name, suffix included: "a.zip" with ".part"
    // gives "a.zip.part".
    const QString archivePath = m_dir.filePath(m_descriptor->archive.name + nameSuffix);
    QFile archive(archivePath);
    if (!archive.open(QIODevice::ReadOnly)) {
        VRK_LOG(Log::LevelWarning, 319, kCategory, "Downloading package archive failed (cannot open)",
                logField("archiveFile", archivePath));
        return PackageState::DownloadFailed;
    }
    // The size is taken while the file is open; it is closed again before the checks below.
    const qint64 size = archive.size();
    archive.close();
    if (!skipArchiveCheck) {
        // Size is compared before the hash, so a short or overlong archive fails without being
        // read through.
        if (size != m_descriptor->archive.size) {
            VRK_LOG(Log::LevelWarning, 303, kCategory, "Downloading package archive failed (size mismatch)",
                    logField("packageDirectory", m_dir.absolutePath()),
                    logField("expectedSize", m_descriptor->archive.size), logField("downloadedSize", size));
            return PackageState::DownloadFailed;
        }
        QString hash;
        try {
            hash = hashFile(archive, QCryptographicHash::Sha256);
        } catch (const Exception &e) {
            // The file could not be read to its end: as incomplete as a
            // short download.
            VRK_LOG(Log::LevelWarning, 628, kCategory, "Hash could not be calculated", logField("message", e.message()));
            return PackageState::DownloadFailed;
        }
        if (hash != m_descriptor->archive.hash) {
            VRK_LOG(Log::LevelWarning, 304, kCategory, "Package archive hash mismatch",
                    logField("packageDirectory", m_dir.absolutePath()),
                    logField("expectedHash", m_descriptor->archive.hash), logField("actualHash", hash));
            // The size matched, so the archive is complete but differs: content invalid, not a
            // failed download.
            return PackageState::ContentInvalid;
        }
    }
    return validateEntries(archivePath);
}

int UpdatePackage::validateEntries(const QString &archivePath) const
{
    const QList<FileInfo> &files = m_descriptor->files;
    // Every structural failure of the zip, from the checks below through to an unreadable entry
    // header, is logged here and reaches the caller as ContentInvalid.
    const auto openFailure = [&archivePath] {
        VRK_LOG(Log::LevelError, 1043, kCategory, "Error opening update archive",
                logField("packageArchive.fileName()", archivePath));
        return PackageState::ContentInvalid;
    };
    {
        QFile archive(archivePath);
        // A file that cannot be opened here skips this step and leaves the decision to QuaZip;
        // only an open file that zipDirectoryFitsFile rejects fails at this point.
        if (archive.open(QIODevice::ReadOnly) && !zipDirectoryFitsFile(archive))
            return openFailure();
    }
    QuaZip zip(archivePath);
    const bool opened = zip.open(QuaZip::mdUnzip);
    // An archive QuaZip cannot open passes only when isEmptyZip accepts it; count then stays 0, so
    // only a descriptor listing no files can succeed.
    if (!opened && !isEmptyZip(archivePath))
        return openFailure();
    int count = 0;
    if (opened) {
        const QStringList names = zip.getFileNameList();
        // The name list is only trusted when the zip reports no error after reading it.
        if (zip.getZipError() != UNZ_OK)
            return openFailure();
        for (const QString &name : names) {
            // Entries ending in a slash or backslash are folders and are not counted: "bin/",
            // "bin/a" and "b" count 2.
            if (!name.endsWith(QLatin1Char('/')) && !name.endsWith(QLatin1Char('\\')))
                ++count;
        }
    }
    // The count must match exactly, so an extra entry in the archive fails just as a missing one
    // does.
    if (count != files.size()) {
        VRK_LOG(Log::LevelWarning, 305, kCategory, "Package archive file count mismatch",
                logField("packageDirectory", m_dir.absolutePath()), logField("expectedCount", int(files.size())),
                logField("actualCount", count));
        return PackageState::ContentInvalid;
    }

    // Packages using the File update method store each entry under its hash; every other method
    // stores it under its name.
    const Mapping mapping = m_descriptor->updateMethod == UpdateMethod::File ? byHash : byName;
    for (const FileInfo &file : files) {
        // Exact names: an entry that differs only in case is another file.
        // An empty name "succeeds" by selecting nothing.
        if (!zip.setCurrentFile(mapping(file), QuaZip::csSensitive) || !zip.hasCurrentFile()) {
            VRK_LOG(Log::LevelWarning, 306, kCategory, "Package file does not exist in archive",
                    logField("packageDirectory", m_dir.absolutePath()), logField("fileName", file.name));
            return PackageState::ContentInvalid;
        }
        if (file.hash == kLinkHash)
            continue;
        QuaZipFileInfo64 info;
        if (!zip.getCurrentFileInfo(&info))
            return openFailure();
        // Checked before reading the entry, so a wrong size fails without decompressing it.
        if (info.uncompressedSize != quint64(file.size)) {
            VRK_LOG(Log::LevelWarning, 307, kCategory, "Package archive uncompressed file size mismatch",
                    logField("packageDirectory", m_dir.absolutePath()), logField("fileName", file.name),
                    logField("expectedSize", file.size), logField("uncompressedSize", qint64(info.uncompressedSize)));
            return PackageState::ContentInvalid;
        }
        // Reads the entry that setCurrentFile selected above.
        QuaZipFile entry(&zip);
        QString hash;
        try {
            hash = hashDevice(entry, info.name, QCryptographicHash::Sha256);
        } catch (const Exception &e) {
            // The archive itself was read whole; a damaged entry is content.
            VRK_LOG(Log::LevelWarning, 628, kCategory, "Hash could not be calculated", logField("message", e.message()));
            return PackageState::ContentInvalid;
        }
        if (hash != file.hash) {
            VRK_LOG(Log::LevelWarning, 308, kCategory, "Package archive uncompressed file hash mismatch",
                    logField("packageDirectory", m_dir.absolutePath()), logField("fileName", file.name),
                    logField("expectedHash", file.hash), logField("actualHash", hash));
            return PackageState::ContentInvalid;
        }
    }
    return PackageState::Downloaded;
}

int UpdatePackage::validateFiles(const Mapping &mapping, const bool &checkExists, const bool &checkSize,
                                 const bool &checkHash) const
{
    if (!m_descriptor)
        return PackageState::DownloadFailed;
    for (const FileInfo &file : m_descriptor->files) {
        const QString name = mapping(file);
        // With checkExists off, a missing file goes on to the size check, where QFileInfo reports
        // 0 for it.
        if (checkExists && !m_dir.exists(name)) {
            VRK_LOG(Log::LevelWarning, 495, kCategory, "File not found during validation", logField("fileName", name));
            return PackageState::DownloadFailed;
        }
        if (file.hash == kLinkHash)
            continue;
        const QString path = m_dir.absoluteFilePath(name);
        if (checkSize) {
            const qint64 size = QFileInfo(path).size();
            if (size != file.size) {
                VRK_LOG(Log::LevelWarning, 496, kCategory, "File size mismatch during validation",
                        logField("fileName", name), logField("found", size), logField("expected", file.size));
                // Unlike the archive check, a wrong size or hash of a loose file counts as a
                // failed download, not invalid content.
                return PackageState::DownloadFailed;
            }
        }
        if (checkHash) {
            QString hash;
            try {
                hash = hashFileAt(path, QCryptographicHash::Sha256);
            } catch (const Exception &e) {
                VRK_LOG(Log::LevelWarning, 628, kCategory, "Hash could not be calculated",
                        logField("message", e.message()));
                return PackageState::DownloadFailed;
            }
            if (hash != file.hash) {
                VRK_LOG(Log::LevelWarning, 320, kCategory, "Package archive uncompressed file hash mismatch",
                        logField("fileName", name), logField("expectedHash", file.hash), logField("actualHash", hash));
                return PackageState::DownloadFailed;
            }
        }
    }
    return PackageState::Downloaded;
}

} // namespace vrk::update
