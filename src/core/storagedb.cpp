#include "core/storagedb.h"
