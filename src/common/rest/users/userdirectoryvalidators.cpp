#include "common/rest/users/userdirectoryvalidators.h"
