#include "core/quarantinedfile.h"
