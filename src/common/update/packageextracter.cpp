#include "common/update/packageextracter.h"
