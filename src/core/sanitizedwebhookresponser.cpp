#include "core/sanitizedwebhookresponser.h"
