#include "core/scandbprivate.h"
