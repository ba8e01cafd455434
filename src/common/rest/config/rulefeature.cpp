#include "common/rest/config/rulefeature.h"
