#include "common/workflow/workflowdefinition.h"
