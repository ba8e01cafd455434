#include "core/cloud.h"
