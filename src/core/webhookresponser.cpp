#include "core/webhookresponser.h"
