#include "common/rest/users/userdirectory.h"
