#include "core/quarantinedb.h"
