/*
 * Turns a diff into diff-match-patch patches and their text. makePatches walks the runs once,
 * grouping each stretch of changes into one Patch together with the short equalities between them,
 * and records each patch's span. ContextSearch then gives each span extra context, and a second
 * pass adds the equal context on both sides and sets the coordinates. patchMake rebuilds text2
 * from Diff values and turns them into runs so that it can share that path, and patchToText writes
 * the result.
 */
#include "common/diff/diffengine.h"

#include "common/diff/contextsearch_p.h"
#include "common/diff/diffengine_p.h"

#include <algorithm>
#include <vector>

namespace vrk::platform {

using detail::PatchSpan;
using detail::PatchView;
using detail::ContextSearch;
using detail::Run;

namespace {

// Writes one side of a hunk header: an empty range keeps its zero-based start, and any other range
// starts at one. With start 10 this gives "10,0" for length 0, "11" for length 1 and "11,5" for
// length 5.
void appendCoordinates(QByteArray &out, int start, int length)
{
    if (length == 0) {
        out += QByteArray::number(start);
        out += ",0";
    } else if (length == 1) {
        out += QByteArray::number(start + 1);
    } else {
        out += QByteArray::number(start + 1);
        out += ',';
        out += QByteArray::number(length);
    }
}

// Bytes written as they are in a patch line; every other byte becomes %XX.
struct KeptBytes
{
    // Indexed by byte value, so appendEncoded needs one array read per byte.
    bool kept[256] = {};
    KeptBytes()
    {
        for (int c = 'A'; c <= 'Z'; ++c)
            kept[c] = true;
        for (int c = 'a'; c <= 'z'; ++c)
            kept[c] = true;
        for (int c = '0'; c <= '9'; ++c)
            kept[c] = true;
        for (const char *p = " -_.~!*'();/?:@&=+$,#"; *p; ++p)
            kept[uchar(*p)] = true;
    }
};

void appendEncoded(QByteArray &out, const QString &text)
{
    static const KeptBytes table;
    static const char hex[] = "0123456789ABCDEF";
    // Encoding works on UTF-8 bytes, so a non-ASCII character becomes several %XX groups. A '%'
    // becomes "%25" and a newline "%0A", which keeps each diff on one line.
    const QByteArray utf8 = text.toUtf8();
    for (const char ch : utf8) {
        const uchar c = uchar(ch);
        if (table.kept[c]) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

} // namespace

QVector<Patch> detail::makePatches(const QString &text1, const QString &text2, const std::vector<Run> &runs)
{
    // Where the changes are: changes with a short equality between them
    // share a patch.
    QVector<Patch> patches;
    // Kept in step with patches: each span holds its positions and its length in text1 (deleted
    // plus kept characters), and length2 holds the matching length in text2 (inserted plus kept).
    std::vector<PatchSpan> spans;
    std::vector<int> length2;
    bool open = false;
    // Positions in text1 and text2 of the run being read. Equal advances both, Delete only pos1
    // and Insert only pos2.
    int pos1 = 0;
    int pos2 = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        const Run &run = runs[i];
        const int length = run.end - run.begin;
        if (length <= 0)
            continue;
        const QString &source = run.operation == Diff::Insert ? text2 : text1;
        if (run.operation != Diff::Equal) {
            // The first change, or a change after an equality that closed the last patch, opens a
            // new patch at the current positions.
            if (!open) {
                open = true;
                patches.append(Patch());
                spans.push_back({pos1, pos2, 0});
                length2.push_back(0);
            }
            patches.last().diffs.append({run.operation, source.mid(run.begin, length)});
            (run.operation == Diff::Delete ? spans.back().length1 : length2.back()) += length;
        } else if (open) {
            // With kMargin 4, an equality of up to 7 characters between changes stays inside the
            // patch and one of 8 closes it. A final equality always closes it, because the context
            // pass adds trailing context.
            if (length < 2 * DiffEngine::kMargin && i + 1 < runs.size()) {
                patches.last().diffs.append({Diff::Equal, source.mid(run.begin, length)});
                spans.back().length1 += length;
                length2.back() += length;
            } else {
                open = false;
            }
        }
        if (run.operation != Diff::Insert)
            pos1 += length;
        if (run.operation != Diff::Delete)
            pos2 += length;
    }

    // Gives one extra padding per span, which is added to kMargin so that context can widen beyond
    // the fixed margin.
    const std::vector<int> paddings = ContextSearch(text1, text2, spans).paddings();
    const auto *t1 = reinterpret_cast<const char16_t *>(text1.constData());
    const auto *t2 = reinterpret_cast<const char16_t *>(text2.constData());
    for (int k = 0; k < patches.size(); ++k) {
        const PatchSpan &span = spans[size_t(k)];
        // The view counts positions in the text with the earlier patches already applied. The span
        // is therefore anchored at at2, its position in that text, and not at its text1 position.
        const PatchView view(t1, text1.size(), t2, span);
        const int padding = paddings[size_t(k)] + DiffEngine::kMargin;
        // The context bounds are clipped to the text and passed through the view, which may move
        // them. With at2 100 and a total padding of 4, the context starts at 96.
        const int begin = view.safeBegin(std::max(0, span.at2 - padding));
        const int spanEnd = span.at2 + span.length1;
        const int end = view.safeEnd(std::min(view.length(), spanEnd + padding));
        Patch &patch = patches[k];
        if (begin < span.at2)
            patch.diffs.prepend({Diff::Equal, view.slice(begin, span.at2)});
        if (end > spanEnd)
            patch.diffs.append({Diff::Equal, view.slice(spanEnd, end)});
        // Both starts are equal because both sides are counted in the same partly patched text.
        // Each length adds the context on both sides to the span's own length in text1 or text2.
        patch.start1 = patch.start2 = begin;
        patch.length1 = (span.at2 - begin) + span.length1 + (end - spanEnd);
        patch.length2 = (span.at2 - begin) + length2[size_t(k)] + (end - spanEnd);
    }
    return patches;
}

QVector<Patch> DiffEngine::patchMake(const QString &text1, const QVector<Diff> &diffs) const
{
    // The Equal and Insert texts, in order, make up text2. Reserving its full size first keeps the
    // appends from reallocating.
    QString text2;
    int size2 = 0;
    for (const Diff &d : diffs)
        if (d.operation != Diff::Delete)
            size2 += d.text.size();
    text2.reserve(size2);
    std::vector<detail::Run> runs;
    runs.reserve(size_t(diffs.size()));
    int pos1 = 0;
    for (const Diff &d : diffs) {
        const int length = d.text.size();
        // Insert runs index the rebuilt text2, while Equal and Delete runs index text1, which
        // matches the sources makePatches reads them from.
        if (d.operation == Diff::Insert) {
            runs.push_back({d.operation, text2.size(), text2.size() + length});
        } else {
            runs.push_back({d.operation, pos1, pos1 + length});
            pos1 += length;
        }
        if (d.operation != Diff::Delete)
            text2 += d.text;
    }
    return detail::makePatches(text1, text2, runs);
}

QString DiffEngine::patchToText(const QVector<Patch> &patches)
{
    QByteArray out;
    for (const Patch &patch : patches) {
        out += "@@ -";
        appendCoordinates(out, patch.start1, patch.length1);
        out += " +";
        appendCoordinates(out, patch.start2, patch.length2);
        out += " @@\n";
        for (const Diff &d : patch.diffs) {
            // Each diff gets one line, with its operation as the first character.
            out += d.operation == Diff::Insert ? '+' : d.operation == Diff::Delete ? '-' : ' ';
            appendEncoded(out, d.text);
            out += '\n';
        }
    }
    // The encoded bytes are all ASCII, so Latin-1 decoding keeps them unchanged.
    return QString::fromLatin1(out);
}

} // namespace vrk::platform
