/*
 * Defines the shared update constants and the lookups built on them: a name-to-number table of
 * engine types made once on first use, the interface version read from an engine id, and the
 * update-mode checks that ignore case.
 */
#include "common/update/updatevocabulary.h"

#include <QRegularExpression>

namespace vrk::update {

const QHash<QString, int> &EngineType::names()
{
    // A function-local static, so the table is built on the first call only, even when two threads
    // make that call at once, and every later call returns the same table.
    static const QHash<QString, int> table{
        {QStringLiteral("archive"), Archive},   {QStringLiteral("av"), Av},
        {QStringLiteral("filetype"), Filetype}, {QStringLiteral("util"), Util},
        {QStringLiteral("ds"), Ds},             {QStringLiteral("vindra"), Vindra},
        {QStringLiteral("whitelist"), Whitelist},
    };
    return table;
}

std::optional<quint32> interfaceVersion(const QString &engineId)
{
    // ASCII digits only: \d would also take other scripts' digits.
    static const QRegularExpression versionPart(QStringLiteral("_([0-9]+)_"));
    const QRegularExpressionMatch match = versionPart.match(engineId);
    // Only the first match counts: for "a_1_2_b" it is "_1_", giving version 1.
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    // A run of digits past 32 bits, such as "_4294967296_", fails here, so the id gets no version
    // rather than a wrapped one.
    const quint32 version = match.captured(1).toUInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return version;
}

const QString kDescriptorFileName = QStringLiteral("packagedescriptor.yml");
const QString kPackageFolderTemplate = QStringLiteral("%1_XXXXXX");
const QStringList kPackageScriptNames{QStringLiteral("zel_engine32"), QStringLiteral("zel_preinstall.bat"),
                                      QStringLiteral("zel_preupdate.bat"), QStringLiteral("zel_postupdate.bat")};
const QString kOnlineMode = QStringLiteral("online");
const QString kOfflineMode = QStringLiteral("offline");
const QString kInProgressSuffix = QStringLiteral(".in_progress");
const QString kLegacyFormatName = QStringLiteral("VelmoraV3");

bool isOfflineMode(const QString &mode)
{
    // Only case may differ: "Offline" matches, " offline" with a space does not.
    return mode.compare(kOfflineMode, Qt::CaseInsensitive) == 0;
}

bool isOnlineMode(const QString &mode)
{
    return mode.compare(kOnlineMode, Qt::CaseInsensitive) == 0;
}

} // namespace vrk::update
