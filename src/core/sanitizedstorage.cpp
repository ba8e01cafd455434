#include "core/sanitizedstorage.h"
