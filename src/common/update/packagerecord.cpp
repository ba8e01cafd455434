#include "common/update/packagerecord.h"
