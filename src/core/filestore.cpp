#include "core/filestore.h"
