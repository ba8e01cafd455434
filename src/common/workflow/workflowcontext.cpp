#include "common/workflow/workflowcontext.h"
