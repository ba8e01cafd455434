#pragma once
// How much context each patch takes: starting from none, kMargin characters
// on each side while the patched span with its context occurs more than once
// in the text the patch applies to and is shorter than kUniqueSpan. Not part
// of the diff engine's interface.
//
//   std::vector<PatchSpan> spans = ...;   // where each patch's changes are
//   std::vector<int> padding = ContextSearch(text1, text2, spans).paddings();
//
// Patch k applies to the text as it stands once patches 0..k-1 are applied:
// text2 up to its changes, text1 from there on. That text is only looked at,
// never built, and the occurrence questions of all patches are answered
// together, one pass over both texts per round of growth, so the work stays
// linear in the text however many patches there are.

#include <QString>

#include <string>
#include <vector>

namespace vrk::platform::detail {

struct PatchSpan
{
    int at1;     // where the changes start in text1
    int at2;     // and in text2, which is also where they start in the patch's text
    int length1; // their length in text1 (deletions and the equalities between)
};

// The text a patch applies to: text2[0, at2) followed by text1[at1, end).
class PatchView
{
public:
    PatchView(const char16_t *text1, int size1, const char16_t *text2, const PatchSpan &span)
        : m_text1(text1), m_text2(text2), m_size1(size1), m_at1(span.at1), m_at2(span.at2)
    {
    }

    int length() const { return m_at2 + (m_size1 - m_at1); }
    char16_t at(int i) const { return i < m_at2 ? m_text2[i] : m_text1[i - m_at2 + m_at1]; }
    QString slice(int begin, int end) const;

    // Context edges move outward rather than split a surrogate pair.
    int safeBegin(int x) const;
    int safeEnd(int y) const;

    // Whether pattern occurs at some q in [lo, hi - m] other than except;
    // adds the units looked at to scanned, when given.
    bool findOther(int lo, int hi, const std::u16string &pattern, int except, qint64 *scanned = nullptr) const;

    const char16_t *text1() const { return m_text1; }
    const char16_t *text2() const { return m_text2; }
    int junction1() const { return m_at1; }
    int junction2() const { return m_at2; }

private:
    const char16_t *m_text1;
    const char16_t *m_text2;
    int m_size1;
    int m_at1;
    int m_at2;
};

class ContextSearch
{
public:
    ContextSearch(const QString &text1, const QString &text2, const std::vector<PatchSpan> &spans);

    // Per patch, the padding at which its span with context became unique
    // (or long enough); the patch then takes one kMargin more.
    std::vector<int> paddings();

private:
    // Whether text[begin, end) of a patch at a padding occurs elsewhere.
    struct Query
    {
        int patch = 0;
        int padding = 0;
        int begin = 0;
        int end = 0;
        std::u16string pattern;
        bool settled = false;
        bool repeated = false;
    };

    PatchView view(int patch) const;
    void bounds(int patch, int padding, int *begin, int *end) const;
    Query query(int patch, int padding) const;
    void resolveDirect(Query &query);
    void resolveTogether(std::vector<Query *> &queries, int keyUnits);

    const char16_t *m_text1;
    const char16_t *m_text2;
    int m_size1;
    int m_size2;
    const std::vector<PatchSpan> &m_spans;
    qint64 m_budget;
    qint64 m_scanned = 0;
};

} // namespace vrk::platform::detail
