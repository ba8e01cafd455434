#pragma once
// The validator of a SAML user directory's payload: the common directory
// rules, "version" "2.0", the identity-provider block with its login and
// logout bindings, the service-provider block with its three support flags,
// the display-name attribute, then the role block (claim keys are not
// compared with any list).
//
//   QString word = vrk::rest::SamlDirectoryValidator(&assets).validateNew(payload);   // empty: valid
//
// Thread safety: as vrk::rest::EntityValidator.

#include "common/rest/users/ssodirectoryvalidator.h"

namespace vrk::rest {

class SamlDirectoryValidator : public SsoDirectoryValidator
{
public:
    explicit SamlDirectoryValidator(AssetMap *registry);
    ~SamlDirectoryValidator() override;
};

} // namespace vrk::rest
