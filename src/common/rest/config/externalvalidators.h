#pragma once
// Validators of the lists of named outside commands: {"external_actions":
// [...]} and {"external_scanners": [...]}, each entry exactly a "name" (at
// most 16 ASCII characters, unique in the list) and a "command". The answer
// is the list key when the list is missing or not a list, "action" or
// "scanner" for any bad entry, and empty for a valid document.
//
//   configDb.registerValidator("/admin/config/external/scanners",
//                              new vrk::rest::ExternalScannersValidator(&configDb));
//
// Thread safety: stateless; validate may run on any thread, concurrently.

#include "common/rest/config/configdb.h"

namespace vrk::rest {

class ExternalActionsValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &document) const override;
};

class ExternalScannersValidator : public ConfigDb::Validator
{
public:
    // The store is kept, not owned; validate reads nothing from it.
    explicit ExternalScannersValidator(ConfigDb *configDb) : m_configDb(configDb) {}
    QString validate(const QVariantMap &document) const override;

private:
    [[maybe_unused]] ConfigDb *m_configDb;
};

} // namespace vrk::rest
