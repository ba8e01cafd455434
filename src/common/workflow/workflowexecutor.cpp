#include "common/workflow/workflowexecutor.h"
