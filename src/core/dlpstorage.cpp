#include "core/dlpstorage.h"
