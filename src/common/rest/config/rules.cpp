#include "common/rest/config/rules.h"

namespace vrk::rest {
} // namespace vrk::rest
