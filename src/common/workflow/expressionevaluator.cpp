#include "common/workflow/expressionevaluator.h"
