#include "common/rest/config/numericvalidators.h"
