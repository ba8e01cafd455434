#pragma once
// Validators of the update settings. UpdateValidator checks how packages
// are taken (period, source, pickup folder, deletion after import, periods
// without updates) and answers the first bad key; it also tests the pickup
// folder on disk, creating it when missing. UpdateUrlValidator checks the
// update source's address and mode and raises vrk::RestException (code
// 400) for a bad document, which leaves the settings write with it.
//
//   configDb.registerValidator("/admin/config/update", new vrk::rest::UpdateValidator);
//   configDb.registerValidator("/admin/config/updateurl", new vrk::rest::UpdateUrlValidator);
//
// Thread safety: stateless; validate may run on any thread, concurrently.
// Both log what they find (category "common.update", DEBUG).

#include "common/rest/config/configdb.h"

namespace vrk::rest {

class UpdateValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &document) const override;

    // True when the folder may serve as the pickup folder: empty (no pickup),
    // or absolute and either created now or an existing folder in which a
    // file can be created. A file already there is never opened or removed.
    static bool checkPickupFolder(const QString &path);
};

class UpdateUrlValidator : public ConfigDb::Validator
{
public:
    // Empty when valid; throws vrk::RestException otherwise.
    QString validate(const QVariantMap &document) const override;
};

} // namespace vrk::rest
