#pragma once
// Validators of the small settings documents made of numbers and flags:
// clean-up ranges, maximum ages, queue size, e-mail port, sandbox and cloud
// sending, diagnostics, password policy, webhook retries and the time limit
// of a synchronous file scan. Each answers the first bad key (or, for a
// fault of the whole document, "error", "invalid" or "INVALID_PARAMETERS")
// and an empty text for a valid document.
//
//   configDb.registerValidator("/admin/config/webhook", new vrk::rest::WebhookValidator);
//   const QString bad = vrk::rest::WebhookValidator().validate(document); // "" when valid
//
// Thread safety: stateless; validate may run on any thread, concurrently.

#include "common/rest/config/configdb.h"

namespace vrk::rest {

// "cleanuprange" is integer-valued, of any sign.
class ScanHistoryValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &document) const override;
};

// "cleanuprange" is integer-valued, of any sign.
class QuarantineCleanupValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &document) const override;
};

// "cleanuprange" is integer-valued, not negative and not a bool.
class StatSettingValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &document) const override;
};

// "max_queue_per_agent" is a number.
class ScanValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &document) const override;
};

// "maxage" is a number.
class SanitizeValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &document) const override;
};

// "maxage" is a number.
class DLPValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &document) const override;
};

// "port" is a number; the other keys are not looked at.
class EmailServerValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &document) const override;
};

// Exactly three keys ("invalid" otherwise): the quarantine switch and the
// two frequencies.
class SandboxValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &document) const override;
};

// As SandboxValidator, with the cloud's keys.
class CloudValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &document) const override;
};

// "reporting" converts to bool; "INVALID_PARAMETERS" otherwise.
class DiagnosticsDataValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &document) const override;
};

// Each known key present converts to its type; none is required.
class PasswordValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &document) const override;
};

// Exactly "maxretrytime" (0-100), "delayduration" (50-60000) and
// "delayprogression" (0-60000), each a whole number; "error" when the
// number of keys differs.
class WebhookValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &document) const override;
};

// Exactly one key, "timeout", from 1 to 30; "error" when the number of keys
// differs.
class SyncFileScanValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &document) const override;
};

} // namespace vrk::rest
