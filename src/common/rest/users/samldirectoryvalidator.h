#pragma once
// The validator of a SAML user directory's payload.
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
