#include "common/rest/config/configfeature.h"

namespace vrk::rest {
} // namespace vrk::rest
