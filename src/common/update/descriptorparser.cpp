#include "common/update/descriptorparser.h"
