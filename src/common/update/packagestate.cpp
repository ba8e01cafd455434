#include "common/update/packagestate.h"
