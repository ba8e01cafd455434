#include "common/workflow/workflowfactory.h"
