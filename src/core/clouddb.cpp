#include "core/clouddb.h"
