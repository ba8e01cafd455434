#include "common/workflow/workflowmanager.h"
