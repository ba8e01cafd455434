#pragma once
// Validator of the outgoing proxy settings: every document is accepted.
//
//   configDb.registerValidator("/admin/config/proxy", new vrk::rest::ProxyValidator);
//
// Thread safety: stateless; validate may run on any thread, concurrently.

#include "common/rest/config/configdb.h"

namespace vrk::rest {

class ProxyValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &document) const override;
};

} // namespace vrk::rest
