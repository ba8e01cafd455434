#include "common/rest/config/externalvalidators.h"
