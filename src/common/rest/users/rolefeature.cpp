#include "common/rest/users/rolefeature.h"
