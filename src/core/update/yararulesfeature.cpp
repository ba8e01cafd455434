/*
 * Reads and writes the yara rule sources through named database commands of the DbPrivate base,
 * each run with this instance's id as its first argument. getSources turns the result rows into
 * YaraSource values, while resetIssues, setIssues and updateTime only report whether their command
 * ran. A failed command is logged with its error text and answered with an empty list or false.
 */
#include "core/update/yararulesfeature.h"

#include "common/base/jsonutils.h"
#include "common/log/logger.h"
#include "common/sql/dbschemas.h"

#include <QDateTime>

namespace vrk::core {

namespace {

const char kCategory[] = "core.yaragenerator";

} // namespace

YaraRulesFeature::YaraRulesFeature(QObject *parent)
    : QObject(parent), DbPrivate(QStringLiteral("yara"), sql::schemaVersion::yara)
{
}

YaraRulesFeature::~YaraRulesFeature() = default;

QList<YaraSource> YaraRulesFeature::getSources()
{
    QVariant result;
    QString error;
    if (!runCommand(QStringLiteral("yara.getSourcesQuery"), QVariantList{QVariant::fromValue(instanceId())}, result,
                    error)) {
        VRK_LOG(Log::LevelWarning, 3276, kCategory, "Can not get sources from database", logField("error", error));
        return {};
    }
    QList<YaraSource> sources;
    // A result that is not a list gives no rows, so the caller gets an empty list just as on
    // failure.
    const QVariantList rows = result.toList();
    for (const QVariant &row : rows) {
        // A short row leaves the missing fields empty; an empty state keeps
        // the source out of builds.
        const QVariantList columns = row.toList();
        YaraSource source;
        source.source = columns.value(0).toString();
        source.type = columns.value(1).toString();
        source.state = columns.value(2).toString();
        // A number column that is missing or not numeric becomes 0.
        source.number = columns.value(3).toInt();
        sources.append(source);
    }
    return sources;
}

bool YaraRulesFeature::resetIssues()
{
    QVariant result;
    QString error;
    if (!runCommand(QStringLiteral("yara.resetIssuesQuery"), QVariantList{QVariant::fromValue(instanceId())}, result,
                    error)) {
        VRK_LOG(Log::LevelWarning, 4210, kCategory, "Can not reset issues from database", logField("error", error));
        return false;
    }
    return true;
}

bool YaraRulesFeature::setIssues(const QString &source, const QVariantList &issues)
{
    QVariant result;
    QString error;
    // The issues go as one JSON text made by variantListToJson, so a source's whole list is
    // written by a single command.
    if (!runCommand(QStringLiteral("yara.setIssuesQuery"),
                    QVariantList{QVariant::fromValue(instanceId()), source, variantListToJson(issues)}, result,
                    error)) {
        VRK_LOG(Log::LevelWarning, 4209, kCategory, "Can not set issues from database", logField("error", error));
        return false;
    }
    return true;
}

bool YaraRulesFeature::updateTime(const YaraSource &source)
{
    // Whole seconds since the epoch; the milliseconds are truncated away.
    const qint64 seconds = QDateTime::currentMSecsSinceEpoch() / 1000;
    QVariant result;
    QString error;
    if (!runCommand(QStringLiteral("yara.updateTimeQuery"),
                    QVariantList{QVariant::fromValue(instanceId()), source.source, QVariant::fromValue(seconds)},
                    result, error)) {
        VRK_LOG(Log::LevelWarning, 4208, kCategory, "Can not update time from database", logField("error", error));
        return false;
    }
    return true;
}

} // namespace vrk::core
