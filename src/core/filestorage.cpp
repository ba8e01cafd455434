#include "core/filestorage.h"
