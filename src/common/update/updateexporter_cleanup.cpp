#include "common/update/updateexporter.h"

#include "common/log/logger.h"
#include "common/update/packagestate.h"
#include "common/update/updatepackage.h"
#include "common/update/updatepool.h"
#include "platform/files/files.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

namespace vrk::update {

namespace {

const char kCategory[] = "common.update";
const QString kZipSuffix = QStringLiteral(".zip");
const QString kYmlSuffix = QStringLiteral(".yml");

// The entry's own type (a link is a link); 0 when it is gone.
platform::EntryType entryType(const QString &path)
{
    const platform::EntryType type = platform::entryAt(path, platform::Links::Refuse).type;
    return type == platform::EntryType::Unknown ? platform::EntryType::Missing : type;
}

// unlink(2) rather than QFile::remove: the entry itself goes, whatever it
// is or points to.
void removeEntry(const QString &path)
{
    platform::removeEntry(path);
}

// Names of the folder's entries other than folders, in directory order.
// Links count as entries of their own, so they can be removed but are never
// taken for what they point to.
QStringList topLevelEntries(const QDir &dir, const QString &suffix)
{
    QStringList names;
    const QStringList all =
        dir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString &name : all) {
        if (!name.endsWith(suffix))
            continue;
        const platform::EntryType type = entryType(dir.filePath(name));
        if (type != platform::EntryType::Missing && type != platform::EntryType::Directory)
            names.append(name);
    }
    return names;
}

// The descriptors an archive may belong to: every ".zip" in its name taken
// as "-<anything>.yml". Built by hand so that wildcard characters in a name
// stand for themselves.
QRegularExpression descriptorPatternFor(const QString &archiveName)
{
    QStringList parts = archiveName.split(kZipSuffix);
    for (QString &part : parts)
        part = QRegularExpression::escape(part);
    return QRegularExpression(QStringLiteral("\\A") + parts.join(QStringLiteral("-.*\\.yml")) + QStringLiteral("\\z"),
                              QRegularExpression::DotMatchesEverythingOption);
}

bool isPlainName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/'));
}

} // namespace

void UpdateExporter::cleanupExportFolder()
{
    // An empty path would be the working directory.
    if (exportPath.isEmpty())
        return;
    const QDir dir(exportPath);

    for (const QString &name : topLevelEntries(dir, kInProgressSuffix)) {
        VRK_LOG(Log::LevelDebug, 893, kCategory, "Remove leftover exported package file",
                logField("removeableFile", name));
        removeEntry(dir.filePath(name));
    }

    QSet<QString> knownIds;
    if (pool) {
        for (const Package &record : pool->packageRecords())
            knownIds.insert(record.engineId);
    }

    const QStringList archives = topLevelEntries(dir, kZipSuffix);
    if (!archives.isEmpty()) {
        const QStringList names = dir.entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                                                QDir::Unsorted);
        for (const QString &archive : archives) {
            if (isInterruptionRequested())
                return;
            const QRegularExpression pattern = descriptorPatternFor(archive);
            bool described = false;
            for (const QString &name : names) {
                if (pattern.match(name).hasMatch()) {
                    described = true;
                    break;
                }
            }
            if (!described && knownIds.contains(archive.section(QLatin1Char('-'), 0, 0)))
                removeExportedPackage(dir.absoluteFilePath(archive));
        }
    }

    for (const QString &name : topLevelEntries(dir, kYmlSuffix)) {
        if (isInterruptionRequested())
            return;
        const QString path = dir.filePath(name);
        const platform::EntryType type = entryType(path);
        if (type == platform::EntryType::Missing || type == platform::EntryType::Directory)
            continue;

        int state = PackageState::DownloadFailed;
        QString engineId;
        int contentType = ContentType::Engine;
        // A link or any other special entry is never read: it cannot be
        // an export of ours.
        if (type == platform::EntryType::Regular) {
            UpdatePackage package(dir, name, false);
            const PackageDescriptor *descriptor = package.descriptor();
            if (descriptor && isPlainName(descriptor->archive.name)
                && entryType(dir.filePath(descriptor->archive.name)) == platform::EntryType::Regular) {
                state = package.validateArchive(true, QString());
                engineId = descriptor->engine.id;
                contentType = descriptor->contentType;
            }
        }

        if (state == PackageState::Downloaded) {
            if (!pool)
                continue;
            if (contentType == ContentType::Engine)
                pool->updateExportedEnginePackages(engineId, PackageState::Ready);
            else
                pool->updateExportedDatabasePackages(engineId, PackageState::Ready);
        } else {
            VRK_LOG(Log::LevelInfo, 894, kCategory, "Remove corrupt exported package",
                    logField("packageDescriptor", name));
            removeExportedPackage(path);
        }
    }
}

void UpdateExporter::removeOldExports()
{
    if (exportPath.isEmpty())
        return;
    // Without FollowSymlinks the walk never enters a linked folder.
    QDirIterator it(exportPath, QDir::Files | QDir::NoSymLinks | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (!isInterruptionRequested() && it.hasNext())
        removeIfOld(it.next());
}

void UpdateExporter::removeIfOld(const QString &path)
{
    const QString name = QDir::fromNativeSeparators(path).section(QLatin1Char('/'), -1);
    VRK_LOG(Log::LevelDebug, 895, kCategory, "Checking package if old", logField("path", path),
            logField("fileName", name));
    if (!name.endsWith(kYmlSuffix) && !name.startsWith(kLegacyFormatName))
        return;

    const QString afterDash = name.section(QLatin1Char('-'), -1);
    const QString stamp = afterDash.left(qMax(0, afterDash.size() - 4));
    if (stamp.isEmpty())
        return;
    bool ok = false;
    qint64 t = stamp.toLongLong(&ok, 10);
    if (!ok)
        t = 0;
    if (currentMSecsSinceEpoch() - t >= exportMaxAge)
        removeExportedPackage(path);
}

void UpdateExporter::removeExportedPackage(const QString &path)
{
    VRK_LOG(Log::LevelDebug, 896, kCategory, "Removing package", logField("path", path));
    if (path.endsWith(kYmlSuffix)) {
        // The "-" is looked for in the file name only: one in a folder name
        // would name a file outside the export folder.
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        const QString name = path.mid(slash + 1);
        const int dash = name.lastIndexOf(QLatin1Char('-'));
        if (dash >= 0)
            removeEntry(path.left(slash + 1) + name.left(dash) + kZipSuffix);
    }
    removeEntry(path);
}

} // namespace vrk::update
