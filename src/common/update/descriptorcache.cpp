#include "common/update/descriptorcache.h"
