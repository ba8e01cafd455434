#include "common/rest/config/asymmetrickeymanager.h"
