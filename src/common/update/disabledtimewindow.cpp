#include "common/update/disabledtimewindow.h"
