#include "platform/diff/diffengine.h"

#include <algorithm>
#include <cstring>

namespace vrk::platform {

namespace {

// Another occurrence of a context pattern is looked for this far around it
// first: in repetitive documents it is usually that close.
constexpr int kNearby = 8192;
// Characters the searches over the whole text may scan per call, per
// character of both texts (plus a fixed allowance). Past it a pattern counts
// as repeated: its patch takes the largest context, which is still exact.
constexpr qint64 kScanBudgetPerChar = 4;
constexpr qint64 kScanBudgetBase = qint64(1) << 20;

bool isHigh(char16_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}

bool isLow(char16_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

// First q in [from, to - length] other than except where pattern occurs.
int findOther(const char16_t *text, int from, int to, const char16_t *pattern, int length, int except)
{
    if (from < 0 || to - from < length)
        return -1;
    const char *base = reinterpret_cast<const char *>(text);
    const char *p = base + 2 * qptrdiff(from);
    const char *end = base + 2 * qptrdiff(to);
    const size_t bytes = 2 * size_t(length);
    while (end - p >= qptrdiff(bytes)) {
        const void *hit = memmem(p, size_t(end - p), pattern, bytes);
        if (!hit)
            return -1;
        const qptrdiff offset = static_cast<const char *>(hit) - base;
        if (offset % 2 == 0 && int(offset / 2) != except)
            return int(offset / 2);
        p = static_cast<const char *>(hit) + (offset % 2 == 0 ? 2 : 1);
    }
    return -1;
}

// Patches are made against the text as it stands once the earlier patches
// are applied: text2 up to the current change, text1 from there on. That
// text is only ever looked at, never built.
class PatchMaker
{
public:
    PatchMaker(const QString &text1, const QString &text2)
        : m_text1(reinterpret_cast<const char16_t *>(text1.constData())),
          m_text2(reinterpret_cast<const char16_t *>(text2.constData())),
          m_size1(text1.size()),
          m_budget(kScanBudgetPerChar * (qint64(text1.size()) + text2.size()) + kScanBudgetBase)
    {
    }

    // The current text: text2[0, at2) followed by text1[at1, end).
    void setJunction(int at1, int at2)
    {
        m_at1 = at1;
        m_at2 = at2;
    }

    int length() const { return m_at2 + (m_size1 - m_at1); }

    char16_t at(int i) const { return i < m_at2 ? m_text2[i] : m_text1[i - m_at2 + m_at1]; }

    QString slice(int begin, int end) const
    {
        QString s(end - begin, Qt::Uninitialized);
        char16_t *out = reinterpret_cast<char16_t *>(s.data());
        for (int i = begin; i < end; ++i)
            *out++ = at(i);
        return s;
    }

    // Context edges move outward rather than split a surrogate pair.
    int safeBegin(int x) const { return (x > 0 && x < length() && isLow(at(x)) && isHigh(at(x - 1))) ? x - 1 : x; }
    int safeEnd(int y) const { return (y > 0 && y < length() && isLow(at(y)) && isHigh(at(y - 1))) ? y + 1 : y; }

    // Whether text[begin, end) also occurs anywhere else in the text.
    bool occursElsewhere(int begin, int end)
    {
        const int total = length();
        const int m = end - begin;
        if (m == 0)
            return total > 0;
        m_pattern.resize(size_t(m));
        for (int i = 0; i < m; ++i)
            m_pattern[size_t(i)] = at(begin + i);

        const int lo = std::max(0, begin - kNearby);
        const int hi = std::min(total, end + kNearby);
        if (findIn(lo, hi, begin))
            return true;
        if (lo == 0 && hi == total)
            return false;
        if (m_budget <= 0)
            return true;
        m_budget -= total;
        return findIn(0, total, begin);
    }

private:
    // An occurrence at q in [lo, hi - m], q != except, in either part of the
    // text or across the junction.
    bool findIn(int lo, int hi, int except)
    {
        const int m = int(m_pattern.size());
        const char16_t *pattern = m_pattern.data();
        // Wholly in the text2 part.
        if (findOther(m_text2, lo, std::min(hi, m_at2), pattern, m, except) >= 0)
            return true;
        // Wholly in the text1 part.
        const int shift = m_at1 - m_at2;
        const int from = std::max(lo, m_at2);
        if (hi > from && findOther(m_text1, from + shift, hi + shift, pattern, m, except + shift) >= 0)
            return true;
        // Across the junction.
        const int first = std::max(lo, m_at2 - m + 1);
        const int last = std::min(m_at2 - 1, hi - m);
        if (first > last)
            return false;
        m_window.resize(size_t(last + m - first));
        for (int i = first; i < last + m; ++i)
            m_window[size_t(i - first)] = at(i);
        return findOther(m_window.data(), 0, int(m_window.size()), pattern, m, except - first) >= 0;
    }

    const char16_t *m_text1;
    const char16_t *m_text2;
    const int m_size1;
    qint64 m_budget;
    int m_at1 = 0;
    int m_at2 = 0;
    std::u16string m_pattern;
    std::u16string m_window;
};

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

QVector<Patch> DiffEngine::patchMake(const QString &text1, const QVector<Diff> &diffs) const
{
    QString text2;
    qsizetype size2 = 0;
    for (const Diff &d : diffs)
        if (d.operation != Diff::Delete)
            size2 += d.text.size();
    text2.reserve(int(size2));
    for (const Diff &d : diffs)
        if (d.operation != Diff::Delete)
            text2 += d.text;

    PatchMaker maker(text1, text2);
    QVector<Patch> patches;
    Patch patch;
    bool open = false;
    int core1 = 0; // the changes' length in the current text
    int core2 = 0; // and once they are applied
    int position = 0;

    const auto close = [&] {
        const int total = maker.length();
        const int coreEnd = position + core1;
        int padding = 0;
        int begin = maker.safeBegin(position);
        int end = maker.safeEnd(coreEnd);
        while (end - begin < kUniqueSpan && maker.occursElsewhere(begin, end)) {
            padding += kMargin;
            begin = maker.safeBegin(std::max(0, position - padding));
            end = maker.safeEnd(std::min(total, coreEnd + padding));
        }
        padding += kMargin;
        begin = maker.safeBegin(std::max(0, position - padding));
        end = maker.safeEnd(std::min(total, coreEnd + padding));
        if (begin < position)
            patch.diffs.prepend({Diff::Equal, maker.slice(begin, position)});
        if (end > coreEnd)
            patch.diffs.append({Diff::Equal, maker.slice(coreEnd, end)});
        patch.start1 = patch.start2 = begin;
        patch.length1 = (position - begin) + core1 + (end - coreEnd);
        patch.length2 = (position - begin) + core2 + (end - coreEnd);
        patches.append(patch);
        patch = Patch();
        open = false;
    };

    int pos1 = 0;
    int pos2 = 0;
    for (int i = 0; i < diffs.size(); ++i) {
        const Diff &d = diffs.at(i);
        const int length = d.text.size();
        if (length == 0)
            continue;
        if (d.operation != Diff::Equal) {
            if (!open) {
                open = true;
                core1 = core2 = 0;
                position = pos2;
                maker.setJunction(pos1, pos2);
            }
            patch.diffs.append(d);
            (d.operation == Diff::Delete ? core1 : core2) += length;
        } else if (open) {
            if (length < 2 * kMargin && i + 1 < diffs.size()) {
                patch.diffs.append(d);
                core1 += length;
                core2 += length;
            } else {
                close();
            }
        }
        if (d.operation != Diff::Insert)
            pos1 += length;
        if (d.operation != Diff::Delete)
            pos2 += length;
    }
    if (open)
        close();
    return patches;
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
            out += d.operation == Diff::Insert ? '+' : d.operation == Diff::Delete ? '-' : ' ';
            appendEncoded(out, d.text);
            out += '\n';
        }
    }
    return QString::fromLatin1(out);
}

} // namespace vrk::platform
