#include "core/cleanupscheduler.h"
