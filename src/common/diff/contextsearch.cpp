#include "common/diff/contextsearch_p.h"

#include "common/diff/diffengine.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vrk::platform::detail {

namespace {

// Another occurrence is looked for this close first; in repetitive
// documents a repeated pattern usually has one there.
constexpr int kNearby = 512;
// Units hashed at the positions of a shared pass: patterns of 8 units or
// more are found by 8, of 4 to 7 by 4; shorter ones are searched one by one.
constexpr int kLongKey = 8;
constexpr int kShortKey = 4;
// Up to this many open questions a round searches one by one.
constexpr size_t kDirectQueries = 4;
// Units the one-by-one searches may scan, per unit of both texts. Past it a
// pattern counts as repeated: its patch then takes more context than the
// rule asks, and still applies.
constexpr qint64 kScanBudgetPerUnit = 16;
constexpr qint64 kScanBudgetBase = qint64(1) << 20;

bool isHigh(char16_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}

bool isLow(char16_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

// The first q in [from, to - length] other than except where pattern
// occurs, or -1. Candidates are the places where the first and the last unit
// match, eight at a time.
int findIn(const char16_t *text, int from, int to, const char16_t *pattern, int length, int except)
{
    if (from < 0 || length <= 0 || to - from < length)
        return -1;
    const int last = length - 1;
    const int stop = to - length;
    const size_t middle = size_t(length > 2 ? length - 2 : 0) * sizeof(char16_t);
    int q = from;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi16(short(pattern[0]));
    const __m128i final = _mm_set1_epi16(short(pattern[last]));
    for (; q + 7 <= stop; q += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + q));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + q + last));
        unsigned mask = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi16(a, first), _mm_cmpeq_epi16(b, final))));
        while (mask) {
            const int bit = __builtin_ctz(mask);
            const int at = q + bit / 2;
            if (at != except && std::memcmp(text + at + 1, pattern + 1, middle) == 0)
                return at;
            mask &= ~(3u << bit);
        }
    }
#endif
    for (; q <= stop; ++q) {
        if (text[q] == pattern[0] && text[q + last] == pattern[last] && q != except
            && std::memcmp(text + q + 1, pattern + 1, middle) == 0)
            return q;
    }
    return -1;
}

// A hash of 4 or 8 units.
quint64 hashKey(const char16_t *p, int units)
{
    quint64 w0;
    std::memcpy(&w0, p, sizeof w0);
    quint64 h = w0 * 0x9E3779B97F4A7C15ull;
    if (units == 8) {
        quint64 w1;
        std::memcpy(&w1, p + 4, sizeof w1);
        h ^= (w1 * 0xC2B2AE3D27D4EB4Full) >> 7;
    }
    return h ^ (h >> 31);
}

quint64 hashUnits(const char16_t *p, int length)
{
    quint64 h = 0xCBF29CE484222325ull ^ quint64(length);
    for (int i = 0; i < length; ++i)
        h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

} // namespace

QString PatchView::slice(int begin, int end) const
{
    QString s(end - begin, Qt::Uninitialized);
    char16_t *out = reinterpret_cast<char16_t *>(s.data());
    for (int i = begin; i < end; ++i)
        *out++ = at(i);
    return s;
}

int PatchView::safeBegin(int x) const
{
    return (x > 0 && x < length() && isLow(at(x)) && isHigh(at(x - 1))) ? x - 1 : x;
}

int PatchView::safeEnd(int y) const
{
    return (y > 0 && y < length() && isLow(at(y)) && isHigh(at(y - 1))) ? y + 1 : y;
}

bool PatchView::findOther(int lo, int hi, const std::u16string &pattern, int except, qint64 *scanned) const
{
    const int m = int(pattern.size());
    qint64 work = 0;
    const auto search = [&](const char16_t *text, int from, int to, int skip) {
        const int at = findIn(text, from, to, pattern.data(), m, skip);
        work += (at < 0 ? to : at) - from;
        return at >= 0;
    };
    // Wholly in the text2 part, wholly in the text1 part, across the junction.
    const int shift = m_at1 - m_at2;
    const int from = std::max(lo, m_at2);
    bool found = search(m_text2, lo, std::min(hi, m_at2), except)
        || (hi > from && search(m_text1, from + shift, hi + shift, except + shift));
    const int first = std::max(lo, m_at2 - m + 1);
    const int last = std::min(m_at2 - 1, hi - m);
    if (!found && first <= last) {
        std::u16string window(size_t(last + m - first), u'\0');
        for (int i = first; i < last + m; ++i)
            window[size_t(i - first)] = at(i);
        found = search(window.data(), 0, int(window.size()), except - first);
    }
    if (scanned)
        *scanned += work;
    return found;
}

ContextSearch::ContextSearch(const QString &text1, const QString &text2, const std::vector<PatchSpan> &spans)
    : m_text1(reinterpret_cast<const char16_t *>(text1.constData())),
      m_text2(reinterpret_cast<const char16_t *>(text2.constData())),
      m_size1(text1.size()),
      m_size2(text2.size()),
      m_spans(spans),
      m_budget(kScanBudgetPerUnit * (qint64(text1.size()) + text2.size()) + kScanBudgetBase)
{
}

PatchView ContextSearch::view(int patch) const
{
    return PatchView(m_text1, m_size1, m_text2, m_spans[size_t(patch)]);
}

void ContextSearch::bounds(int patch, int padding, int *begin, int *end) const
{
    const PatchSpan &span = m_spans[size_t(patch)];
    const PatchView v = view(patch);
    *begin = v.safeBegin(std::max(0, span.at2 - padding));
    *end = v.safeEnd(std::min(v.length(), span.at2 + span.length1 + padding));
}

std::vector<int> ContextSearch::paddings()
{
    std::vector<int> padding(m_spans.size(), 0);
    std::vector<int> active(m_spans.size());
    for (size_t k = 0; k < active.size(); ++k)
        active[k] = int(k);

    // A round asks every open patch whether its pattern repeats. A few
    // questions are searched one by one; many go into one shared pass that
    // also answers every larger padding of the same patches, which settles
    // them all.
    while (!active.empty()) {
        std::vector<int> next;
        std::vector<Query> queries;
        for (const int k : active) {
            Query q = query(k, padding[size_t(k)]);
            if (!q.settled) {
                const PatchView v = view(k);
                const int lo = std::max(0, q.begin - kNearby);
                const int hi = std::min(v.length(), q.end + kNearby);
                q.repeated = v.findOther(lo, hi, q.pattern, q.begin);
                q.settled = q.repeated || (lo == 0 && hi == v.length());
            }
            if (!q.settled) {
                queries.push_back(std::move(q));
            } else if (q.repeated) {
                padding[size_t(k)] += DiffEngine::kMargin;
                next.push_back(k);
            }
        }

        if (queries.size() <= kDirectQueries) {
            for (Query &q : queries) {
                resolveDirect(q);
                if (q.repeated) {
                    padding[size_t(q.patch)] += DiffEngine::kMargin;
                    next.push_back(q.patch);
                }
            }
        } else {
            std::vector<Query> chain;
            std::vector<size_t> chainStart;
            for (Query &q : queries) {
                chainStart.push_back(chain.size());
                const int patch = q.patch;
                const int first = q.padding;
                chain.push_back(std::move(q));
                for (int pad = first + DiffEngine::kMargin; !chain.back().settled; pad += DiffEngine::kMargin)
                    chain.push_back(query(patch, pad));
            }
            chainStart.push_back(chain.size());
            std::vector<Query *> byLongKey;
            std::vector<Query *> byShortKey;
            for (Query &c : chain) {
                if (c.settled)
                    continue;
                const int m = int(c.pattern.size());
                if (m >= kLongKey)
                    byLongKey.push_back(&c);
                else if (m >= kShortKey)
                    byShortKey.push_back(&c);
                else
                    resolveDirect(c);
            }
            resolveTogether(byLongKey, kLongKey);
            resolveTogether(byShortKey, kShortKey);
            for (size_t i = 0; i + 1 < chainStart.size(); ++i) {
                // The first padding whose pattern is unique, or the one that
                // made it long enough.
                size_t c = chainStart[i];
                while (c + 1 < chainStart[i + 1] && chain[c].repeated)
                    ++c;
                padding[size_t(chain[c].patch)] = chain[c].padding;
            }
        }
        active.swap(next);
    }
    return padding;
}

// The question for a patch at a padding. Settled already when the pattern is
// long enough (not repeated, by the rule), empty (repeated in any non-empty
// text) or the whole text (not repeated).
ContextSearch::Query ContextSearch::query(int patch, int padding) const
{
    Query q;
    q.patch = patch;
    q.padding = padding;
    bounds(patch, padding, &q.begin, &q.end);
    const PatchView v = view(patch);
    if (q.end - q.begin >= DiffEngine::kUniqueSpan) {
        q.settled = true;
    } else if (q.end == q.begin) {
        q.settled = true;
        q.repeated = v.length() > 0;
    } else if (q.begin == 0 && q.end == v.length()) {
        q.settled = true;
    } else {
        q.pattern.resize(size_t(q.end - q.begin));
        for (int i = q.begin; i < q.end; ++i)
            q.pattern[size_t(i - q.begin)] = v.at(i);
    }
    return q;
}

void ContextSearch::resolveDirect(Query &query)
{
    const PatchView v = view(query.patch);
    if (m_scanned >= m_budget) {
        query.repeated = true;
        return;
    }
    // Later occurrences first: in a document, the next item usually has one.
    const int m = int(query.pattern.size());
    query.repeated = v.findOther(query.begin + 1, v.length(), query.pattern, query.begin, &m_scanned)
        || v.findOther(0, query.begin + m - 1, query.pattern, query.begin, &m_scanned);
}

// One pass over each text finds, for every distinct pattern, its two first
// occurrences in text2 and its two last in text1: enough to tell whether any
// other occurrence lies in the part of the text each patch sees. The pass
// hashes keyUnits units at every stride-th position; each pattern is known
// by its keys at offsets 0..stride-1, so every occurrence meets exactly one.
void ContextSearch::resolveTogether(std::vector<Query *> &queries, int keyUnits)
{
    if (queries.empty())
        return;
    struct Pattern
    {
        std::u16string text;
        int first2[2] = {INT_MAX, INT_MAX};
        int last1[2] = {-1, -1};
    };
    struct Probe
    {
        int offset;
        int length;
        bool operator==(const Probe &o) const { return offset == o.offset && length == o.length; }
    };
    std::vector<Pattern> patterns;
    std::unordered_map<std::u16string, int> idOf;
    std::vector<int> queryPattern(queries.size());
    int shortest = INT_MAX;
    int text2End = 0;
    int text1Begin = m_size1;
    for (size_t i = 0; i < queries.size(); ++i) {
        const auto [it, added] = idOf.emplace(queries[i]->pattern, int(patterns.size()));
        queryPattern[i] = it->second;
        if (added)
            patterns.push_back({queries[i]->pattern});
        shortest = std::min(shortest, int(queries[i]->pattern.size()));
        const PatchSpan &span = m_spans[size_t(queries[i]->patch)];
        text2End = std::max(text2End, span.at2);
        text1Begin = std::min(text1Begin, span.at1);
    }
    const int stride = std::clamp(shortest - keyUnits + 1, 1, 4);

    // key -> where in a pattern it may sit; pattern hash -> patterns.
    std::unordered_map<quint64, std::vector<Probe>> probesOf;
    std::unordered_map<quint64, std::vector<int>> byHash;
    size_t bits = size_t(1) << 13;
    while (bits < patterns.size() * size_t(stride) * 64 && bits < (size_t(1) << 24))
        bits *= 2;
    std::vector<quint64> filter(bits / 64, 0);
    const int filterShift = 64 - __builtin_ctzll(quint64(bits));
    const auto fullHash = [](int length, const char16_t *p) { return hashUnits(p, length); };
    for (size_t id = 0; id < patterns.size(); ++id) {
        const std::u16string &text = patterns[id].text;
        const int m = int(text.size());
        for (int offset = 0; offset < stride; ++offset) {
            const quint64 key = hashKey(text.data() + offset, keyUnits);
            const size_t bit = size_t(key >> filterShift);
            filter[bit / 64] |= quint64(1) << (bit % 64);
            std::vector<Probe> &probes = probesOf[key];
            if (std::find(probes.begin(), probes.end(), Probe{offset, m}) == probes.end())
                probes.push_back({offset, m});
        }
        byHash[fullHash(m, text.data())].push_back(int(id));
    }

    const auto scan = [&](const char16_t *text, int from, int to, bool isText1) {
        for (int q = from - from % stride; q + keyUnits <= to; q += stride) {
            const quint64 key = hashKey(text + q, keyUnits);
            const size_t bit = size_t(key >> filterShift);
            if (!(filter[bit / 64] & (quint64(1) << (bit % 64))))
                continue;
            const auto probes = probesOf.find(key);
            if (probes == probesOf.end())
                continue;
            for (const Probe &probe : probes->second) {
                const int at = q - probe.offset;
                if (at < 0 || at + probe.length > to)
                    continue;
                const auto found = byHash.find(fullHash(probe.length, text + at));
                if (found == byHash.end())
                    continue;
                for (const int id : found->second) {
                    Pattern &p = patterns[size_t(id)];
                    if (int(p.text.size()) != probe.length
                        || std::memcmp(text + at, p.text.data(), size_t(probe.length) * sizeof(char16_t)) != 0)
                        continue;
                    int *kept = isText1 ? p.last1 : p.first2;
                    if (at == kept[0] || at == kept[1])
                        continue;
                    if (isText1 ? at > kept[0] : at < kept[0]) {
                        kept[1] = kept[0];
                        kept[0] = at;
                    } else if (isText1 ? at > kept[1] : at < kept[1]) {
                        kept[1] = at;
                    }
                }
            }
        }
    };
    // Only the parts some patch sees: text2 before the last junction, text1
    // after the first.
    scan(m_text2, 0, std::min(m_size2, text2End), false);
    scan(m_text1, text1Begin, m_size1, true);

    for (size_t i = 0; i < queries.size(); ++i) {
        Query &q = *queries[i];
        const Pattern &p = patterns[size_t(queryPattern[i])];
        const PatchSpan &span = m_spans[size_t(q.patch)];
        const int m = int(q.pattern.size());
        const int own2 = q.end <= span.at2 ? q.begin : -1;
        const int own1 = q.begin >= span.at2 ? q.begin - span.at2 + span.at1 : -1;
        for (const int x : p.first2)
            q.repeated = q.repeated || (x != INT_MAX && x != own2 && x + m <= span.at2);
        for (const int x : p.last1)
            q.repeated = q.repeated || (x >= 0 && x != own1 && x >= span.at1);
        if (!q.repeated) {
            const PatchView v = view(q.patch);
            q.repeated = v.findOther(std::max(0, span.at2 - m + 1), std::min(v.length(), span.at2 + m - 1), q.pattern,
                                     q.begin);
        }
    }
}

} // namespace vrk::platform::detail
