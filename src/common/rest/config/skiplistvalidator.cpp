#include "common/rest/config/skiplistvalidator.h"
