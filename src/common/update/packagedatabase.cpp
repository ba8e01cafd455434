#include "common/update/packagedatabase.h"
