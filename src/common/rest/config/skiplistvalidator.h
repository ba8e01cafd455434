#pragma once
// Validator of the skip-by-hash document: the sections "skip", "blacklist"
// and "whitelist", each a map from a hex digest (32, 40 or 64 digits) to an
// entry. A "skip" entry is exactly {"comment", "engines"}, the others
// exactly {"comment"}, and no hash stands twice in the whole document. The
// answer is "skip" for more than three top-level keys, else the first bad
// section's name, or empty.
//
//   configDb.registerValidator("/admin/config/skip", new vrk::rest::SkiplistValidator(&configDb));
//
// Thread safety: stateless between calls; validate may run on any thread,
// concurrently.

#include "common/rest/config/configdb.h"

namespace vrk::rest {

class SkiplistValidator : public ConfigDb::Validator
{
public:
    // The store is kept, not owned; validate reads nothing from it.
    explicit SkiplistValidator(ConfigDb *configDb) : m_configDb(configDb) {}
    QString validate(const QVariantMap &document) const override;

private:
    [[maybe_unused]] ConfigDb *m_configDb;
};

} // namespace vrk::rest
