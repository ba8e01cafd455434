/*
 * Masks sensitive values in configuration trees and writes audit records through database
 * commands. masked walks maps, hashes and lists, replacing the value of every sensitive key with
 * "***" and every value nested past depth 32 likewise; maskSensitiveKeys and maskUserValue build
 * on it and return the masked value's text from valueText. describeConfigChange compares old and
 * new values key by key, masks both and builds the change entries that writeConfigAudit or
 * writeConfigAudits turn into compact JSON descriptions. The cleanup slots turn a range in hours
 * into milliseconds and keep the hourly reminder running only while a positive range is set.
 */
#include "common/audit/auditlog.h"

#include "common/base/jsonvalue.h"
#include "common/base/sensitivekeys.h"
#include "common/log/logger.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <limits>

namespace vrk {
namespace audit {

namespace {

const QString kMasked = QStringLiteral("***");
constexpr qint64 kHourMs = 3600000;
// Values nested deeper than this are masked whatever their keys.
constexpr int kMaskDepthLimit = 32;

// Declared ahead because masked and maskedMap call each other.
QVariant masked(const QVariant &value, int depth);

// A sensitive key's value is replaced whole, even when it is a map or list, so nothing beneath it
// is visited; any other value is walked one level deeper.
QVariantMap maskedMap(const QVariantMap &map, int depth)
{
    QVariantMap out;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        out.insert(it.key(), isSensitiveKey(it.key()) ? QVariant(kMasked) : masked(it.value(), depth + 1));
    return out;
}

// Depth counts from 0 at the top value, so a map's values are at 1; values up to depth 32 are
// walked, and one at depth 33 becomes "***" even when it is a plain number.
QVariant masked(const QVariant &value, int depth)
{
    // Configuration trees are shallow; the bound only guards against abuse,
    // and what lies beyond it is hidden rather than passed on unread.
    if (depth > kMaskDepthLimit)
        return kMasked;
    switch (value.userType()) {
    case QMetaType::QVariantMap:
        return maskedMap(value.toMap(), depth);
    // The hash is read through toMap, so the result is a QVariantMap, not a hash.
    case QMetaType::QVariantHash:
        return maskedMap(value.toMap(), depth);
    case QMetaType::QVariantList:
    // A string list comes back as a QVariantList of strings, so its type changes.
    case QMetaType::QStringList: {
        QVariantList out;
        for (const QVariant &item : value.toList())
            out.append(masked(item, depth + 1));
        return out;
    }
    // Scalars within the depth limit pass unchanged; only their key can hide them.
    default:
        return value;
    }
}

} // namespace

const QStringList sensitiveKeys = sensitiveKeyNames();

bool isSensitiveKey(const QString &key)
{
    return vrk::isSensitiveKey(key);
}

// Maps and hashes go through QJsonObject::fromVariantMap, lists through
// QJsonArray::fromVariantList; anything else uses QVariant::toString, which yields empty text for
// a type it cannot convert.
QString valueText(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash:
        return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(value.toMap())).toJson(QJsonDocument::Compact));
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        return QString::fromUtf8(QJsonDocument(QJsonArray::fromVariantList(value.toList())).toJson(QJsonDocument::Compact));
    default:
        return value.toString();
    }
}

// Assigns back to the caller's variant before formatting, so the caller keeps the masked tree.
QString maskSensitiveKeys(QVariant &value)
{
    value = masked(value, 0);
    return valueText(value);
}

QVariant maskedSensitiveKeys(const QVariant &value)
{
    return masked(value, 0);
}

QString maskUserValue(const QString &key, QVariant &value)
{
    // A sensitive key hides the whole value, whatever its shape; the call below then only formats
    // "***".
    if (isSensitiveKey(key))
        value = kMasked;
    return maskSensitiveKeys(value);
}

// The interval is one hour, but the reminder stays stopped until setupCleanupRange_slot gets a
// positive range. Emitting modifyCleanupRange_signal from another thread queues the slot onto this
// object's thread, by Qt's automatic connection.
AuditLog::AuditLog(QObject *parent)
    : QObject(parent), sql::DbPrivate(QStringLiteral("auditlog"), kSchemaVersion), m_reminder(this)
{
    m_reminder.setInterval(int(kHourMs));
    connect(this, &AuditLog::modifyCleanupRange_signal, this, &AuditLog::setupCleanupRange_slot);
    connect(&m_reminder, &QTimer::timeout, this, &AuditLog::remindCleanup_slot);
}

AuditLog::~AuditLog() = default;

void AuditLog::insertLog(const QString &category, const QString &subject, const QString &action, int value,
                         const QString &description, const QString &user)
{
    const QVariantList record{QVariant::fromValue(instanceId()), category, subject, action, description,
                              QDateTime::currentMSecsSinceEpoch(), value, user};
    QVariant result;
    QString error;
    // A failed command is only logged as a warning; insertLog returns nothing, so callers cannot
    // see it.
    if (!runCommand(QStringLiteral("audit.insertLog"), record, result, error))
        VRK_LOG(Log::LevelWarning, 828, "common.audit.db", "Can't write audit log item", logField("error", error));
}

void AuditLog::writeConfigAudit(const QString &type, const QString &action, const QString &user,
                                const QVariantList &changes)
{
    // An empty change list writes no record, only a debug line.
    if (changes.isEmpty()) {
        VRK_LOG(Log::LevelDebug, 1811, "audit.config", "Trying to write audit without modification",
                logField("type", type), logField("action", action), logField("user", user));
        return;
    }
    // The description is the whole change list as compact JSON, e.g. [["u1 name","a","b"]].
    const QString description = QString::fromUtf8(
        QJsonDocument(QJsonArray::fromVariantList(changes)).toJson(QJsonDocument::Compact));
    insertLog(QStringLiteral("config"), type, action, 0, description, user);
}

// Records without changes are skipped one by one with the same debug line; the rest become rows
// [type, action, description] sharing one instance id, the "config" category, one timestamp and
// the user.
void AuditLog::writeConfigAudits(const QString &user, const QList<ConfigRecord> &records)
{
    QVariantList rows;
    rows.reserve(records.size());
    for (const ConfigRecord &record : records) {
        if (record.changes.isEmpty()) {
            VRK_LOG(Log::LevelDebug, 1811, "audit.config", "Trying to write audit without modification",
                    logField("type", record.type), logField("action", record.action), logField("user", user));
            continue;
        }
        const QString description = QString::fromUtf8(
            QJsonDocument(QJsonArray::fromVariantList(record.changes)).toJson(QJsonDocument::Compact));
        rows.append(QVariant(QVariantList{record.type, record.action, description}));
    }
    // With every record empty, no command runs at all.
    if (rows.isEmpty())
        return;
    const QVariantList arguments{QVariant::fromValue(instanceId()), QStringLiteral("config"), rows,
                                 QDateTime::currentMSecsSinceEpoch(), user};
    QVariant result;
    QString error;
    if (!runCommand(QStringLiteral("audit.insertLogs"), arguments, result, error))
        VRK_LOG(Log::LevelWarning, 828, "common.audit.db", "Can't write audit log item", logField("error", error));
}

// Only keys of newValues are compared, so a key present only in oldValues yields no entry.
QVariantList AuditLog::describeConfigChange(const QString &type, quint64 id, const QVariantMap &newValues,
                                            const QString &item, const QString &user,
                                            const QVariantMap &oldValues, const QString &action)
{
    QVariantList changes;
    for (auto it = newValues.constBegin(); it != newValues.constEnd(); ++it) {
        // A key absent from oldValues gives an invalid QVariant as the old value.
        QVariant oldValue = oldValues.value(it.key());
        QVariant newValue = it.value();
        // As JSON values: QVariant's == takes 1 for true and "1" for 1.
        if (jsonEqual(oldValue, newValue))
            continue;
        // Every configuration type is masked: settings carry mail and proxy
        // passwords just as users and directories carry theirs.
        const QString oldText = maskUserValue(it.key(), oldValue);
        // maskUserValue masks oldValue and newValue in place, so the entry built below holds the
        // masked values, never the originals.
        const QString newText = maskUserValue(it.key(), newValue);
        VRK_LOG(Log::LevelInfo, 1810, "audit.config", "Configuration change", logField("type", type),
                logField("action", action), logField("id", id), logField("item", item),
                logField("parameter", it.key()), logField("old", oldText), logField("new", newText),
                logField("user", user));
        // For item "u1" and key "name" the label is "u1 name".
        changes.append(QVariant(QVariantList{QStringLiteral("%1 %2").arg(item, it.key()), oldValue, newValue}));
    }
    return changes;
}

// The range is in hours. Below 1, the reminder stops and setCleanupTime gets -1; otherwise 24
// gives 86400000. The check against max / 3600000 (2562047788015) keeps the product from
// overflowing.
void AuditLog::setupCleanupRange_slot(qlonglong range)
{
    qint64 rangeMs = -1;
    if (range < 1) {
        m_reminder.stop();
    } else {
        m_reminder.start(int(kHourMs));
        // A range past what milliseconds can hold keeps everything.
        rangeMs = range > std::numeric_limits<qint64>::max() / kHourMs ? std::numeric_limits<qint64>::max()
                                                                        : range * kHourMs;
    }
    setCleanupTime(rangeMs);
}

// Runs on each hourly timeout of the reminder.
void AuditLog::remindCleanup_slot()
{
    rescheduleCleanup();
}

} // namespace audit
} // namespace vrk
