#include "support/saml_identity_provider.h"
