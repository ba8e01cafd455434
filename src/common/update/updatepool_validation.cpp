#include "common/update/updatepool.h"
