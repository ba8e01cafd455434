#include "extensions/workflowblocks/validatesession.h"
