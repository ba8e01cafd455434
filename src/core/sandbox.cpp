#include "core/sandbox.h"
