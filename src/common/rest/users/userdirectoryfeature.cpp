#include "common/rest/users/userdirectoryfeature.h"
