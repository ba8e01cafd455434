#include "common/update/updatepackage.h"
