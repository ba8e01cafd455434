#include "common/rest/users/ssodirectoryvalidator.h"
