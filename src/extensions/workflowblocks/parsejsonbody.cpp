#include "extensions/workflowblocks/parsejsonbody.h"
