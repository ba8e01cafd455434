#include "core/scheduler.h"
