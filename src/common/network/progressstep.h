#pragma once
// The progress a stall watch asks for, shared by every transfer so a slow
// server is judged alike whichever path fetches from it.

#include <QtGlobal>

namespace vrk {

// Progress smaller than this does not postpone a stall watch, so a server
// dripping a few bytes at a time still counts as stalled.
constexpr qint64 kStallProgressStep = 257;

} // namespace vrk
