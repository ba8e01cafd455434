#include "common/workflow/baseworkflowblock.h"
