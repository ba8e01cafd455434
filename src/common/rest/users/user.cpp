#include "common/rest/users/user.h"
