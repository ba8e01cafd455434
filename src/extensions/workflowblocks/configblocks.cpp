#include "extensions/workflowblocks/configblocks.h"
