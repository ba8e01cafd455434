#include "common/update/packageextracter.h"

#include "common/base/exception.h"
#include "common/base/fileutils.h"
#include "common/network/diskspace.h"
#include "common/log/logger.h"
#include "common/update/emptyzip_p.h"
#include "common/update/zipdirectorycheck.h"
#include "common/update/packagestate.h"
#include "platform/files/folder.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace vrk::update {

namespace {

const char *const kCategory = "common.update";
constexpr qint64 kChunk = 1024 * 1024;
// Extraction runs beside scanning; a few threads already outrun the disk.
constexpr std::size_t kMaxWorkers = 4;
// MS-DOS attribute of a folder entry.
constexpr quint32 kDosDirectory = 0x10;
// The file type bits of the Unix mode an entry's attributes carry, as the
// zip format records them whatever the system extracting.
constexpr quint32 kUnixTypeMask = 0170000;
constexpr quint32 kUnixRegularFile = 0100000;

quint32 unixMode(const QuaZipFileInfo64 &info)
{
    return info.externalAttr >> 16;
}

// Why an entry must not be written at all; empty when it may.
QString refusal(const QuaZipFileInfo64 &info, const QString &archiveName)
{
    const QString &name = info.name;
    // The folder's own separator is the only one allowed to split a name,
    // and only into a folder that must already exist (see extractEntries).
    if (name.startsWith(QLatin1Char('/')) || name.contains(QLatin1String("..")) || name.contains(QLatin1Char('\\'))
        || name.contains(QChar(0))) {
        return QStringLiteral("Invalid file name in archive; filename='%1', archive_name='%2'").arg(name, archiveName);
    }
    const quint32 type = unixMode(info) & kUnixTypeMask;
    if ((type != 0 && type != kUnixRegularFile) || (info.externalAttr & kDosDirectory)
        || name.endsWith(QLatin1Char('/')))
        return QStringLiteral("Not a plain file in archive; filename='%1', archive_name='%2'").arg(name, archiveName);
    if (info.isEncrypted())
        return QStringLiteral("Enciphered file in archive; filename='%1', archive_name='%2'").arg(name, archiveName);
    return QString();
}

// Where an entry lands, as the file system resolves its name: the encoded
// name's parts without empty ones or ".", joined by NUL, which no name holds
// and which sorts below every other byte. A name's key then starts with the
// key of each folder on its way followed by NUL.
QByteArray landing(const QString &name)
{
    QByteArray key;
    for (const QByteArray &part : QFile::encodeName(name).split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        if (!key.isEmpty())
            key += '\0';
        key += part;
    }
    return key;
}

// Two entries, earlier one first, that would land on one path or of which
// one would be a folder of the other; sorted by key, such a pair is always
// found side by side.
std::optional<std::pair<std::size_t, std::size_t>> firstClash(std::vector<std::pair<QByteArray, std::size_t>> keys)
{
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (std::size_t i = 1; i < keys.size(); ++i) {
        const QByteArray &before = keys[i - 1].first;
        const QByteArray &after = keys[i].first;
        if (after == before || after.startsWith(before + '\0'))
            return std::make_pair(std::min(keys[i - 1].second, keys[i].second),
                                  std::max(keys[i - 1].second, keys[i].second));
    }
    return std::nullopt;
}

} // namespace

PackageExtracter::PackageExtracter(QFile *archive, int *state, QObject *parent)
    : QThread(parent), m_archive(archive), m_state(state)
{
}

PackageExtracter::~PackageExtracter() = default;

bool PackageExtracter::hasFreeDiskSpace(quint64 size, const QString &path)
{
    return vrk::hasFreeDiskSpace(size, path);
}

void PackageExtracter::run()
{
    if (m_archive)
        m_targetDirectory = QFileInfo(m_archive->fileName()).absolutePath();
    if (!m_state) {
        m_state = new int;
        m_ownsState = true;
    }
    *m_state = PackageState::TemporarilyFailed;
    try {
        extract();
        m_succeeded = true;
    } catch (const Exception &e) {
        VRK_LOG(Log::LevelWarning, 613, kCategory, "Error during extracting package", logField("reason", e.message()));
    }
    m_archive.reset();
}

// An entry as the directory describes it, and where to find it again.
struct PackageExtracter::Entry
{
    unz64_file_pos position;
    QString name;
};

void PackageExtracter::extract()
{
    const QString archiveName = m_archive ? m_archive->fileName() : QString();
    if (!m_archive)
        throw Exception(QStringLiteral("Archive could not be opened; archive_name='%1'").arg(archiveName));
    {
        if ((m_archive->isOpen() || m_archive->open(QIODevice::ReadOnly)) && !zipDirectoryFitsFile(*m_archive))
            throw Exception(QStringLiteral("Archive could not be opened; archive_name='%1'").arg(archiveName));
        QuaZip zip(m_archive.get());
        const bool opened = zip.open(QuaZip::mdUnzip);
        if (!opened && !isEmptyZip(archiveName))
            throw Exception(QStringLiteral("Archive could not be opened; archive_name='%1'").arg(archiveName));
        VRK_LOG(Log::LevelDebug, 607, kCategory, "Archive file open", logField("zipFile->fileName()", archiveName));
        if (opened) {
            const std::vector<Entry> entries = checkEntries(zip);
            platform::FileEntry checked;
            if (!platform::entryOf(m_archive->handle(), &checked))
                throw Exception(QStringLiteral("Archive could not be read; archive_name='%1'").arg(archiveName));
            zip.close();
            const platform::Folder directory = platform::Folder::open(m_targetDirectory, platform::Links::Follow);
            if (!directory.isOpen())
                throw Exception(QStringLiteral("Folder could not be opened; path='%1'").arg(m_targetDirectory));
            extractEntries(entries, checked, directory);
        }
        VRK_LOG(Log::LevelDebug, 610, kCategory, "Archive currentFileInZip closed",
                logField("zipFile->fileName()", archiveName));
    }
    if (m_archive->remove())
        VRK_LOG(Log::LevelDebug, 612, kCategory, "File was removed", logField("zipFile->fileName()", archiveName));
    else
        VRK_LOG(Log::LevelWarning, 611, kCategory, "File could not be removed",
                logField("zipFile->fileName()", archiveName));
}

// Everything that can be known from the directory is refused before the
// first byte is written, so a hostile or oversized archive leaves nothing.
std::vector<PackageExtracter::Entry> PackageExtracter::checkEntries(QuaZip &zip)
{
    const QString archiveName = m_archive->fileName();
    std::vector<Entry> entries;
    std::vector<std::pair<QByteArray, std::size_t>> landings;
    quint64 total = 0;
    QuaZipFileInfo64 info;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        Entry entry;
        if (!zip.getCurrentFileInfo(&info) || unzGetFilePos64(zip.getUnzFile(), &entry.position) != UNZ_OK) {
            throw Exception(QStringLiteral("Can't query attributes of file in archive; filename='%1', archive_name='%2'")
                                .arg(zip.getCurrentFileName(), archiveName));
        }
        const QString reason = refusal(info, archiveName);
        if (!reason.isEmpty())
            throw Exception(reason);
        entry.name = info.name;
        landings.emplace_back(landing(entry.name), entries.size());
        entries.push_back(entry);
        // Recorded sizes are the archive's word; saturate rather than wrap.
        total = info.uncompressedSize > ~quint64(0) - total ? ~quint64(0) : total + info.uncompressedSize;
    }
    if (zip.getZipError() != UNZ_OK)
        throw Exception(QStringLiteral("Archive could not be read; archive_name='%1'").arg(archiveName));
    // Two entries on one path would be written by whichever worker came
    // first, and the other would fail with the first one's bytes left.
    if (const auto clash = firstClash(std::move(landings))) {
        throw Exception(QStringLiteral("Duplicate file name in archive; filename='%1', clashes_with='%2', archive_name='%3'")
                            .arg(entries[clash->second].name, entries[clash->first].name, archiveName));
    }
    if (!hasFreeDiskSpace(total, m_targetDirectory))
        throw Exception(QStringLiteral("Not enough free disk space to apply update package"));
    return entries;
}

// Inflating and checksumming dominate; entries are independent, so workers
// take them one at a time, each through its own reader of the archive.
void PackageExtracter::extractEntries(const std::vector<Entry> &entries, const platform::FileEntry &checked,
                                      const platform::Folder &directory)
{
    const QString archiveName = m_archive->fileName();
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    QMutex failureLock;
    std::optional<Exception> failure;

    const auto work = [&] {
        try {
            QFile file(archiveName);
            QuaZip zip(&file);
            // Reopened by name, so it must still be the file whose entries
            // were checked. goToFirstFile gives the reader a current file.
            platform::FileEntry opened;
            if (!zip.open(QuaZip::mdUnzip) || !platform::entryOf(file.handle(), &opened) || !opened.isSameFile(checked)
                || !zip.goToFirstFile())
                throw Exception(QStringLiteral("Archive could not be opened; archive_name='%1'").arg(archiveName));
            std::unique_ptr<char[]> buffer(new char[kChunk]);
            for (std::size_t i = next++; i < entries.size() && !stop; i = next++)
                extractEntry(zip, entries[i], directory, buffer.get());
        } catch (const Exception &e) {
            QMutexLocker lock(&failureLock);
            if (!failure)
                failure.emplace(e);
            stop = true;
        }
    };

    const std::size_t workers = std::min<std::size_t>(kMaxWorkers, entries.size());
    std::vector<std::thread> helpers;
    try {
        for (std::size_t i = 1; i < workers; ++i)
            helpers.emplace_back(work);
    } catch (const std::system_error &) {
        // No thread to be had: fewer workers take the same entries.
    }
    work();
    for (std::thread &helper : helpers)
        helper.join();
    if (failure)
        throw *failure;
}

void PackageExtracter::extractEntry(QuaZip &zip, const Entry &record, const platform::Folder &directory, char *buffer)
{
    const QString archiveName = m_archive->fileName();
    const QString &name = record.name;
    QuaZipFile entry(&zip);
    QuaZipFileInfo64 info;
    if (unzGoToFilePos64(zip.getUnzFile(), &record.position) != UNZ_OK || !entry.open(QIODevice::ReadOnly)
        || !entry.getFileInfo(&info) || info.name != name) {
        throw Exception(QStringLiteral("Can't query attributes of file in archive; filename='%1', archive_name='%2'")
                            .arg(name, archiveName));
    }
    VRK_LOG(Log::LevelDump, 608, kCategory, "File attribs of ", logField("currentFileInfo.name", info.name),
            logField("currentFileInfo.getPermissions()", int(info.getPermissions())));
    if (!hasFreeDiskSpace(info.uncompressedSize, m_targetDirectory))
        throw Exception(QStringLiteral("Not enough free disk space to apply update package"));

    const QString target = m_targetDirectory + QDir::separator() + name;
    const auto openFailure = [&target] {
        return Exception(QStringLiteral("File could not be opened for writing; filename='%1'").arg(target));
    };
    // No folder is made for a name with a folder part, and none of the
    // package's own files, nor an entry written before, nor a link planted
    // in its place is ever written through.
    if (name.contains(QLatin1Char('/')))
        throw openFailure();
    platform::FileHandle file = directory.createFile(name, platform::FileAccess::WriteOnly, 0666);
    if (!file.isOpen())
        throw openFailure();

    const auto extractionFailure = [&] {
        return Exception(QStringLiteral("Error during extraction of file; archive_filename='%1', target_filename='%2'")
                             .arg(name, target));
    };
    const auto readFailure = [&] {
        return Exception(QStringLiteral("Error during reading of file in archive; filename='%1', archive_name='%2'")
                             .arg(name, archiveName));
    };
    quint64 written = 0;
    for (;;) {
        const qint64 n = entry.read(buffer, kChunk);
        if (n < 0)
            throw readFailure();
        if (n == 0)
            break;
        if (!file.writeAll(buffer, n))
            throw extractionFailure();
        written += quint64(n);
    }
    // The reader stops at the recorded size; less means a cut stream.
    if (written != info.uncompressedSize)
        throw readFailure();
    const quint32 permissions = unixMode(info) & 0777;
    // Never writable by others, and always readable by us.
    if (permissions != 0 && !file.setPermissions((permissions & 0755) | 0400))
        throw extractionFailure();
    if (!file.close())
        throw extractionFailure();
    // The checksum is compared when the entry is closed.
    entry.close();
    if (entry.getZipError() != UNZ_OK)
        throw readFailure();
    VRK_LOG(Log::LevelDump, 609, kCategory, "File has been extracted", logField("dstFile.fileName()", target));
}

} // namespace vrk::update
