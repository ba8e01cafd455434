#include "extensions/workflowblocks/restblocks.h"
