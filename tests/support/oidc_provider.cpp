#include "support/oidc_provider.h"
