#pragma once
// The validator of an OpenID Connect user directory's payload.
//
//   QString word = vrk::rest::OidcDirectoryValidator(&assets).validateNew(payload);   // empty: valid
//
// Thread safety: as vrk::rest::EntityValidator.

#include "common/rest/users/ssodirectoryvalidator.h"

namespace vrk::rest {

class OidcDirectoryValidator : public SsoDirectoryValidator
{
public:
    explicit OidcDirectoryValidator(AssetMap *registry);
    ~OidcDirectoryValidator() override;
};

} // namespace vrk::rest
