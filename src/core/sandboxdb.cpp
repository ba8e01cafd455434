#include "core/sandboxdb.h"
