#pragma once
// Hands the audit trail its retention from "/admin/config/auditlog"
// ("cleanuprange", hours) whenever that document changes.
//
//   vrk::core::AuditLogSettingsListener retention(&auditLog);
//   configDb.addListener(&retention);
//
// Thread safety: the change reaches the audit trail through its queued
// signal, so any thread may deliver documents.

#include "common/rest/config/configdb.h"

namespace vrk::audit {
class AuditLog;
} // namespace vrk::audit

namespace vrk::core {

class AuditLogSettingsListener : public rest::ConfigDb::Listener
{
public:
    // Not owned; must outlive the listener.
    explicit AuditLogSettingsListener(audit::AuditLog *auditLog);

    void configurationChanged(const QString &path, const QVariantMap &document) override;
    QStringList watchedPaths() override;

private:
    audit::AuditLog *m_auditLog;
};

} // namespace vrk::core
