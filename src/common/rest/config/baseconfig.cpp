#include "common/rest/config/baseconfig.h"

namespace vrk::rest {
} // namespace vrk::rest
