#include "common/rest/config/baseentity.h"
