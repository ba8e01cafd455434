/*
 * Both validators share one pass over a list of command entries. They differ only in the list key
 * and the word answered for a bad entry, and the first bad entry ends the pass.
 */
#include "common/rest/config/externalvalidators.h"

#include <QSet>

namespace vrk::rest {

namespace {

constexpr int kMaxNameLength = 16;

bool isAscii(const QString &text)
{
    for (const QChar c : text) {
        // Any UTF-16 code unit above 0x7F fails, so each half of a surrogate pair does too.
        if (c.unicode() > 0x7F)
            return false;
    }
    return true;
}

QString checkCommandList(const QVariantMap &document, const QString &listKey, const QString &entryAnswer)
{
    const auto list = document.constFind(listKey);
    // Only a QVariantList counts, so a map, a string or a QStringList answers the list key like a
    // missing list. An empty list passes.
    if (list == document.cend() || list->userType() != QMetaType::QVariantList)
        return listKey;
    const QString name = QStringLiteral("name");
    const QString command = QStringLiteral("command");
    QSet<QString> names;
    for (const QVariant &value : list->toList()) {
        if (!value.canConvert(QMetaType::QVariantMap))
            return entryAnswer;
        const QVariantMap entry = value.toMap();
        // Entries with more than two keys are refused here; the name and command lookups below
        // then require both, so only entries holding exactly these two pass.
        if (entry.size() > 2)
            return entryAnswer;
        const auto entryName = entry.constFind(name);
        if (entryName == entry.cend() || !entryName->canConvert(QMetaType::QString))
            return entryAnswer;
        const QString text = entryName->toString();
        // Names are compared as exact strings, so "Scan" and "scan" may both appear; a
        // 17-character name fails.
        if (text.size() > kMaxNameLength || names.contains(text))
            return entryAnswer;
        names.insert(text);
        if (!isAscii(text))
            return entryAnswer;
        const auto entryCommand = entry.constFind(command);
        if (entryCommand == entry.cend() || !entryCommand->canConvert(QMetaType::QString))
            return entryAnswer;
    }
    return {};
}

} // namespace

QString ExternalActionsValidator::validate(const QVariantMap &document) const
{
    return checkCommandList(document, QStringLiteral("external_actions"), QStringLiteral("action"));
}

QString ExternalScannersValidator::validate(const QVariantMap &document) const
{
    return checkCommandList(document, QStringLiteral("external_scanners"), QStringLiteral("scanner"));
}

} // namespace vrk::rest
