#pragma once
// The validator of an OpenID Connect user directory's payload: the common
// directory rules, "version" "1.0", the display-name claim, the
// service-provider and identity-provider blocks, then the role block. A role
// mapping may only use the claims and scopes that the same payload's
// identity provider lists as supported.
//
//   QString word = vrk::rest::OidcDirectoryValidator(&assets).validateNew(payload);   // empty: valid
//
// Thread safety: a check remembers the identity provider's claims and scopes
// for the role block that follows, so one validator serves one check at a
// time; build one per request.

#include "common/rest/users/ssodirectoryvalidator.h"

namespace vrk::rest {

class OidcDirectoryValidator : public SsoDirectoryValidator
{
public:
    explicit OidcDirectoryValidator(AssetMap *registry);
    ~OidcDirectoryValidator() override;
};

} // namespace vrk::rest
