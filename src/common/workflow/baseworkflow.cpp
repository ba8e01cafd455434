#include "common/workflow/baseworkflow.h"
