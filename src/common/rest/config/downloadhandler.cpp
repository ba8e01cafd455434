#include "common/rest/config/downloadhandler.h"
