#include "core/yvdotcomservice.h"
