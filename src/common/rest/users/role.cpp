#include "common/rest/users/role.h"
