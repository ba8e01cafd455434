#include "common/rest/users/ldapserver.h"
