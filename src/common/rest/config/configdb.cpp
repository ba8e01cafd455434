#include "common/rest/config/configdb.h"

namespace vrk::rest {
} // namespace vrk::rest
