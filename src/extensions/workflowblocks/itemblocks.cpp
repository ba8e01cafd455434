#include "extensions/workflowblocks/itemblocks.h"
