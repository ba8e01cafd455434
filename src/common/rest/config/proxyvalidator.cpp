/*
 * Accepts every proxy settings document, answering the empty text.
 */
#include "common/rest/config/proxyvalidator.h"

namespace vrk::rest {

QString ProxyValidator::validate(const QVariantMap &) const
{
    return {};
}

} // namespace vrk::rest
