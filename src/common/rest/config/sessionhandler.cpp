#include "common/rest/config/sessionhandler.h"
