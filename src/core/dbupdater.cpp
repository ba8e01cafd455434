#include "core/dbupdater.h"
