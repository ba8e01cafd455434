#pragma once
// The audit trail: who changed what. Each record is written with the
// database command "audit.insertLog"; configuration changes are described as
// entries ["<item> <key>", old, new] with secrets shown as "***", and each
// change is mirrored into the log as "Configuration change".
//
//   vrk::audit::AuditLog audit;
//   audit.setup(&extensionManager);
//   const QVariantList changes =
//       audit.describeConfigChange("user", id, newValues, "user", "admin", oldValues, "update");
//   audit.writeConfigAudit("user", "update", "admin", changes);
//
// Thread safety: insertLog, writeConfigAudit and describeConfigChange may be
// called from any thread; the slots run on the audit trail's own thread.

#include "common/sql/dbprivate.h"
#include "common/sql/dbschemas.h"

#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

namespace vrk {
namespace audit {

// Keys whose values never reach the audit table or the log in clear: the
// whole names of vrk::sensitiveKeyNames().
extern const QStringList sensitiveKeys;

// vrk::isSensitiveKey, the rule the database-command base and the protocol
// dump follow too.
bool isSensitiveKey(const QString &key);
// Masks, in place, every sensitive key of a map (32 levels deep, also inside
// lists; anything deeper is masked whatever its key) and returns the value's
// text.
QString maskSensitiveKeys(QVariant &value);
// The same masking without the text, for values that go on into a record
// and would otherwise be written out twice.
QVariant maskedSensitiveKeys(const QVariant &value);
// Replaces the value by "***" when the key itself is sensitive, otherwise
// masks inside it; returns the value's text.
QString maskUserValue(const QString &key, QVariant &value);
// A value as text: maps and lists as compact JSON, others as their text form.
QString valueText(const QVariant &value);

class AuditLog : public QObject, public sql::DbPrivate
{
    Q_OBJECT

public:
    static constexpr int kSchemaVersion = sql::schemaVersion::auditlog;

    explicit AuditLog(QObject *parent = nullptr);
    ~AuditLog() override;

    void insertLog(const QString &category, const QString &subject, const QString &action, int value,
                   const QString &description, const QString &user);
    void writeConfigAudit(const QString &type, const QString &action, const QString &user,
                          const QVariantList &changes);

    // One configuration record of a change that writes several.
    struct ConfigRecord
    {
        QString type;
        QString action;
        QVariantList changes;
    };
    // The records, each as writeConfigAudit would write it, in one database
    // command: they land together, in order, or none does.
    void writeConfigAudits(const QString &user, const QList<ConfigRecord> &records);
    // One entry for each key of newValues whose JSON value differs from the
    // one in oldValues (1 and true differ; 7 and 7.0 do not).
    QVariantList describeConfigChange(const QString &type, quint64 id, const QVariantMap &newValues,
                                      const QString &item, const QString &user, const QVariantMap &oldValues,
                                      const QString &action);

    const QTimer &reminderTimer() const { return m_reminder; }

signals:
    void modifyCleanupRange_signal(qlonglong range);

public slots:
    void setupCleanupRange_slot(qlonglong range);
    void remindCleanup_slot();

private:
    QTimer m_reminder;
};

} // namespace audit
} // namespace vrk
