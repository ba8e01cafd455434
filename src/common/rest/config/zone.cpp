#include "common/rest/config/zone.h"
