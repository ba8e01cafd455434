#pragma once
// Differences between two texts and the patch text that turns one into the
// other, in the text form of the usual diff-match-patch kits (so any of their
// readers applies it). Made for one-line compact JSON documents of megabytes:
// the diff aligns the texts on their ","-separated tokens before it compares
// characters, and patch making stays linear in the text.
//
//   vrk::platform::DiffEngine engine;                        // 1 s per diff
//   const auto diffs = engine.diffMain(current, previous);
//   const QString patch = DiffEngine::patchToText(engine.patchMake(current, diffs));
//   // applied to current, patch gives back previous; engine.patchText(current,
//   // previous) gives the same text
//
// Positions and lengths count UTF-16 code units; no boundary splits a
// surrogate pair. A diff that runs out of time leaves its unresolved regions
// as one deletion plus one insertion each: the result is still exact, only
// larger.
//
// Thread safety: const members may run on many threads at once;
// setTimeout must not run concurrently with them.

#include <QDeadlineTimer>
#include <QString>
#include <QVector>

namespace vrk::platform {

struct Diff
{
    enum Operation { Delete, Insert, Equal };

    Operation operation;
    QString text;

    bool operator==(const Diff &other) const { return operation == other.operation && text == other.text; }
};

// One patch: its diffs, context first and last, and where it applies in the
// text as it stands once the patches before it are applied.
struct Patch
{
    QVector<Diff> diffs;
    int start1 = 0;
    int start2 = 0;
    int length1 = 0;
    int length2 = 0;
};

class DiffEngine
{
public:
    // Context added on each side of a change, per step.
    static constexpr int kMargin = 4;
    // Context grows while the patched span is not unique and shorter than this.
    static constexpr int kUniqueSpan = 24;

    // Milliseconds a diffMain call may take; negative: no limit.
    void setTimeout(qint64 milliseconds) { m_timeoutMs = milliseconds; }
    qint64 timeout() const { return m_timeoutMs; }

    // The diffs that turn text1 into text2. Deletions come before insertions
    // between two equalities; adjacent diffs never share an operation.
    QVector<Diff> diffMain(const QString &text1, const QString &text2) const;
    QVector<Diff> diffMain(const QString &text1, const QString &text2, QDeadlineTimer deadline) const;

    // The patches for diffs made from text1 (none when nothing changes).
    // Changes with fewer than 2 * kMargin unchanged characters between them
    // share one patch.
    QVector<Patch> patchMake(const QString &text1, const QVector<Diff> &diffs) const;

    // "@@ -S,L1 +S,L2 @@" and one line per diff, percent-encoded UTF-8.
    static QString patchToText(const QVector<Patch> &patches);

    // The three in one: patchToText(patchMake(text1, diffMain(text1, text2))),
    // without copying the texts on the way.
    QString patchText(const QString &text1, const QString &text2) const;

private:
    QDeadlineTimer deadline() const;

    qint64 m_timeoutMs = 1000;
};

} // namespace vrk::platform
