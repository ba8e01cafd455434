#include "common/rest/config/certmanager.h"
