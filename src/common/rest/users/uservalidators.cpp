#include "common/rest/users/uservalidators.h"
