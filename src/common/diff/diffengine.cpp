/*
 * Computes the diff of two UTF-16 texts as runs of unit offsets, then turns them into Diff strings
 * or patch text. Differ trims the common prefix and suffix, splits the changed middle into
 * comma-terminated tokens, and aligns tokens by anchors that occur once in each range, with
 * SequenceDiff for ranges that have none. Each region the tokens leave unmatched on both sides is
 * refined code point by code point. diffRuns then merges the raw runs so that every change between
 * equalities is one Delete followed by one Insert. The deadline is checked at each stage, and once
 * it expires, whatever remains becomes a plain deletion plus insertion.
 */
#include "common/diff/diffengine.h"

#include "common/diff/diffengine_p.h"
#include "common/diff/sequencediff_p.h"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vrk::platform {

namespace detail {

// Extends the previous edit when it has the same operation and this one starts where it ended:
// Equal must continue in both texts, Delete only in a, Insert only in b. For example,
// Delete{a=3,len=2} followed by Delete at a=5 with len 4 becomes Delete{a=3,len=6}. Lengths of
// zero or less are dropped.
void appendEdit(std::vector<Edit> &edits, Diff::Operation operation, int a, int b, int length)
{
    if (length <= 0)
        return;
    if (!edits.empty()) {
        Edit &last = edits.back();
        if (last.operation == operation) {
            const bool continues = (operation == Diff::Equal && last.a + last.length == a && last.b + last.length == b)
                || (operation == Diff::Delete && last.a + last.length == a)
                || (operation == Diff::Insert && last.b + last.length == b);
            if (continues) {
                last.length += length;
                return;
            }
        }
    }
    edits.push_back({operation, a, b, length});
}

} // namespace detail

namespace {

using detail::Edit;
using detail::Run;
using detail::SequenceDiff;

// Deeper than this the token alignment hands its range to the sequence diff.
constexpr int kMaxAnchorDepth = 48;

// Leading half of a UTF-16 surrogate pair.
bool isHigh(char16_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}

// Trailing half of a UTF-16 surrogate pair.
bool isLow(char16_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Compared four units at a time.
int commonPrefix(const char16_t *a, const char16_t *b, int limit)
{
    // The block loop stops at the first 8-byte block that differs, and the unit loop then finds
    // the exact unit. With limit 10 and a mismatch at unit 6, blocks 0..3 match, block 4..7
    // differs, i stops at 4, and the tail loop advances it to 6. limit must not exceed either
    // buffer.
    int i = 0;
    for (; i + 4 <= limit; i += 4) {
        quint64 x;
        quint64 y;
        std::memcpy(&x, a + i, sizeof x);
        std::memcpy(&y, b + i, sizeof y);
        if (x != y)
            break;
    }
    while (i < limit && a[i] == b[i])
        ++i;
    return i;
}

// Units equal before aEnd and bEnd, at most limit.
int commonSuffix(const char16_t *aEnd, const char16_t *bEnd, int limit)
{
    // Blocks are read backwards, ending i units before each end pointer. The caller passes shorter
    // - prefix as limit, so the suffix never overlaps the prefix.
    int i = 0;
    for (; i + 4 <= limit; i += 4) {
        quint64 x;
        quint64 y;
        std::memcpy(&x, aEnd - i - 4, sizeof x);
        std::memcpy(&y, bEnd - i - 4, sizeof y);
        if (x != y)
            break;
    }
    while (i < limit && aEnd[-i - 1] == bEnd[-i - 1])
        ++i;
    return i;
}

// Tokens end after each ","; the last one may end without.
void tokenize(const char16_t *text, int begin, int end, std::vector<int> &bounds)
{
    // bounds holds each token's start plus the final end, so token t is [bounds[t], bounds[t+1])
    // and there are bounds.size() - 1 tokens. An empty range yields no tokens.
    bounds.clear();
    bounds.push_back(begin);
    int i = begin;
#if defined(__SSE2__)
    // Eight units are compared per step. movemask gives two bits per 16-bit unit, so bit/2 is the
    // unit index, and clearing 3u<<bit drops both bits of that match. A comma at unit 2 sets bits
    // 4 and 5 and pushes i + 3.
    const __m128i comma = _mm_set1_epi16(short(u','));
    for (; i + 8 <= end; i += 8) {
        unsigned mask = unsigned(_mm_movemask_epi8(
            _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i)), comma)));
        while (mask) {
            const int bit = __builtin_ctz(mask);
            bounds.push_back(i + bit / 2 + 1);
            mask &= ~(3u << bit);
        }
    }
#endif
    // Handles the tail that is shorter than eight units, or the whole range without SSE2.
    for (; i < end; ++i) {
        if (text[i] == u',')
            bounds.push_back(i + 1);
    }
    // A last token with no trailing comma still needs its end bound. When the range ends in a
    // comma, that end is already present.
    if (bounds.back() != end)
        bounds.push_back(end);
}

quint64 hashUnits(const char16_t *p, int length)
{
    // The length is mixed into the seed, four units are folded per 64-bit word and the rest one by
    // one. The final shift brings high bits into the low bits that TokenIds masks on.
    quint64 h = 0x9E3779B97F4A7C15ull ^ (quint64(length) * 0xD6E8FEB86659FD93ull);
    int i = 0;
    for (; i + 4 <= length; i += 4) {
        quint64 w;
        std::memcpy(&w, p + i, sizeof w);
        h = (h ^ w) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 29;
    }
    for (; i < length; ++i)
        h = (h ^ quint64(p[i])) * 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 32);
}

// Gives tokens of both texts with the same hash the same small number. Equal
// tokens always get the same number; the rare different tokens that share a
// hash are caught where the aligned runs are compared (see alignMiddle).
class TokenIds
{
public:
    // The size is a power of two, at least 1024 and at least expected, so the hash can be masked
    // instead of taken modulo.
    explicit TokenIds(int expected)
    {
        size_t capacity = 1024;
        while (capacity < size_t(expected))
            capacity *= 2;
        m_slots.assign(capacity, Slot{});
    }

    // Open addressing with linear probing, keyed by the hash alone. A new hash takes the next id,
    // and the table doubles once more than half its slots are used, which keeps empty slots
    // available to end each probe.
    int id(const char16_t *p, int length)
    {
        const quint64 h = hashUnits(p, length);
        const size_t mask = m_slots.size() - 1;
        for (size_t i = size_t(h) & mask;; i = (i + 1) & mask) {
            Slot &slot = m_slots[i];
            // An empty slot ends the probe chain, so this hash has not been seen before.
            if (slot.id < 0) {
                slot = Slot{h, m_count++};
                if (size_t(m_count) * 2 > m_slots.size())
                    grow();
                return m_count - 1;
            }
            if (slot.hash == h)
                return slot.id;
        }
    }

    int count() const { return m_count; }

private:
    struct Slot
    {
        quint64 hash = 0;
        int id = -1;
    };

    void grow()
    {
        // Swaps in a table twice the size and reinserts every used slot, keeping its id.
        std::vector<Slot> old(m_slots.size() * 2);
        old.swap(m_slots);
        const size_t mask = m_slots.size() - 1;
        for (const Slot &slot : old) {
            if (slot.id < 0)
                continue;
            size_t i = size_t(slot.hash) & mask;
            while (m_slots[i].id >= 0)
                i = (i + 1) & mask;
            m_slots[i] = slot;
        }
    }

    std::vector<Slot> m_slots;
    int m_count = 0;
};

// The diff of one call: token alignment of the changed middle, then the
// characters of each region the tokens could not match.
class Differ
{
public:
    // Keeps raw pointers into both QStrings and a reference to the deadline, so all of them must
    // outlive the Differ.
    Differ(const QString &text1, const QString &text2, const QDeadlineTimer &deadline)
        : m_text1(reinterpret_cast<const char16_t *>(text1.constData())),
          m_text2(reinterpret_cast<const char16_t *>(text2.constData())),
          m_size1(text1.size()),
          m_size2(text2.size()),
          m_deadline(deadline)
    {
    }

    std::vector<Run> run()
    {
        std::vector<Run> runs;
        const int shorter = std::min(m_size1, m_size2);
        // The prefix backs off one unit rather than end just after a high surrogate. The suffix
        // backs off rather than start on a low surrogate. For "ab" against "ac", prefix is 1 and
        // suffix is 0, so the middle is [1,2) in both texts.
        int prefix = commonPrefix(m_text1, m_text2, shorter);
        if (prefix > 0 && isHigh(m_text1[prefix - 1]))
            --prefix;
        int suffix = commonSuffix(m_text1 + m_size1, m_text2 + m_size2, shorter - prefix);
        if (suffix > 0 && isLow(m_text1[m_size1 - suffix]))
            --suffix;

        addRun(runs, Diff::Equal, 0, prefix);
        alignMiddle(prefix, m_size1 - suffix, prefix, m_size2 - suffix, runs);
        addRun(runs, Diff::Equal, m_size1 - suffix, m_size1);
        return runs;
    }

private:
    // A changed region left by the token pass, refined character by character.
    struct Region
    {
        int begin1, end1, begin2, end2;
        std::vector<Run> runs;
    };

    static void addRun(std::vector<Run> &runs, Diff::Operation operation, int begin, int end)
    {
        if (begin < end)
            runs.push_back({operation, begin, end});
    }

    void alignMiddle(int begin1, int end1, int begin2, int end2, std::vector<Run> &runs)
    {
        // When one side is empty or time is up, the whole middle becomes one deletion and one
        // insertion.
        if (begin1 == end1 || begin2 == end2 || m_deadline.hasExpired()) {
            addRun(runs, Diff::Delete, begin1, end1);
            addRun(runs, Diff::Insert, begin2, end2);
            return;
        }
        tokenize(m_text1, begin1, end1, m_bounds1);
        tokenize(m_text2, begin2, end2, m_bounds2);
        const int count1 = int(m_bounds1.size()) - 1;
        const int count2 = int(m_bounds2.size()) - 1;
        // One id table for both texts makes equal tokens equal ints. The count and where arrays
        // are sized by the number of ids, and uniqueAnchors resets the entries it touches.
        TokenIds ids(count1 + count2);
        m_tokens1.resize(size_t(count1));
        m_tokens2.resize(size_t(count2));
        for (int i = 0; i < count1; ++i)
            m_tokens1[size_t(i)] = ids.id(m_text1 + m_bounds1[size_t(i)], m_bounds1[size_t(i) + 1] - m_bounds1[size_t(i)]);
        for (int i = 0; i < count2; ++i)
            m_tokens2[size_t(i)] = ids.id(m_text2 + m_bounds2[size_t(i)], m_bounds2[size_t(i) + 1] - m_bounds2[size_t(i)]);
        m_count1.assign(size_t(ids.count()), 0);
        m_count2.assign(size_t(ids.count()), 0);
        m_where2.assign(size_t(ids.count()), 0);

        std::vector<Edit> aligned;
        // aligned works in token indices; m_bounds converts them to unit offsets below.
        alignTokens(0, count1, 0, count2, 0, aligned);
        // Tokens matched by their hash: a run whose texts differ after all
        // becomes a change like any other.
        std::vector<Edit> edits;
        edits.reserve(aligned.size());
        for (const Edit &ed : aligned) {
            if (ed.operation == Diff::Equal) {
                const int from1 = m_bounds1[size_t(ed.a)];
                const int from2 = m_bounds2[size_t(ed.b)];
                const int units = m_bounds1[size_t(ed.a + ed.length)] - from1;
                if (units != m_bounds2[size_t(ed.b + ed.length)] - from2
                    || std::memcmp(m_text1 + from1, m_text2 + from2, size_t(units) * sizeof(char16_t)) != 0) {
                    // The Insert is recorded at a = ed.a + ed.length, the same place alignTokens
                    // records insertions after a deleted span.
                    edits.push_back({Diff::Delete, ed.a, ed.b, ed.length});
                    edits.push_back({Diff::Insert, ed.a + ed.length, ed.b, ed.length});
                    continue;
                }
            }
            edits.push_back(ed);
        }

        // Regions between equal tokens, refined smallest first so that a
        // deadline spent on a huge one costs the small ones nothing.
        std::vector<Region> regions;
        std::vector<Run> coarse;
        size_t e = 0;
        // Equal edits become Equal runs in text1 offsets. Each maximal stretch of other edits
        // records the first and last token it deletes and inserts.
        while (e < edits.size()) {
            if (edits[e].operation == Diff::Equal) {
                const Edit &eq = edits[e];
                addRun(coarse, Diff::Equal, m_bounds1[size_t(eq.a)], m_bounds1[size_t(eq.a + eq.length)]);
                ++e;
                continue;
            }
            int t1Begin = -1, t1End = -1, t2Begin = -1, t2End = -1;
            for (; e < edits.size() && edits[e].operation != Diff::Equal; ++e) {
                const Edit &ed = edits[e];
                if (ed.operation == Diff::Delete) {
                    t1Begin = t1Begin < 0 ? ed.a : t1Begin;
                    t1End = ed.a + ed.length;
                } else {
                    t2Begin = t2Begin < 0 ? ed.b : t2Begin;
                    t2End = ed.b + ed.length;
                }
            }
            const int b1 = t1Begin < 0 ? 0 : m_bounds1[size_t(t1Begin)];
            const int e1 = t1Begin < 0 ? 0 : m_bounds1[size_t(t1End)];
            const int b2 = t2Begin < 0 ? 0 : m_bounds2[size_t(t2Begin)];
            const int e2 = t2Begin < 0 ? 0 : m_bounds2[size_t(t2End)];
            // When both sides changed, a placeholder Equal run stands in for the region: end -1,
            // and begin -1 - index. A change on one side only needs no refinement.
            if (t1Begin >= 0 && t2Begin >= 0) {
                // Placeholder: its runs are filled in below.
                coarse.push_back({Diff::Equal, -1 - int(regions.size()), -1});
                regions.push_back({b1, e1, b2, e2, {}});
            } else {
                addRun(coarse, Diff::Delete, b1, e1);
                addRun(coarse, Diff::Insert, b2, e2);
            }
        }

        // Regions are ordered by total units, and the stable sort keeps text order among ties.
        std::vector<size_t> order(regions.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&regions](size_t l, size_t r) {
            return (regions[l].end1 - regions[l].begin1) + (regions[l].end2 - regions[l].begin2)
                < (regions[r].end1 - regions[r].begin1) + (regions[r].end2 - regions[r].begin2);
        });
        for (size_t i : order)
            refine(regions[i]);

        // Real runs never have end -1, since addRun only adds begin < end with offsets of zero or
        // more. So placeholders can be spliced out by that mark.
        for (const Run &run : coarse) {
            if (run.end == -1 && run.begin < 0) {
                const Region &region = regions[size_t(-1 - run.begin)];
                runs.insert(runs.end(), region.runs.begin(), region.runs.end());
            } else {
                runs.push_back(run);
            }
        }
    }

    // Tokens found once in each range anchor the alignment; the ranges
    // between anchors are aligned the same way, and a range without anchors
    // goes to the sequence diff.
    void alignTokens(int a0, int a1, int b0, int b1, int depth, std::vector<Edit> &edits)
    {
        // Equal tokens at both ends are stripped first. The suffix's Equal edit is appended last,
        // after the middle's edits, so the edits stay in text order.
        int prefix = 0;
        while (a0 + prefix < a1 && b0 + prefix < b1 && m_tokens1[size_t(a0 + prefix)] == m_tokens2[size_t(b0 + prefix)])
            ++prefix;
        detail::appendEdit(edits, Diff::Equal, a0, b0, prefix);
        a0 += prefix;
        b0 += prefix;
        int suffix = 0;
        while (a1 - suffix > a0 && b1 - suffix > b0
               && m_tokens1[size_t(a1 - suffix - 1)] == m_tokens2[size_t(b1 - suffix - 1)])
            ++suffix;
        a1 -= suffix;
        b1 -= suffix;

        // The Insert is recorded at a1, the end of the deleted tokens.
        if (a0 == a1 || b0 == b1 || m_deadline.hasExpired()) {
            detail::appendEdit(edits, Diff::Delete, a0, b0, a1 - a0);
            detail::appendEdit(edits, Diff::Insert, a1, b0, b1 - b0);
        } else {
            std::vector<std::pair<int, int>> anchors;
            // Past kMaxAnchorDepth levels, no anchors are sought and the range goes straight to
            // SequenceDiff.
            if (depth < kMaxAnchorDepth)
                anchors = uniqueAnchors(a0, a1, b0, b1);
            if (anchors.empty()) {
                // SequenceDiff receives the same edits vector, along with the token ids and the
                // deadline.
                SequenceDiff<int>(m_tokens1.data(), m_tokens2.data(), m_deadline, edits).run(a0, a1, b0, b1);
            } else {
                int nextA = a0;
                int nextB = b0;
                // Anchors rise in both coordinates, so each gap between consecutive anchors is a
                // valid pair of ranges. The gap is aligned recursively before its anchor is added
                // as a one-token equality.
                for (const auto &[i, j] : anchors) {
                    alignTokens(nextA, i, nextB, j, depth + 1, edits);
                    detail::appendEdit(edits, Diff::Equal, i, j, 1);
                    nextA = i + 1;
                    nextB = j + 1;
                }
                alignTokens(nextA, a1, nextB, b1, depth + 1, edits);
            }
        }
        detail::appendEdit(edits, Diff::Equal, a1, b1, suffix);
    }

    // The longest run of tokens that occur exactly once in each range, in
    // the same order in both.
    std::vector<std::pair<int, int>> uniqueAnchors(int a0, int a1, int b0, int b1)
    {
        // Counts each id in both ranges. m_where2 keeps the last position of an id in b, which for
        // a count of 1 is its only position.
        for (int i = a0; i < a1; ++i)
            ++m_count1[size_t(m_tokens1[size_t(i)])];
        for (int j = b0; j < b1; ++j) {
            const size_t id = size_t(m_tokens2[size_t(j)]);
            ++m_count2[id];
            m_where2[id] = j;
        }
        std::vector<std::pair<int, int>> candidates;
        for (int i = a0; i < a1; ++i) {
            const size_t id = size_t(m_tokens1[size_t(i)]);
            if (m_count1[id] == 1 && m_count2[id] == 1)
                candidates.emplace_back(i, m_where2[id]);
        }
        // Only the entries touched here are reset, before either return, so the arrays are all
        // zero again for the next call without clearing every id.
        for (int i = a0; i < a1; ++i)
            m_count1[size_t(m_tokens1[size_t(i)])] = 0;
        for (int j = b0; j < b1; ++j)
            m_count2[size_t(m_tokens2[size_t(j)])] = 0;
        if (candidates.empty())
            return candidates;

        // Longest increasing subsequence of the second positions.
        std::vector<int> tails;        // index into candidates of the smallest tail per length
        std::vector<int> previous(candidates.size(), -1);
        // Candidates come in increasing i, and their j values are distinct. tails[k] holds the
        // candidate ending the best increasing run of length k+1, and lower_bound replaces or
        // extends it. previous links allow the run to be rebuilt. For j = 5, 1, 3, tails becomes
        // [0], then [1], then [1,2], and walking back from 2 to 1 gives the anchors with j = 1 and
        // j = 3.
        for (int c = 0; c < int(candidates.size()); ++c) {
            const int j = candidates[size_t(c)].second;
            const auto pos = std::lower_bound(tails.begin(), tails.end(), j, [&candidates](int t, int value) {
                return candidates[size_t(t)].second < value;
            });
            if (pos != tails.begin())
                previous[size_t(c)] = *(pos - 1);
            if (pos == tails.end())
                tails.push_back(c);
            else
                *pos = c;
        }
        std::vector<std::pair<int, int>> anchors(tails.size());
        for (int c = tails.back(), k = int(tails.size()) - 1; c >= 0; c = previous[size_t(c)], --k)
            anchors[size_t(k)] = candidates[size_t(c)];
        return anchors;
    }

    // Characters are compared as code points, so no boundary splits a pair.
    void refine(Region &region)
    {
        // After the deadline, the region is kept whole as one deletion and one insertion.
        if (m_deadline.hasExpired()) {
            addRun(region.runs, Diff::Delete, region.begin1, region.end1);
            addRun(region.runs, Diff::Insert, region.begin2, region.end2);
            return;
        }
        // The offsets map each code point index back to units, with one extra entry for end, so
        // offsets[index + length] is always valid.
        decode(m_text1, region.begin1, region.end1, m_points1, m_offsets1);
        decode(m_text2, region.begin2, region.end2, m_points2, m_offsets2);
        std::vector<Edit> edits;
        SequenceDiff<char32_t>(m_points1.data(), m_points2.data(), m_deadline, edits)
            .run(0, int(m_points1.size()), 0, int(m_points2.size()));
        // Inserts map through text2 offsets, while Equal and Delete runs map through text1
        // offsets.
        for (const Edit &ed : edits) {
            if (ed.operation == Diff::Insert)
                addRun(region.runs, Diff::Insert, m_offsets2[size_t(ed.b)], m_offsets2[size_t(ed.b + ed.length)]);
            else
                addRun(region.runs, ed.operation, m_offsets1[size_t(ed.a)], m_offsets1[size_t(ed.a + ed.length)]);
        }
    }

    static void decode(const char16_t *text, int begin, int end, std::vector<char32_t> &points, std::vector<int> &offsets)
    {
        points.clear();
        offsets.clear();
        for (int i = begin; i < end;) {
            offsets.push_back(i);
            // A high surrogate combines only when a low surrogate follows inside the range;
            // unpaired surrogates pass through as single units. D83D DE00 gives 0x10000 + (0x3D <<
            // 10) + 0x200 = 0x1F600.
            if (isHigh(text[i]) && i + 1 < end && isLow(text[i + 1])) {
                points.push_back(0x10000 + ((char32_t(text[i]) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
                i += 2;
            } else {
                points.push_back(text[i]);
                ++i;
            }
        }
        offsets.push_back(end);
    }

    const char16_t *m_text1;
    const char16_t *m_text2;
    const int m_size1;
    const int m_size2;
    const QDeadlineTimer &m_deadline;

    std::vector<int> m_bounds1, m_bounds2;
    std::vector<int> m_tokens1, m_tokens2;
    std::vector<int> m_count1, m_count2, m_where2;
    std::vector<char32_t> m_points1, m_points2;
    std::vector<int> m_offsets1, m_offsets2;
};

} // namespace

// Empty runs are dropped and touching equalities are joined. All deletions between two equalities
// become one span from the first begin to the last end, and likewise for insertions, with the
// Delete emitted first. Delete[3,5), Insert[3,4), Delete[5,7) becomes Delete[3,7), Insert[3,4).
std::vector<Run> detail::diffRuns(const QString &text1, const QString &text2, const QDeadlineTimer &deadline)
{
    const std::vector<Run> raw = Differ(text1, text2, deadline).run();

    // Between two equalities every deletion is one stretch of text1 and every
    // insertion one stretch of text2: one Delete, then one Insert.
    std::vector<Run> runs;
    Run deletion{Diff::Delete, -1, -1};
    Run insertion{Diff::Insert, -1, -1};
    const auto flush = [&] {
        if (deletion.begin >= 0)
            runs.push_back(deletion);
        if (insertion.begin >= 0)
            runs.push_back(insertion);
        deletion.begin = insertion.begin = -1;
    };
    for (const Run &run : raw) {
        if (run.begin >= run.end)
            continue;
        // For an Equal run this picks the insertion slot, but that case never uses it.
        Run &pending = run.operation == Diff::Delete ? deletion : insertion;
        switch (run.operation) {
        case Diff::Equal:
            flush();
            if (!runs.empty() && runs.back().operation == Diff::Equal && runs.back().end == run.begin)
                runs.back().end = run.end;
            else
                runs.push_back(run);
            break;
        case Diff::Delete:
        case Diff::Insert:
            if (pending.begin < 0)
                pending.begin = run.begin;
            pending.end = run.end;
            break;
        }
    }
    flush();
    return runs;
}

QDeadlineTimer DiffEngine::deadline() const
{
    // A negative timeout means no deadline; otherwise the deadline is m_timeoutMs milliseconds
    // from this call.
    return m_timeoutMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(m_timeoutMs);
}

QVector<Diff> DiffEngine::diffMain(const QString &text1, const QString &text2) const
{
    return diffMain(text1, text2, deadline());
}

QVector<Diff> DiffEngine::diffMain(const QString &text1, const QString &text2, QDeadlineTimer deadline) const
{
    QVector<Diff> diffs;
    for (const Run &run : detail::diffRuns(text1, text2, deadline)) {
        // Insert runs are offsets into text2, while Equal and Delete runs are offsets into text1.
        const QString &text = run.operation == Diff::Insert ? text2 : text1;
        diffs.append({run.operation, text.mid(run.begin, run.end - run.begin)});
    }
    return diffs;
}

QString DiffEngine::patchText(const QString &text1, const QString &text2) const
{
    // The patches are built from the same merged runs, under the engine's default deadline.
    return patchToText(detail::makePatches(text1, text2, detail::diffRuns(text1, text2, deadline())));
}

} // namespace vrk::platform
