#include "common/update/packagevalidator.h"
