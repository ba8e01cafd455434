/*
 * Out-of-line destructors for the two start-up interfaces.
 */
#include "core/startup/coreparts.h"

namespace vrk::core {

CoreFrontEnd::~CoreFrontEnd() = default;
CoreParts::~CoreParts() = default;

} // namespace vrk::core
