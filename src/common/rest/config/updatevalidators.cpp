/*
 * Validates the update settings and the update address. UpdateValidator tests its keys in a fixed
 * order and returns the first one that fails. Its pickup folder test touches the disk, creating
 * the folder or a short-lived probe file, before the later keys are checked. UpdateUrlValidator
 * never answers a key: it logs which part was wrong and throws a 400 RestException.
 */
#include "common/rest/config/updatevalidators.h"

#include "common/base/exception.h"
#include "common/log/logger.h"
#include "common/rest/config/variantchecks.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryFile>

namespace vrk::rest {

namespace {

const char kCategory[] = "common.update";

// Exact, case-sensitive match: "Internet" fails.
bool isUpdateSource(const QString &source)
{
    return source == QLatin1String("internet") || source == QLatin1String("folder")
        || source == QLatin1String("manual");
}

bool isDisabledPeriodList(const QVariant &value)
{
    // Each period is a map whose "from" and "to" fit in 32 bits, with "to" not below "from": {from
    // 5, to 5} passes and {from 5, to 3} fails. An empty list passes.
    if (!value.canConvert(QMetaType::QVariantList))
        return false;
    for (const QVariant &element : value.toList()) {
        if (!element.canConvert(QMetaType::QVariantMap))
            return false;
        const QVariantMap period = element.toMap();
        int from = 0;
        int to = 0;
        if (!toInt32(period.value(QStringLiteral("from")), &from) || !toInt32(period.value(QStringLiteral("to")), &to)
            || to < from)
            return false;
    }
    return true;
}

} // namespace

QString UpdateValidator::validate(const QVariantMap &document) const
{
    const QString period = QStringLiteral("autoupdateperiod");
    // Any value that toInt32 accepts will do, with no further bound: 12.7 passes, as do 0 and
    // negatives.
    if (!document.contains(period) || !toInt32(document.value(period)))
        return period;

    const QString source = QStringLiteral("source");
    // The value is compared as text; a number such as 1 becomes "1", which is none of the three
    // words, and fails.
    if (!document.contains(source) || !isUpdateSource(document.value(source).toString()))
        return source;

    const QString folder = QStringLiteral("pickupfolder");
    // checkPickupFolder runs here, so a document later refused over "deleteafterimport" or
    // "disabledupdate" may already have created the folder.
    if (!document.contains(folder) || !checkPickupFolder(document.value(folder).toString()))
        return folder;

    const QString deleteAfterImport = QStringLiteral("deleteafterimport");
    if (!document.value(deleteAfterImport).canConvert(QMetaType::Bool))
        return deleteAfterImport;

    const QString disabled = QStringLiteral("disabledupdate");
    if (!isDisabledPeriodList(document.value(disabled)))
        return disabled;
    return {};
}

bool UpdateValidator::checkPickupFolder(const QString &path)
{
    if (path.isEmpty()) {
        VRK_LOG(Log::LevelDebug, 1071, kCategory, "Updates pickup path set to empty, no update pickup will occur");
        return true;
    }
    if (QDir::isRelativePath(path)) {
        VRK_LOG(Log::LevelDebug, 1072, kCategory, "Updates pickup path must be absolute path", logField("path", path));
        return false;
    }
    const QFileInfo info(path);
    if (!info.exists()) {
        VRK_LOG(Log::LevelDebug, 1073, kCategory, "Pickup path does not exist, creating it", logField("path", path));
        // mkpath also makes missing parent folders; a folder made here counts as usable without
        // the write test below.
        if (!QDir().mkpath(path)) {
            VRK_LOG(Log::LevelDebug, 1074, kCategory, "Failed to create set pickup path", logField("path", path));
            return false;
        }
        return true;
    }
    if (!info.isDir()) {
        VRK_LOG(Log::LevelDebug, 1075, kCategory, "Submitted update pickup path is not a directory",
                logField("path", path));
        return false;
    }

    VRK_LOG(Log::LevelDebug, 1076, kCategory, "Checking pickup path is writable", logField("path", path));
    // A file of our own, created exclusively: opening a fixed name would
    // empty a file someone left there, or the target of a link of that name.
    QTemporaryFile probe(QDir(path).filePath(QStringLiteral("testfile.XXXXXX")));
    // The probe file is removed when it goes out of scope at return, since QTemporaryFile removes
    // its file by default.
    if (!probe.open()) {
        VRK_LOG(Log::LevelDebug, 1077, kCategory, "Could not write to set update pickup path", logField("path", path));
        return false;
    }
    VRK_LOG(Log::LevelDebug, 1078, kCategory, "Update pickup path tested successfully", logField("path", path));
    return true;
}

QString UpdateUrlValidator::validate(const QVariantMap &document) const
{
    const QString sourceMessage = QStringLiteral("Missing / invalid format update source info");
    const auto url = document.constFind(QStringLiteral("updateurl"));
    // The address is required; "updatemode" below is optional.
    if (url == document.cend()) {
        VRK_LOG(Log::LevelDebug, 3584, kCategory, "Missing update source info");
        throw RestException(400, sourceMessage);
    }
    // Anchored at the very end: "$" alone would also let a final line feed through.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-zA-Z]{3,9}://[^\\s]+")));
    if (!pattern.match(url->toString()).hasMatch()) {
        VRK_LOG(Log::LevelDebug, 3585, kCategory, "Invalid update source info");
        throw RestException(400, sourceMessage);
    }
    const auto mode = document.constFind(QStringLiteral("updatemode"));
    if (mode != document.cend()) {
        // When present, the mode must be exactly "online" or "offline"; a value that is not text
        // is converted to text and fails unless it yields one of them.
        const QString text = mode->toString();
        if (text != QLatin1String("online") && text != QLatin1String("offline")) {
            VRK_LOG(Log::LevelDebug, 3586, kCategory, "Invalid update mode info");
            throw RestException(400, QStringLiteral("Invalid update mode info"));
        }
    }
    return {};
}

} // namespace vrk::rest
