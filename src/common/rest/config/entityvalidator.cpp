#include "common/rest/config/entityvalidator.h"

namespace vrk::rest {
} // namespace vrk::rest
