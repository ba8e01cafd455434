#include "core/scandb.h"
