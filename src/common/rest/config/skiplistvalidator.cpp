/*
 * Checks the skip-by-hash document section by section: "skip" first, then "blacklist" and
 * "whitelist", all three required. One set of hashes is carried through them, so a repeat anywhere
 * fails the section where it reappears. Each section must be a map of digest keys to entry maps
 * that hold exactly the listed keys, each convertible to its type.
 */
#include "common/rest/config/skiplistvalidator.h"

#include "common/base/hashutils.h"

#include <QPair>
#include <QSet>
#include <QVector>

namespace vrk::rest {

namespace {

// An entry's keys, each with the type its value must convert to.
using EntryKeys = QVector<QPair<QString, int>>;

// Only a value whose type is QStringList is tested; any other list type answers false here.
// Example: ["a","b","a"] loses one element, so removeDuplicates returns 1 and the value counts as
// repeated.
bool hasRepeatedStrings(const QVariant &value)
{
    if (value.userType() != QMetaType::QStringList)
        return false;
    QStringList strings = value.toStringList();
    return strings.removeDuplicates() > 0;
}

// The hashes seen are shared by the sections: a hash may stand once in the
// whole document. Exact comparison, so two cases of one digest differ.
bool checkSection(const QVariantMap &document, const QString &section, const EntryKeys &entryKeys,
                  QSet<QString> &hashesSeen)
{
    const auto it = document.constFind(section);
    // A missing section fails too, so a document that lacks "whitelist" answers "whitelist".
    if (it == document.cend() || it->userType() != QMetaType::QVariantMap)
        return false;
    const QVariantMap entries = it->toMap();
    hashesSeen.reserve(hashesSeen.size() + entries.size());
    for (auto entry = entries.cbegin(); entry != entries.cend(); ++entry) {
        // The hash is recorded before its entry is checked; a hash under "skip" and again under
        // "blacklist" makes "blacklist" the answer.
        if (!isHexDigest(entry.key()) || hashesSeen.contains(entry.key()))
            return false;
        hashesSeen.insert(entry.key());
        if (entry->userType() != QMetaType::QVariantMap)
            return false;
        const QVariantMap fields = entry->toMap();
        // With every listed key required below, this allows no extra key: a skip entry {comment,
        // engines, note} has three fields against two and fails.
        if (fields.size() > int(entryKeys.size()))
            return false;
        for (const auto &key : entryKeys) {
            const auto field = fields.constFind(key.first);
            if (field == fields.cend() || !field->canConvert(key.second) || hasRepeatedStrings(*field))
                return false;
        }
    }
    return true;
}

} // namespace

QString SkiplistValidator::validate(const QVariantMap &document) const
{
    const QString skip = QStringLiteral("skip");
    if (document.size() > 3)
        return skip;
    static const EntryKeys skipKeys{{QStringLiteral("comment"), QMetaType::QString},
                                    {QStringLiteral("engines"), QMetaType::QStringList}};
    static const EntryKeys listKeys{{QStringLiteral("comment"), QMetaType::QString}};
    QSet<QString> hashesSeen;
    if (!checkSection(document, skip, skipKeys, hashesSeen))
        return skip;
    for (const QString &section : {QStringLiteral("blacklist"), QStringLiteral("whitelist")}) {
        if (!checkSection(document, section, listKeys, hashesSeen))
            return section;
    }
    return {};
}

} // namespace vrk::rest
