#include "common/rest/users/rolevalidator.h"
