#include "common/rest/config/certsvalidator.h"
