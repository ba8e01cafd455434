/*
 * Builds a Yara rules database package from the sources the rules feature lists, one source per
 * event-loop turn. generatePackage_slot creates a YaraGeneration holding a work directory made
 * from the yara_XXXXXX template, the pending sources, the file list and two issue lists.
 * processNextSource_slot takes sources in order and either copies a local folder tree or downloads
 * and unpacks a ZIP archive over http; each step ends by emitting processNextSource_signal. Every
 * file is stored in the work directory under its SHA-256 hex digest and listed under a
 * "source<N>/" name. Once no sources remain and no package issue was raised, a descriptor is
 * written and the folder is handed to the UpdatePool, after which the generation is dropped.
 */
#include "core/update/yarapackagegenerator.h"

#include "common/base/digest.h"
#include "common/base/exception.h"
#include "common/log/logger.h"
#include "common/update/zipdirectorycheck.h"
#include "core/update/updatepool.h"
#include "platform/system/systeminfo.h"

#include <QDateTime>
#include <QFileInfo>
#include <QUrl>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>
#include <yaml-cpp/yaml.h>

#include <string>

namespace vrk::core {

namespace {

const char kCategory[] = "core.yaragenerator";
const QString kEnabled = QStringLiteral("enabled");
const QString kWarning = QStringLiteral("warning");
const QString kError = QStringLiteral("error");
const QString kDescriptorFileName = QStringLiteral("packagedescriptor.yml");
// Download target inside the work directory, truncated and reused for each http source and removed
// after each one is handled.
const QString kDownloadFileName = QStringLiteral("httpsource_downloaded");
// Never a digest, so an entry being written cannot stand for a finished one.
const QString kPartialFileName = QStringLiteral("extracting.part");
const QString kWriteFailed = QStringLiteral("Error while extracting network source. Can not write to destination.");
// Read buffer sizes in bytes, both placed on the stack: kCopyPiece for archive entries and
// kLocalPiece for local files.
constexpr qint64 kCopyPiece = 256;
constexpr qint64 kLocalPiece = 64 * 1024;

// Text the emitter leaves as it is: no indicator, quote, blank or break,
// and too long to be a word such as "null", "true" or "off".
bool isPlainScalar(const QString &text)
{
    const auto alphanumeric = [](ushort c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    // Worked example: "abc12" (5 characters) and "-rules" go to the emitter, while "rules/a.yar"
    // and any 64-character hex digest are returned as they are.
    if (text.size() <= 5 || !alphanumeric(text.at(0).unicode()))
        return false;
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (!alphanumeric(u) && u != '.' && u != '_' && u != '/' && u != '-')
            return false;
    }
    return true;
}

// One YAML scalar, quoted and escaped by the emitter when the text would
// otherwise read as something else (a line break, ": ", "#", quotes).
QByteArray scalar(const QString &text)
{
    // Digests always take this path, so in practice only file names can reach the emitter.
    if (isPlainScalar(text))
        return text.toLatin1();
    YAML::Emitter out;
    out << text.toStdString();
    // The emitter's output is one scalar without a trailing line break; writeDescriptor places it
    // after "hash: " or "name: ".
    return QByteArray(out.c_str(), int(out.size()));
}

} // namespace

YaraGeneration::YaraGeneration(const QDir &baseDirectory)
    : workDirectory(baseDirectory.absoluteFilePath(QStringLiteral("yara_XXXXXX")))
{
    // When the directory could not be made, downloadFile keeps no name, and generatePackage_slot
    // raises a package issue before any source is used.
    if (workDirectory.isValid())
        downloadFile.setFileName(workDirectory.filePath(kDownloadFileName));
}

// m_assets may be null, in which case there is no rules feature and no pool. maxExtractedBytes
// caps the sum of all bytes extracted from archives within one generation, not each entry.
YaraPackageGenerator::YaraPackageGenerator(const QDir &baseDirectory, const AssetMap *assets, qint64 maxExtractedBytes,
                                           int sourceTimeLimitMs)
    : m_baseDirectory(baseDirectory), m_assets(assets), m_maxExtractedBytes(maxExtractedBytes),
      m_sourceTimeLimitMs(sourceTimeLimitMs)
{
    connect(this, &YaraPackageGenerator::generatePackage_signal, this, &YaraPackageGenerator::generatePackage_slot);
    // Each step ends by emitting this; queued, the next step starts only
    // once the emitting one has returned.
    connect(this, &YaraPackageGenerator::processNextSource_signal, this,
            &YaraPackageGenerator::processNextSource_slot, Qt::QueuedConnection);
    // The generator is its own downloader, so the download() started in processHttpSource reports
    // back to httpSourceFetched_slot.
    connect(this, &HttpDownloader::downloadDone_signal, this, &YaraPackageGenerator::httpSourceFetched_slot);
}

YaraPackageGenerator::~YaraPackageGenerator()
{
    // The thread must be gone before the generation and its folder are.
    if (isRunning())
        stop();
    // Reset under the write lock so that isGenerating() on another thread never reads the pointer
    // while it changes.
    QWriteLocker lock(&m_lock);
    m_generation.reset();
}

YaraRulesFeature *YaraPackageGenerator::setupYaraRulesFeature()
{
    // Without assets this is null; a generation then takes no sources and goes straight to writing
    // a descriptor that lists no files.
    m_rulesFeature = m_assets ? assetOf<YaraRulesFeature>(*m_assets) : nullptr;
    return m_rulesFeature;
}

bool YaraPackageGenerator::isGenerating() const
{
    QReadLocker lock(&m_lock);
    return m_generation != nullptr;
}

// Only the generator's thread replaces the generation or touches its
// contents, so it reads them without the lock; the lock keeps the pointer
// safe for readers on other threads.
void YaraPackageGenerator::generatePackage_slot()
{
    // Read without the lock, because only this thread ever sets the pointer.
    if (m_generation) {
        VRK_LOG(Log::LevelWarning, 3260, kCategory,
                "Can not start generating package. The process is already running.");
        return;
    }
    {
        QWriteLocker lock(&m_lock);
        m_generation = std::make_unique<YaraGeneration>(m_baseDirectory);
    }
    // Checked after the generation exists, since addPackageIssue drops any issue raised while
    // there is no generation.
    if (!m_generation->workDirectory.isValid()) {
        // Every path of the build is made inside it.
        addPackageIssue(kError, QStringLiteral("Can not create work directory."));
    }
    if (m_rulesFeature) {
        m_rulesFeature->resetIssues();
        // Sources are taken only when there is no issue yet, so a failed work directory goes
        // straight to the end path and no package is handed over.
        if (m_generation->packageIssues.isEmpty())
            m_generation->pendingSources = m_rulesFeature->getSources();
    }
    // Called directly rather than through the signal, so the first source starts within this call.
    processNextSource_slot();
}

void YaraPackageGenerator::processNextSource_slot()
{
    if (!m_generation) {
        VRK_LOG(Log::LevelWarning, 3261, kCategory,
                "Can not continue generating package. The process does not exists.");
        return;
    }
    YaraGeneration &generation = *m_generation;
    // The finished source's issues are handed over before currentSource is replaced with the next
    // source's name.
    if (!generation.currentSource.isEmpty() && !generation.sourceIssues.isEmpty() && m_rulesFeature)
        m_rulesFeature->setIssues(generation.currentSource, generation.sourceIssues);
    // Also when they had no source to go under: the next source's are its own.
    generation.sourceIssues.clear();

    if (generation.packageIssues.isEmpty() && !generation.pendingSources.isEmpty()) {
        // Sources are taken from the front, so they are processed in the order getSources()
        // returned them.
        const YaraSource source = generation.pendingSources.takeFirst();
        generation.currentSource = source.source;
        if (source.type == QLatin1String("local")) {
            VRK_LOG(Log::LevelDebug, 3262, kCategory, "Process local source:",
                    logField("source.source", source.source));
            processLocalSource(source);
        } else if (source.type == QLatin1String("http")) {
            VRK_LOG(Log::LevelDebug, 3263, kCategory, "Process http source:",
                    logField("source.source", source.source));
            processHttpSource(source);
        } else {
            VRK_LOG(Log::LevelWarning, 3264, kCategory, "Unknown source type",
                    logField("source.source", source.source));
            // Skipped: the build goes on with the next source.
            emit processNextSource_signal();
        }
        return;
    }

    if (generation.packageIssues.isEmpty()) {
        // The descriptor is written into the same work directory as the digest-named files, so the
        // handed-over folder holds both.
        if (!writeDescriptor(generation.workDirectory.path())) {
            addPackageIssue(kError, QStringLiteral("Error opening package descriptor file"));
        } else {
            UpdatePool *pool = m_assets ? assetOf<UpdatePool>(*m_assets) : nullptr;
            // The folder goes with the generation right below, so the pool
            // must have copied it when this returns.
            if (!pool || !pool->takeGeneratedPackage(QDir(generation.workDirectory.path())))
                addPackageIssue(kError, QStringLiteral("Can not hand over package to the update pool."));
        }
    }
    // Package issues are filed under an empty source name, apart from the issues of any one
    // source.
    if (!generation.packageIssues.isEmpty() && m_rulesFeature)
        m_rulesFeature->setIssues(QString(), generation.packageIssues);

    QWriteLocker lock(&m_lock);
    m_generation.reset();
}

void YaraPackageGenerator::processLocalSource(const YaraSource &source)
{
    // Only the exact state "enabled" is processed; any other value skips the source without an
    // issue.
    if (source.state != kEnabled) {
        VRK_LOG(Log::LevelDebug, 3265, kCategory, "Skip disabled local source:", logField("source", source.source));
        emit processNextSource_signal();
        return;
    }
    if (m_rulesFeature)
        m_rulesFeature->updateTime(source);

    // updateTime has already run above, so a missing or wrong path still updates the source's
    // time.
    const QFileInfo info(source.source);
    if (!info.exists()) {
        addSourceIssue(kWarning, QStringLiteral("The given local source does not exists."));
    } else if (info.isDir()) {
        const QString root = info.absoluteFilePath();
        // Passing the root twice lets every nested call make its names relative to the top folder.
        collectRuleFiles(root, root);
    } else {
        addSourceIssue(kWarning, QStringLiteral("The given local source is not a folder."));
    }
    emit processNextSource_signal();
}

void YaraPackageGenerator::collectRuleFiles(const QString &rootFolder, const QString &currentFolder)
{
    YaraGeneration &generation = *m_generation;
    const QDir root(rootFolder);
    const QDir current(currentFolder);
    const QDir work(generation.workDirectory.path());

    // QDir::Files without NoSymLinks also lists links to files, so their targets are copied like
    // ordinary files.
    const QStringList files = current.entryList(QDir::Files, QDir::NoSort);
    for (const QString &entry : files) {
        const QString path = currentFolder + QLatin1Char('/') + entry;
        QString digest;
        qint64 size = 0;
        switch (copyRuleFile(path, digest, size)) {
        case LocalCopy::Copied: {
            update::FileInfo file;
            // Worked example: with three sources, the first one taken leaves two pending, so its
            // file "rules/a.yar" is listed as "source2/rules/a.yar".
            file.name = descriptorName(root.relativeFilePath(path));
            file.hash = digest;
            file.size = size;
            generation.files.append(file);
            break;
        }
        // Content already present from any source is neither listed again nor reported, so only
        // the first name for that content appears in the descriptor.
        case LocalCopy::Duplicate:
            break;
        case LocalCopy::Unreadable:
            addSourceIssue(kWarning, QStringLiteral("Can not hash local file: %1").arg(entry));
            break;
        case LocalCopy::WriteFailed:
            // A copy failure is a package issue: the remaining files of this tree are still tried,
            // but the build ends at the next step without handing anything over.
            addPackageIssue(kError, QStringLiteral("Can not copy file: %1").arg(path));
            break;
        }
    }

    // A linked folder may lead back up the tree and would never end.
    const QStringList folders = current.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::NoSort);
    for (const QString &folder : folders)
        collectRuleFiles(rootFolder, currentFolder + QLatin1Char('/') + folder);
}

YaraPackageGenerator::LocalCopy YaraPackageGenerator::copyRuleFile(const QString &path, QString &digest, qint64 &size)
{
    QFile source(path);
    // Opened unbuffered because the loop below reads in large pieces of its own.
    if (!source.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return LocalCopy::Unreadable;
    const QDir work(m_generation->workDirectory.path());
    QFile partial(work.filePath(kPartialFileName));
    // A write failure still reads on: a content seen before is no failure.
    bool writable = partial.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered);
    Digest hash(QCryptographicHash::Sha256);
    char piece[kLocalPiece];
    size = 0;
    for (;;) {
        const qint64 count = source.read(piece, kLocalPiece);
        // On a read error the partial file is removed, and no digest or size is reported.
        if (count < 0) {
            partial.remove();
            return LocalCopy::Unreadable;
        }
        if (count == 0)
            break;
        hash.addData(piece, std::size_t(count));
        // Once a write fails, writable stays false, but reading and hashing go on so the digest
        // can still be checked for a duplicate.
        writable = writable && partial.write(piece, count) == count;
        size += count;
    }
    if (partial.isOpen())
        partial.close();
    // Checked after close() so that errors raised while closing also count as a failed write.
    writable = writable && partial.error() == QFileDevice::NoError;

    digest = QString::fromLatin1(hash.result().toHex());
    const QString target = work.filePath(digest);
    // Tested before writable, so an unwritable copy of content already present still counts as
    // Duplicate and raises no issue.
    if (QFileInfo::exists(target)) {
        partial.remove();
        return LocalCopy::Duplicate;
    }
    if (!writable || !partial.rename(target)) {
        partial.remove();
        return LocalCopy::WriteFailed;
    }
    return LocalCopy::Copied;
}

void YaraPackageGenerator::processHttpSource(const YaraSource &source)
{
    if (source.state != kEnabled) {
        VRK_LOG(Log::LevelDebug, 3266, kCategory, "Skip disabled http source:",
                logField("source.source", source.source));
        emit processNextSource_signal();
        return;
    }
    if (m_rulesFeature)
        m_rulesFeature->updateTime(source);

    // One file object per generation, shared by all http sources; httpSourceFetched_slot
    // recognises its own download by this device.
    QFile &file = m_generation->downloadFile;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        addSourceIssue(kWarning, QStringLiteral("Could not fetch source."));
        emit processNextSource_signal();
        return;
    }
    DownloadRequest request;
    request.timeLimit = m_sourceTimeLimitMs;
    // Asynchronous: no next-step signal is emitted here, because httpSourceFetched_slot emits it
    // once the download ends.
    download(QUrl(source.source, QUrl::TolerantMode), &file, request);
}

void YaraPackageGenerator::httpSourceFetched_slot(vrk::DownloadResource *resource)
{
    // The resource is owned and deleted here on every path, including the early return for a
    // download that is not this generation's.
    std::unique_ptr<DownloadResource> owned(resource);
    // Ignores results for another device or for a generation that no longer exists; no next step
    // is emitted for them.
    if (!m_generation || !resource || resource->device != &m_generation->downloadFile)
        return;
    YaraGeneration &generation = *m_generation;
    generation.downloadFile.close();

    if (resource->error) {
        addSourceIssue(kWarning, QStringLiteral("Could not fetch source."));
        generation.downloadFile.remove();
        emit processNextSource_signal();
        return;
    }

    {
        QuaZip zip(&generation.downloadFile);
        // The file is opened only for this check and closed again before QuaZip opens it through
        // the device it was given.
        const bool fits = generation.downloadFile.open(QIODevice::ReadOnly) && update::zipDirectoryFitsFile(generation.downloadFile);
        generation.downloadFile.close();
        if (!fits || !zip.open(QuaZip::mdUnzip)) {
            VRK_LOG(Log::LevelWarning, 3268, kCategory, "Error opening http source file: not an archive");
            addSourceIssue(kWarning, QStringLiteral("The given network source is not a ZIP format archive."));
        } else {
            QuaZipFileInfo64 info;
            bool more = zip.goToFirstFile();
            // A package issue ends the build, so the rest would be thrown away.
            for (; more && generation.packageIssues.isEmpty(); more = zip.goToNextFile()) {
                if (!zip.getCurrentFileInfo(&info)) {
                    extractionFailed(zip.getCurrentFileName(), QStringLiteral("source file can not be opened"));
                    continue;
                }
                // Directory entries end with '/' and are skipped without being listed or reported.
                if (info.name.endsWith(QLatin1Char('/')))
                    continue;
                try {
                    extractEntry(zip, info);
                } catch (const Exception &e) {
                    // A thrown extraction can leave a partial file behind, which is removed before
                    // the failure is recorded.
                    QFile::remove(QDir(generation.workDirectory.path()).filePath(kPartialFileName));
                    extractionFailed(info.name, e.message());
                }
            }
            // The walk also stops at a damaged directory, which is no end.
            if (!more && zip.getZipError() != UNZ_OK)
                extractionFailed(zip.getCurrentFileName(), QStringLiteral("archive can not be read"));
            zip.close();
        }
    }
    generation.downloadFile.remove();
    emit processNextSource_signal();
}

void YaraPackageGenerator::extractionFailed(const QString &entryName, const QString &description)
{
    VRK_LOG(Log::LevelWarning, 3267, kCategory, "Error extracting file from archive:", logField("file", entryName),
            logField("description", description));
    addSourceIssue(kWarning, QStringLiteral("Error while extracting network source."));
}

void YaraPackageGenerator::extractEntry(QuaZip &zip, const QuaZipFileInfo64 &info)
{
    YaraGeneration &generation = *m_generation;
    // Worked example: with a 10 MiB cap and 9 MiB already extracted, room is 1 MiB; an entry
    // recorded as 2 MiB is refused before it is opened, and an entry that yields more than
    // recorded stops once written would pass 1 MiB.
    const qint64 room = m_maxExtractedBytes - generation.extractedBytes;
    // A write failure also raises a package issue, which ends the whole build, while a read
    // failure only marks this source.
    const auto writeFailed = [this]() {
        addPackageIssue(kError, kWriteFailed);
        return Exception(QStringLiteral("can not write to destination"));
    };
    // The recorded size is the archive's word; the bytes written are
    // counted again below.
    if (info.uncompressedSize > quint64(qMax<qint64>(room, 0)))
        throw writeFailed();

    QuaZipFile entry(&zip);
    if (!entry.open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("source file can not be opened"));

    // Written under a fixed name, hashed on the way and renamed to its
    // digest once complete, so the entry is read only once.
    const QDir work(generation.workDirectory.path());
    QFile partial(work.filePath(kPartialFileName));
    if (!partial.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        addPackageIssue(kError, QStringLiteral("Error while extracting network source. Can not open destination."));
        throw Exception(QStringLiteral("can not write to destination"));
    }
    Digest digest(QCryptographicHash::Sha256);
    char piece[kCopyPiece];
    qint64 written = 0;
    for (;;) {
        const qint64 count = entry.read(piece, kCopyPiece);
        if (count < 0)
            throw Exception(QStringLiteral("source file can not be read"));
        if (count == 0)
            break;
        // Checked before writing, so the partial file never grows past the remaining room.
        if (count > room - written)
            throw writeFailed();
        if (partial.write(piece, count) != count)
            throw writeFailed();
        digest.addData(piece, std::size_t(count));
        written += count;
    }
    entry.close();
    // A checksum mismatch shows only once the whole entry was read.
    if (entry.getZipError() != UNZ_OK)
        throw Exception(QStringLiteral("source file can not be read"));
    // A failed flush counts as a write failure, so a truncated file is never renamed to a digest.
    if (!partial.flush())
        throw writeFailed();
    partial.close();

    const QString hash = QString::fromLatin1(digest.result().toHex());
    const QString target = work.filePath(hash);
    // Equal entries are each listed; the later one replaces the file.
    if (QFileInfo::exists(target))
        QFile::remove(target);
    if (!partial.rename(target))
        throw writeFailed();

    // Counted only after the rename succeeded, so a failed entry does not use up the cap.
    generation.extractedBytes += written;
    update::FileInfo file;
    file.name = descriptorName(info.name);
    file.hash = hash;
    file.size = written;
    generation.files.append(file);
}

void YaraPackageGenerator::addSourceIssue(const QString &severity, const QString &message)
{
    VRK_LOG(Log::LevelDebug, 3256, kCategory, "Error occurred while processing yara source",
            logField("severity", severity), logField("message", message));
    // With no generation the issue is only logged; source issues reach the feature when
    // processNextSource_slot moves on to the next source.
    if (m_generation)
        m_generation->sourceIssues.append(
            QVariantMap{{QStringLiteral("severity"), severity}, {QStringLiteral("message"), message}});
}

void YaraPackageGenerator::addPackageIssue(const QString &severity, const QString &message)
{
    VRK_LOG(Log::LevelWarning, 3257, kCategory, "Error occurred while generating yara package",
            logField("severity", severity), logField("message", message));
    if (m_generation)
        m_generation->packageIssues.append(
            QVariantMap{{QStringLiteral("severity"), severity}, {QStringLiteral("message"), message}});
}

bool YaraPackageGenerator::writeDescriptor(const QString &folderPath)
{
    QByteArray text;
    // Fixed header with empty archive fields; the engine id ends with the platform name in lower
    // case, so a platform "Linux" gives "yara_5_linux".
    text += "---\n"
            "archive:\n"
            "  hash:\n"
            "  name:\n"
            "  url:\n"
            "  size: 312\n"
            "content_type: database\n"
            "update_method: file\n"
            "db_api: 1\n"
            "engine:\n"
            "  id: yara_5_"
        + platformName().toLower().toUtf8()
        + "\n"
          "  name: Yara\n"
          "  type: yara\n"
          "files:\n";
    if (m_generation) {
        for (const update::FileInfo &file : qAsConst(m_generation->files)) {
            // One entry per listed file, hash and name each passed through scalar(), with an empty
            // url.
            text += "  -\n    size: " + QByteArray::number(file.size) + "\n    hash: " + scalar(file.hash) + "\n    name: "
                + scalar(file.name) + "\n    url: \"\"\n";
        }
    }
    // The package version is the current time in milliseconds since the epoch at the moment of
    // writing.
    text += "package_version: " + QByteArray::number(QDateTime::currentMSecsSinceEpoch()) + "\n...\n";

    QFile file(folderPath + QLatin1Char('/') + kDescriptorFileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        VRK_LOG(Log::LevelWarning, 3269, kCategory, "Error opening package descriptor file");
        return false;
    }
    // A short write or a failed flush removes the file, so no partial descriptor is left in the
    // folder.
    const bool written = file.write(text) == text.size() && file.flush();
    file.close();
    if (!written) {
        VRK_LOG(Log::LevelWarning, 3269, kCategory, "Error opening package descriptor file");
        file.remove();
    }
    return written;
}

QString YaraPackageGenerator::descriptorName(const QString &path) const
{
    // Counts the sources still pending after the current one was taken, so every file of one
    // source gets the same number and earlier sources get higher ones.
    const int pending = m_generation ? m_generation->pendingSources.size() : 0;
    return QStringLiteral("source") + QString::number(pending) + QLatin1Char('/') + path;
}

} // namespace vrk::core
