#include "common/rest/config/workflow.h"
