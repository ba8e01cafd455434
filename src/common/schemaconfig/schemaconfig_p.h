#pragma once
// Shared by the configuration store's own sources only: the keys of a
// stored document and its items, the short answers of a refused change, and
// item helpers.

#include "common/schemaconfig/schemaconfig.h"

#include <QString>
#include <QVariantMap>

namespace vrk::schemaconfig::detail {

// Document keys.
inline const QString kSchemaVersion = QStringLiteral("schema-version");
inline const QString kConfigSerial = QStringLiteral("config-serial");
inline const QString kConfig = QStringLiteral("config");
inline const QString kItems = QStringLiteral("items");
inline const QString kOrder = QStringLiteral("order");
inline const QString kValues = QStringLiteral("values");

// Item keys.
inline const QString kId = QStringLiteral("id");
inline const QString kActive = QStringLiteral("active");
inline const QString kMutable = QStringLiteral("mutable");
inline const QString kLastModified = QStringLiteral("last_modified");
inline const QString kName = QStringLiteral("name");
inline const QString kOptionValues = QStringLiteral("option_values");
inline const QString kAdvancedSettingHash = QStringLiteral("DS_ADVANCED_SETTING_HASH");

// Answers of a change that was not made.
inline const QString kNotFound = QStringLiteral("404");
inline const QString kImmutable = QStringLiteral("IMMUTABLE");
inline const QString kSame = QStringLiteral("SAME");
inline const QString kInvalid = QStringLiteral("INVALID");
inline const QString kDatabase = QStringLiteral("DB");
// The item named went away in a change another instance stored meanwhile.
inline const QString kConflict = QStringLiteral("CONFLICT");
// A stop had cut the changes off before this one began: nothing stored.
inline const QString kStopped = QStringLiteral("STOPPED");
// The save was cancelled and the database never said how it ended: the
// change may or may not be stored.
inline const QString kUnknown = QStringLiteral("UNKNOWN");
// How often a change is made again after its save lost to another writer.
// A reload takes longer than another core's next save, so under steady
// writes elsewhere a change keeps losing until those writes pause.
inline constexpr int kAttemptsAfterConflict = 50;

// A document's JSON kinds as read back: QVariantHash and QStringList count.
inline bool isMap(const QVariant &value)
{
    return value.userType() == QMetaType::QVariantMap || value.userType() == QMetaType::QVariantHash;
}

inline bool isList(const QVariant &value)
{
    return value.userType() == QMetaType::QVariantList || value.userType() == QMetaType::QStringList;
}

inline bool isActive(const QVariantMap &item)
{
    return item.value(kActive).toBool();
}

inline quint64 itemId(const QVariantMap &item)
{
    return item.value(kId).toULongLong();
}

// The id of an item of a document being checked, where an item without
// "id" is item 1. Every check of one document reads ids this way, or an
// item could pass as item 1 and be missed as item 1 by another check.
inline quint64 documentItemId(const QVariantMap &item)
{
    const auto id = item.constFind(kId);
    return id == item.constEnd() ? 1 : id->toULongLong();
}

// An id as a document may hold it: a whole, non-negative JSON number, or,
// with texts taken, the decimal digits of one. The range is the caller's.
bool readId(const QVariant &value, bool texts, quint64 *id);

inline bool inItemIdRange(quint64 id)
{
    return id >= 1 && id <= SchemaConfig::kLargestItemId;
}

// The id of a document's item as its source reads it (see
// SchemaConfig::DocumentSource); false when it has none from 1 to
// SchemaConfig::kLargestItemId.
bool readItemId(const QVariantMap &item, SchemaConfig::DocumentSource source, quint64 *id);

// What the item type keeps for an item in prefHashes.
inline QVariantMap prefHash(const QVariantMap &item)
{
    return {{kAdvancedSettingHash, SchemaConfig::advancedSettingHash(item)}};
}

// Puts back, for every "***" sent at or below a secret name, the value at the
// same place of current; one with nothing to put back is dropped. For an
// item, only its "option_values" (as the export masks them); for page
// values, the whole map.
void restoreItemSecrets(QVariantMap &modification, const QVariantMap &current);
void restoreValueSecrets(QVariantMap &values, const QVariantMap &current);

} // namespace vrk::schemaconfig::detail
