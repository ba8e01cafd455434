#pragma once
// The validator of the keys every program of the product shares, with the
// logger's two all-or-none groups (log file and level, syslog and level).
//
//   vrk::config::CommonConfigValidator(&settings).validate();

#include "common/config/configvalidator.h"

namespace vrk::config {

class CommonConfigValidator : public ConfigValidator
{
public:
    explicit CommonConfigValidator(QSettings *source);

    void validate() override;
};

} // namespace vrk::config
