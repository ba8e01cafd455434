#include "common/rest/config/rule.h"
