#include "common/rest/config/webaccessvalidators.h"
