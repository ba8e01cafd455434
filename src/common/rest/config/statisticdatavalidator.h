#pragma once
// Validator of the statistics report settings: "reporting" converts to
// bool, "time" is an "H:mm" time of day and "report_info_enable" is a map
// whose five switches each convert to bool. The answer is the first bad
// key (or switch) in that order, or empty.
//
//   configDb.registerValidator("/admin/config/statistic", new vrk::rest::StatisticDataValidator);
//
// Thread safety: stateless; validate may run on any thread, concurrently.

#include "common/rest/config/configdb.h"

namespace vrk::rest {

class StatisticDataValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &document) const override;
};

} // namespace vrk::rest
