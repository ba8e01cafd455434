#include "common/rest/users/userfeature.h"
