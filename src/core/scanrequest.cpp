#include "core/scanrequest.h"
