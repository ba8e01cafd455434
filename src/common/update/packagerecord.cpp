/*
 * Derives the version-free and LIKE-pattern forms of engine ids and checks an id's shape. Both
 * derived forms come from one scan, replaceVersionParts, which walks the id with versionPartAt and
 * swaps each underscore-digits-underscore run for a replacement, so the two forms agree on what
 * counts as a version part.
 */
#include "common/update/packagerecord.h"

#include "common/update/packagestate.h"

#include <QStringList>

namespace vrk::update {

namespace {

bool isAsciiDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// Length of the "_<digits>_" starting at from, or 0.
int versionPartAt(const QString &id, int from)
{
    if (id.at(from) != QLatin1Char('_'))
        return 0;
    int end = from + 1;
    while (end < id.size() && isAsciiDigit(id.at(end)))
        ++end;
    // A run needs at least one digit and a closing "_" inside the id: "a__b" gives 0, and so does
    // a trailing "_12", which has no closing "_".
    if (end == from + 1 || end >= id.size() || id.at(end) != QLatin1Char('_'))
        return 0;
    return end - from + 1;
}

// The id with each version part replaced; other characters go through
// escapeOther when one was replaced.
template <class Escape>
QString replaceVersionParts(const QString &id, const QString &replacement, Escape escapeOther)
{
    QString out;
    bool replaced = false;
    int i = 0;
    while (i < id.size()) {
        const int length = versionPartAt(id, i);
        if (length > 0) {
            out += replacement;
            replaced = true;
            // The closing "_" is consumed with the run, so it cannot open the next one: after
            // "_1_" in a_1_2_b the scan stands on "2".
            i += length;
        } else {
            escapeOther(out, id.at(i));
            ++i;
        }
    }
    // Without a match the output built through escapeOther is dropped and the input comes back as
    // it was.
    return replaced ? out : id;
}

} // namespace

QString engineIdWithoutVersion(const QString &engineId)
{
    return replaceVersionParts(engineId, QStringLiteral("_"), [](QString &out, QChar c) { out += c; });
}

QString engineIdLikePattern(const QString &engineId)
{
    return replaceVersionParts(engineId, QStringLiteral("\\_%\\_"), [](QString &out, QChar c) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('%') || c == QLatin1Char('_'))
            out += QLatin1Char('\\');
        out += c;
    });
}

bool isValidEngineId(const QString &engineId)
{
    if (engineId.contains(QLatin1Char('/')) || engineId.contains(QLatin1Char('\\')))
        return false;
    // SkipEmptyParts makes "a__3_linux" or "_a_3_linux" count as three parts, so doubled or edge
    // underscores pass.
    const QStringList parts = engineId.split(QLatin1Char('_'), Qt::SkipEmptyParts);
    if (parts.size() != 3)
        return false;
    const QString &apiVersion = parts.at(1);
    // toUInt alone would take a sign or blanks.
    for (const QChar c : apiVersion)
        if (!isAsciiDigit(c))
            return false;
    bool ok = false;
    apiVersion.toUInt(&ok, 10);
    if (!ok)
        return false;
    return EnginePlatform::names().contains(parts.at(2));
}

} // namespace vrk::update
