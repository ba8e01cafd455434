#pragma once
// The REST rule feature. Its owner hands a pointer around; holders such as
// the agent registry keep it without calling through it.

namespace vrk::rest {
class RuleFeature;
} // namespace vrk::rest
