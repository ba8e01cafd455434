/*
 * Lists the ignition file's required and permitted keys for the shared ConfigValidator, and adds
 * one check of its own: each required key must read as non-empty text.
 */
#include "common/rest/users/ignitionvalidator.h"

#include "common/base/exception.h"

namespace vrk::rest {

IgnitionConfigValidator::IgnitionConfigValidator(QSettings *settings)
    : ConfigValidator(settings)
{
    m_requiredKeys << QStringLiteral("eula") << QStringLiteral("user/name") << QStringLiteral("user/password")
                   << QStringLiteral("user/email");
    m_knownKeys << QStringLiteral("config/import") << QStringLiteral("security/session_cookie_samesite")
                << QStringLiteral("dbserver/type") << QStringLiteral("dbserver/host")
                << QStringLiteral("dbserver/port") << QStringLiteral("dbserver/dbname")
                << QStringLiteral("dbserver/user") << QStringLiteral("dbserver/password")
                << QStringLiteral("dbserver/private_password") << QStringLiteral("dbserver/current_host")
                << QStringLiteral("global/instance_name") << QStringLiteral("global/storage_path")
                << QStringLiteral("global/dbmode") << QStringLiteral("internal/skip_upgrade_scan_data");
}

void IgnitionConfigValidator::validate()
{
    // The base checks run first; after them a required key that is present but blank, such as
    // "user/name=" in the file, fails with "user/name is empty".
    ConfigValidator::validate();
    for (const QString &key : qAsConst(m_requiredKeys)) {
        if (m_source->value(key).toString().isEmpty())
            throw ConfigException(QStringLiteral("%1 is empty").arg(key));
    }
}

} // namespace vrk::rest
