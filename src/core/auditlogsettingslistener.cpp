/*
 * Receives configuration changes for the audit log, but watches no path and ignores every change
 * it is given.
 */
#include "core/auditlogsettingslistener.h"

#include "common/audit/auditlog.h"

namespace vrk::core {

AuditLogSettingsListener::AuditLogSettingsListener(audit::AuditLog *auditLog) : m_auditLog(auditLog) {}

void AuditLogSettingsListener::configurationChanged(const QString &path, const QVariantMap &document)
{
    Q_UNUSED(path);
    Q_UNUSED(document);
}

QStringList AuditLogSettingsListener::watchedPaths()
{
    return {};
}

} // namespace vrk::core
