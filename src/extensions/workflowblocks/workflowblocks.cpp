#include "extensions/workflowblocks/workflowblocks.h"
