#pragma once
// The diff engine's own representation of a diff: pieces of the two texts by
// position, so that nothing of megabyte texts is copied on the way from the
// diff to the patch text. Not part of the engine's interface.

#include "common/diff/diffengine.h"

#include <QDeadlineTimer>

#include <vector>

namespace vrk::platform::detail {

// text1[begin, end) for Equal and Delete, text2[begin, end) for Insert.
struct Run
{
    Diff::Operation operation;
    int begin;
    int end;
};

// The diff of text1 to text2, normalised: no empty or repeated runs, one
// Delete before one Insert between equalities.
std::vector<Run> diffRuns(const QString &text1, const QString &text2, const QDeadlineTimer &deadline);

// The patches turning text1 into text2 along runs.
QVector<Patch> makePatches(const QString &text1, const QString &text2, const std::vector<Run> &runs);

} // namespace vrk::platform::detail
