#include "core/webhookstatusdbworker.h"
