#include "common/rest/config/updatevalidators.h"
