#include "common/update/packagedescriptor.h"
