#include "core/quarantine.h"
