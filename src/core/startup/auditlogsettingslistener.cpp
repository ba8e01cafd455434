#include "core/startup/auditlogsettingslistener.h"

#include "common/audit/auditlog.h"
#include "common/rest/config/variantchecks.h"

namespace vrk::core {

namespace {

const QString kAuditLogPath = QStringLiteral("/admin/config/auditlog");

} // namespace

AuditLogSettingsListener::AuditLogSettingsListener(audit::AuditLog *auditLog) : m_auditLog(auditLog) {}

void AuditLogSettingsListener::configurationChanged(const QString &path, const QVariantMap &document)
{
    if (path != kAuditLogPath)
        return;
    // The validator's own reading, so a document it let through is never
    // taken for another range here.
    int hours = 0;
    if (!rest::toInt32(document.value(QStringLiteral("cleanuprange")), &hours))
        return;
    emit m_auditLog->modifyCleanupRange_signal(hours);
}

QStringList AuditLogSettingsListener::watchedPaths()
{
    return {kAuditLogPath};
}

} // namespace vrk::core
