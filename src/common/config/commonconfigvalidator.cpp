/*
 * Validates the settings keys every program shares. The constructor adds these keys to the known
 * list, so the base unknown-key check accepts them. validate() runs the base checks, then requires
 * the log file and the syslog setting each to come with its level.
 */
#include "common/config/commonconfigvalidator.h"

namespace vrk::config {

CommonConfigValidator::CommonConfigValidator(QSettings *source)
    : ConfigValidator(source)
{
    m_knownKeys << QStringLiteral("installed") << QStringLiteral("InstallationFolder")
                << QStringLiteral("logger/wineventlog_level") << QStringLiteral("logger/log_rotation")
                << QStringLiteral("logger/logfile") << QStringLiteral("logger/loglevel")
                << QStringLiteral("logger/syslog") << QStringLiteral("logger/syslog_level")
                << QStringLiteral("logger/override") << QStringLiteral("logger/cef")
                << QStringLiteral("logger/local_timezone") << QStringLiteral("logger/nginx_logfile")
                << QStringLiteral("internal/console_level") << QStringLiteral("internal/runtime_directory")
                << QStringLiteral("internal/data_directory") << QStringLiteral("internal/ignition_file_location")
                << QStringLiteral("internal/welcome_wizard_password") << QStringLiteral("global/use_proxy");
}

void CommonConfigValidator::validate()
{
    // Runs first, so a missing required key or an unknown key is reported before any pairing
    // failure.
    ConfigValidator::validate();
    const QStringList keys = m_source->allKeys();
    // For example, a logfile with no loglevel throws MissingKeyException, and the message names
    // both keys.
    checkAllOrNone(keys, {QStringLiteral("logger/logfile"), QStringLiteral("logger/loglevel")});
    checkAllOrNone(keys, {QStringLiteral("logger/syslog"), QStringLiteral("logger/syslog_level")});
}

} // namespace vrk::config
