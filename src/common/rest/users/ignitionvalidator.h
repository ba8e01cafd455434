#pragma once
// The keys an ignition file may hold: the four answers it must give (EULA,
// administrator name, password and e-mail) set and not empty, the optional
// ones known, nothing else.
//
//   vrk::rest::IgnitionConfigValidator(&settings).validate();  // throws vrk::ConfigException

#include "common/config/configvalidator.h"

namespace vrk::rest {

class IgnitionConfigValidator : public config::ConfigValidator
{
public:
    explicit IgnitionConfigValidator(QSettings *settings);

    void validate() override;
};

} // namespace vrk::rest
