#include "platform/system/cryptoatexit.h"

#include <openssl/crypto.h>

namespace vrk::platform {

void keepCryptoStateAtExit()
{
    // A failure here (no memory at start) leaves the library to initialise
    // itself on first use, as it would without this call.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

} // namespace vrk::platform
