#include "common/rest/config/statisticdatavalidator.h"
