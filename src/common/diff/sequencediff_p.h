#pragma once
// Shortest edit script between two sequences (Myers' O(ND) algorithm with
// the middle snake, so memory stays linear), for the diff engine's token and
// character passes. Not part of the engine's interface.
//
//   std::vector<Edit> edits;
//   SequenceDiff<char32_t> diff(a.data(), b.data(), deadline, edits);
//   diff.run(0, int(a.size()), 0, int(b.size()));

#include "common/diff/diffengine.h"

#include <QDeadlineTimer>

#include <algorithm>
#include <vector>

namespace vrk::platform::detail {

// One run of an edit script, in element indexes: Equal covers a[a..a+length)
// and b[b..b+length), Delete a[a..a+length), Insert b[b..b+length).
struct Edit
{
    Diff::Operation operation;
    int a;
    int b;
    int length;
};

// Appends an edit, joining it to the previous one when they continue each other.
void appendEdit(std::vector<Edit> &edits, Diff::Operation operation, int a, int b, int length);

// Edits beyond which a region counts as unresolved.
constexpr int kMaxEditDistance = 1 << 20;

template <typename T>
class SequenceDiff
{
public:
    SequenceDiff(const T *a, const T *b, const QDeadlineTimer &deadline, std::vector<Edit> &out)
        : m_a(a), m_b(b), m_deadline(deadline), m_out(out)
    {
    }

    // Appends the edits that turn a[a0..a1) into b[b0..b1). Past the deadline
    // a region still unresolved becomes one deletion plus one insertion.
    void run(int a0, int a1, int b0, int b1)
    {
        int prefix = 0;
        while (a0 + prefix < a1 && b0 + prefix < b1 && m_a[a0 + prefix] == m_b[b0 + prefix])
            ++prefix;
        appendEdit(m_out, Diff::Equal, a0, b0, prefix);
        a0 += prefix;
        b0 += prefix;
        int suffix = 0;
        while (a1 - suffix > a0 && b1 - suffix > b0 && m_a[a1 - suffix - 1] == m_b[b1 - suffix - 1])
            ++suffix;
        a1 -= suffix;
        b1 -= suffix;

        int x = 0;
        int y = 0;
        if (a0 == a1 || b0 == b1 || !bisect(a0, a1, b0, b1, &x, &y)) {
            appendEdit(m_out, Diff::Delete, a0, b0, a1 - a0);
            appendEdit(m_out, Diff::Insert, a1, b0, b1 - b0);
        } else {
            // Each half costs about half the edits, so the depth stays logarithmic.
            run(a0, a0 + x, b0, b0 + y);
            run(a0 + x, a1, b0 + y, b1);
        }
        appendEdit(m_out, Diff::Equal, a1, b1, suffix);
    }

private:
    // Finds where a shortest path through a[a0..a1) x b[b0..b1) crosses its
    // middle; both ranges non-empty with differing first and last elements.
    // False when the deadline passed first.
    bool bisect(int a0, int a1, int b0, int b1, int *splitX, int *splitY)
    {
        const T *a = m_a + a0;
        const T *b = m_b + b0;
        const int n = a1 - a0;
        const int m = b1 - b0;
        // Regions that far apart are left as a deletion plus an insertion
        // rather than given two arrays of their size.
        const int maxD = std::min((n + m + 1) / 2, kMaxEditDistance);
        const int offset = maxD + 1;
        const int size = 2 * maxD + 3;
        // Forward: furthest x reached on diagonal k = x - y from (0, 0).
        // Reverse: furthest distance back from (n, m) on diagonal k' of the
        // reversed texts, which is forward diagonal delta - k'.
        m_forward.assign(size_t(size), -1);
        m_reverse.assign(size_t(size), -1);
        m_forward[size_t(offset + 1)] = 0;
        m_reverse[size_t(offset + 1)] = 0;
        const int delta = n - m;
        const bool checkForward = (delta % 2) != 0;
        // Diagonals that ran off the grid are not walked again.
        int forwardLow = 0, forwardHigh = 0, reverseLow = 0, reverseHigh = 0;

        for (int d = 0; d <= maxD; ++d) {
            if (m_deadline.hasExpired())
                return false;
            for (int k = -d + forwardLow; k <= d - forwardHigh; k += 2) {
                const size_t i = size_t(offset + k);
                int x = (k == -d || (k != d && m_forward[i - 1] < m_forward[i + 1])) ? m_forward[i + 1]
                                                                                     : m_forward[i - 1] + 1;
                int y = x - k;
                while (x < n && y < m && a[x] == b[y]) {
                    ++x;
                    ++y;
                }
                m_forward[i] = x;
                if (x > n) {
                    forwardHigh += 2;
                } else if (y > m) {
                    forwardLow += 2;
                } else if (checkForward) {
                    const int kr = delta - k;
                    if (kr >= -(d - 1) && kr <= d - 1) {
                        const int back = m_reverse[size_t(offset + kr)];
                        if (back >= 0 && back <= n && back - kr >= 0 && back - kr <= m && x >= n - back)
                            return split(x, y, n, m, splitX, splitY);
                    }
                }
            }
            for (int k = -d + reverseLow; k <= d - reverseHigh; k += 2) {
                const size_t i = size_t(offset + k);
                int x = (k == -d || (k != d && m_reverse[i - 1] < m_reverse[i + 1])) ? m_reverse[i + 1]
                                                                                     : m_reverse[i - 1] + 1;
                int y = x - k;
                while (x < n && y < m && a[n - x - 1] == b[m - y - 1]) {
                    ++x;
                    ++y;
                }
                m_reverse[i] = x;
                if (x > n) {
                    reverseHigh += 2;
                } else if (y > m) {
                    reverseLow += 2;
                } else if (!checkForward) {
                    const int kf = delta - k;
                    if (kf >= -d && kf <= d) {
                        const int ahead = m_forward[size_t(offset + kf)];
                        if (ahead >= 0 && ahead <= n && ahead - kf >= 0 && ahead - kf <= m && ahead >= n - x)
                            return split(n - x, m - y, n, m, splitX, splitY);
                    }
                }
            }
        }
        // Not reached for well-formed input; the caller falls back to a
        // deletion plus an insertion.
        return false;
    }

    static bool split(int x, int y, int n, int m, int *splitX, int *splitY)
    {
        if ((x == 0 && y == 0) || (x == n && y == m))
            return false;
        *splitX = x;
        *splitY = y;
        return true;
    }

    const T *m_a;
    const T *m_b;
    const QDeadlineTimer &m_deadline;
    std::vector<Edit> &m_out;
    std::vector<int> m_forward;
    std::vector<int> m_reverse;
};

} // namespace vrk::platform::detail
