/*
 * Moves whole configurations in and out, keeping secrets out of what leaves. An export writes the
 * current configuration with each text under a sensitive option key replaced by asterisks. An
 * import first puts back, from the current item of the same type and id, the secrets such a
 * placeholder stands for, and drops any placeholder with nothing behind it. It then checks the
 * document, keeps active built-ins, applies the rules and publishes. A save lost to another writer
 * makes it reload and try again a bounded number of times. After a commit, one batch of audit
 * records describes the whole import and each item created, modified or deleted.
 */
#include "common/schemaconfig/schemaconfig.h"
#include "common/schemaconfig/schemaconfig_p.h"

#include "common/audit/auditlog.h"
#include "common/base/exception.h"
#include "common/base/jsonvalue.h"
#include "common/log/logger.h"

#include <QHash>
#include <QSet>
#include <QVector>

#include <exception>
#include <memory>
#include <utility>

namespace vrk::schemaconfig {

using namespace detail;

namespace {

// The text an export writes for a secret. isPlaceholder accepts any non-empty run of asterisks,
// not only this one.
const QString kMasked = QStringLiteral("***");
// The record type of the whole-document audit rows; item rows carry the item type's name instead.
const QString kAuditType = QStringLiteral("config");
const char *const kCategory = "audit.config";

// --- secrets in option values -----------------------------------------------

// Option keys repeat in every item, and telling a secret's name is dear
// enough to remember the answer.
class SecretKeys
{
public:
    // Answers audit::isSensitiveKey for a key and remembers the answer. One instance serves one
    // pass over a document or item, so the cache lasts only that long.
    bool operator()(const QString &key)
    {
        const auto known = m_known.constFind(key);
        if (known != m_known.constEnd())
            return known.value();
        const bool secret = audit::isSensitiveKey(key);
        m_known.insert(key, secret);
        return secret;
    }

private:
    QHash<QString, bool> m_known;
};

// Every non-empty text at or below a secret key becomes "***". True when
// the value changed.
bool maskSecrets(QVariant &value, bool secret, SecretKeys &isSecret)
{
    if (value.userType() == QMetaType::QString) {
        if (!secret || value.toString().isEmpty())
            return false;
        value = kMasked;
        return true;
    }
    if (isMap(value)) {
        QVariantMap map = value.toMap();
        QVector<QPair<QString, QVariant>> changed;
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            QVariant child = it.value();
            // Short-circuit: once under a secret key, no further keys are looked up.
            if (maskSecrets(child, secret || isSecret(it.key()), isSecret))
                changed.append({it.key(), std::move(child)});
        }
        if (changed.isEmpty())
            return false;
        // Changes are applied after the loop, so the map is never modified while its own iterators
        // walk it.
        for (auto &entry : changed)
            map.insert(entry.first, std::move(entry.second));
        value = map;
        return true;
    }
    if (isList(value)) {
        QVariantList list = value.toList();
        bool changed = false;
        for (int i = 0; i < list.size(); ++i) {
            QVariant child = list.at(i);
            if (maskSecrets(child, secret, isSecret)) {
                list[i] = std::move(child);
                changed = true;
            }
        }
        if (changed)
            value = list;
        return changed;
    }
    return false;
}

// What an export wrote in place of a secret.
bool isPlaceholder(const QVariant &value)
{
    if (value.userType() != QMetaType::QString)
        return false;
    const QString text = value.toString();
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c != QLatin1Char('*'))
            return false;
    }
    return true;
}

// Searches at any depth whatever the keys. It lets the restore skip branches that hold nothing to
// put back.
bool holdsPlaceholder(const QVariant &value)
{
    if (isPlaceholder(value))
        return true;
    if (isMap(value)) {
        const QVariantMap map = value.toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            if (holdsPlaceholder(it.value()))
                return true;
        }
    } else if (isList(value)) {
        const QVariantList list = value.toList();
        for (const QVariant &child : list) {
            if (holdsPlaceholder(child))
                return true;
        }
    }
    return false;
}

// Kept: the value is left as it was. Changed: the value was rewritten in place. Dropped: the
// parent must remove it.
enum class Restored { Kept, Changed, Dropped };

// Puts back, for every placeholder at or below a secret key, the value at
// the same place of current (null: there is none); a placeholder with
// nothing to put back is dropped, so that it is never stored.
Restored restoreSecrets(QVariant &value, const QVariant *current, bool secret, SecretKeys &isSecret)
{
    // A placeholder not under a secret key is a real text of asterisks and stays.
    if (isPlaceholder(value)) {
        if (!secret)
            return Restored::Kept;
        if (!current)
            return Restored::Dropped;
        value = *current;
        return Restored::Changed;
    }
    if (isMap(value)) {
        QVariantMap map = value.toMap();
        // When current is not a map, every secret placeholder below has no counterpart and is
        // dropped.
        const QVariantMap currentMap = current && isMap(*current) ? current->toMap() : QVariantMap();
        QVector<QPair<QString, QVariant>> changed;
        QStringList dropped;
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            if (!holdsPlaceholder(it.value()))
                continue;
            const auto there = currentMap.constFind(it.key());
            QVariant child = it.value();
            // Example with "pw" secret: {"pw": "***", "name": "a"} against current {"pw": "s"}
            // gives {"pw": "s", "name": "a"}. Against a current without "pw", it gives {"name":
            // "a"}. The pointer into currentMap stays valid through the recursive call.
            switch (restoreSecrets(child, there == currentMap.constEnd() ? nullptr : &there.value(),
                                   secret || isSecret(it.key()), isSecret)) {
            case Restored::Kept:
                break;
            case Restored::Changed:
                changed.append({it.key(), std::move(child)});
                break;
            case Restored::Dropped:
                dropped.append(it.key());
                break;
            }
        }
        if (changed.isEmpty() && dropped.isEmpty())
            return Restored::Kept;
        for (auto &entry : changed)
            map.insert(entry.first, std::move(entry.second));
        for (const QString &key : std::as_const(dropped))
            map.remove(key);
        value = map;
        return Restored::Changed;
    }
    if (isList(value)) {
        const QVariantList list = value.toList();
        // Elements are paired with current by index, and dropped ones are removed so later ones
        // move up. Under a secret key, ["***", "***"] against current ["a"] gives ["a"].
        const QVariantList currentList = current && isList(*current) ? current->toList() : QVariantList();
        QVariantList kept;
        kept.reserve(list.size());
        bool changed = false;
        for (int i = 0; i < list.size(); ++i) {
            QVariant child = list.at(i);
            switch (restoreSecrets(child, i < currentList.size() ? &currentList.at(i) : nullptr, secret, isSecret)) {
            case Restored::Kept:
                break;
            case Restored::Changed:
                changed = true;
                break;
            case Restored::Dropped:
                changed = true;
                continue;
            }
            kept.append(std::move(child));
        }
        if (!changed)
            return Restored::Kept;
        value = kept;
        return Restored::Changed;
    }
    return Restored::Kept;
}

// The option values of every item of every item type in a document, each
// handed to change, which answers whether it changed them. Anything that is
// not shaped as a document is passed over: the check refuses it later.
template <class Change>
void forEachOptionValues(QVariantMap &document, const SchemaConfig::Configuration &configuration, Change &&change)
{
    const QVariant configValue = document.value(kConfig);
    if (!isMap(configValue))
        return;
    QVariantMap config = configValue.toMap();
    bool configChanged = false;
    // Walks the configuration's item types and looks up each one's config key. A document entry
    // matching no type is never handed to change.
    for (const SchemaConfig::ItemType &type : configuration.itemTypes) {
        const QVariant entryValue = config.value(type.configKey);
        if (!isMap(entryValue))
            continue;
        QVariantMap entry = entryValue.toMap();
        const QVariant itemsValue = entry.value(kItems);
        if (!isList(itemsValue))
            continue;
        QVariantList items = itemsValue.toList();
        bool itemsChanged = false;
        for (int i = 0; i < items.size(); ++i) {
            if (!isMap(items.at(i)))
                continue;
            QVariantMap item = items.at(i).toMap();
            QVariant options = item.value(kOptionValues);
            // change receives the item with its original option values and a copy of them. Only
            // when it returns true is the copy written back, and only the item, items list and
            // config on that path are rebuilt.
            if (!isMap(options) || !change(type, item, options))
                continue;
            item.insert(kOptionValues, options);
            items[i] = item;
            itemsChanged = true;
        }
        if (!itemsChanged)
            continue;
        entry.insert(kItems, items);
        config.insert(type.configKey, entry);
        configChanged = true;
    }
    if (configChanged)
        document.insert(kConfig, config);
}

// The document with every secret of its option values masked.
void maskDocumentSecrets(QVariantMap &document, const SchemaConfig::Configuration &configuration)
{
    SecretKeys isSecret;
    forEachOptionValues(document, configuration,
                        [&](const SchemaConfig::ItemType &, const QVariantMap &, QVariant &options) {
                            // Starts as not secret, so the option keys themselves decide what is
                            // masked.
                            return maskSecrets(options, false, isSecret);
                        });
}

// The document with the secrets an export masked taken from the current
// item of the same type and id.
QVariantMap withStoredSecrets(QVariantMap document, const SchemaConfig::Configuration &current)
{
    SecretKeys isSecret;
    // For each type name, an index from item id to place in the current items. It is built only
    // when that type first shows a placeholder.
    QHash<QString, QHash<quint64, int>> indexes;
    forEachOptionValues(document, current, [&](const SchemaConfig::ItemType &type, const QVariantMap &item,
                                               QVariant &options) {
        if (!holdsPlaceholder(options))
            return false;
        auto index = indexes.find(type.name);
        if (index == indexes.end()) {
            index = indexes.insert(type.name, {});
            // Backwards, so that the first item of an id is the one kept.
            for (int i = type.items.size() - 1; i >= 0; --i)
                index->insert(itemId(type.items.at(i)), i);
        }
        // An item whose id matches no current item has no counterpart, so its secret placeholders
        // are removed rather than stored. An export that masked item 7's secret gets it back from
        // current item 7; the same placeholder on a new item 8 is dropped.
        const auto found = index->constFind(documentItemId(item));
        QVariant currentOptions;
        if (found != index->constEnd())
            currentOptions = type.items.at(found.value()).value(kOptionValues);
        return restoreSecrets(options, currentOptions.isValid() ? &currentOptions : nullptr, false, isSecret)
               != Restored::Kept;
    });
    return document;
}

// --- records and log lines --------------------------------------------------

QVariantList maskedRows(const QVariantList &rows)
{
    return audit::maskedSensitiveKeys(rows).toList();
}

// Only for log lines: built when the line is written.
QString maskedText(const QVariantMap &document)
{
    QVariant masked(document);
    return audit::maskSensitiveKeys(masked);
}

// Writes nothing when there is no audit log. Otherwise it writes two rows, both masked: one with
// the stored document and the posted one as sent, before its secrets were restored, and one with
// the reason.
void recordFailure(audit::AuditLog *auditLog, const QString &user, const QVariantMap &oldDocument,
                   const QVariantMap &newConfiguration, const QString &reason)
{
    if (!auditLog)
        return;
    const QVariantList rows{QVariant(QVariantList{QStringLiteral("configuration"), oldDocument, newConfiguration}),
                            QVariant(QVariantList{QStringLiteral("error"), QString(), reason})};
    auditLog->writeConfigAudit(kAuditType, QStringLiteral("import failed"), user, maskedRows(rows));
}

// Names where a text holding U+0000 sits in a document (the configuration
// key and the item's or page's field); empty when there is none.
QString nulTextPlace(const QVariantMap &document)
{
    QString key;
    if (!holdsNulText(document, &key))
        return QString();
    if (key != kConfig || !isMap(document.value(kConfig)))
        return key;
    const QVariantMap config = document.value(kConfig).toMap();
    holdsNulText(config, &key);
    const QVariant entry = config.value(key);
    if (!isMap(entry))
        return key;
    const QVariantMap content = entry.toMap();
    QString field;
    if (isList(content.value(kItems))) {
        for (const QVariant &item : content.value(kItems).toList()) {
            if (holdsNulText(item, &field))
                return QStringLiteral("%1: %2").arg(key, field);
        }
    }
    if (holdsNulText(content.value(kValues), &field))
        return QStringLiteral("%1: %2").arg(key, field);
    return key;
}

// An import may not do what a delete refuses: a built-in (immutable) item
// that is active now stays active. A document that does not hold it at all
// (an export from before it existed, or one that leaves its type out) keeps
// it as it is; one that holds it inactive is refused.
void keepBuiltIns(const SchemaConfig::Configuration &old, SchemaConfig::Configuration &imported)
{
    for (const SchemaConfig::ItemType &oldType : old.itemTypes) {
        const auto newType = imported.itemTypes.find(oldType.name);
        if (newType == imported.itemTypes.end())
            continue;
        // An id held by several items counts as active when any of them is active.
        QHash<quint64, bool> held; // id -> active
        for (const QVariantMap &item : std::as_const(newType->items))
            held[documentItemId(item)] = held.value(documentItemId(item)) || isActive(item);
        for (const QVariantMap &item : oldType.items) {
            const quint64 id = itemId(item);
            // Only old items that are active and not mutable are kept.
            if (!isActive(item) || item.value(kMutable).toBool())
                continue;
            const auto found = held.constFind(id);
            if (found == held.constEnd()) {
                // A built-in left out is appended to the end of the items and of the order, with
                // the pref hash it had.
                newType->items.append(item);
                if (newType->ordered)
                    newType->order.append(id);
                newType->prefHashes.insert(id, oldType.prefHashes.value(id));
                continue;
            }
            if (found.value())
                continue;
            throw Exception(QStringLiteral("Invalid configuration: %1: built-in item %2 \"%3\" cannot be removed")
                                .arg(oldType.configKey)
                                .arg(id)
                                .arg(item.value(kName).toString()));
        }
    }
}

} // namespace

namespace detail {

// Puts back the secrets a client left masked in one item's option values, taking them from the
// stored item. When the stored item has no option values, secret placeholders are dropped. Nothing
// is done unless a placeholder is present.
void restoreItemSecrets(QVariantMap &modification, const QVariantMap &current)
{
    const auto options = modification.find(kOptionValues);
    if (options == modification.end() || !isMap(*options) || !holdsPlaceholder(*options))
        return;
    SecretKeys isSecret;
    const QVariant stored = current.value(kOptionValues);
    restoreSecrets(*options, stored.isValid() ? &stored : nullptr, false, isSecret);
}

// Like restoreItemSecrets but for a page's values as a whole, with their top-level keys deciding
// secrecy.
void restoreValueSecrets(QVariantMap &values, const QVariantMap &current)
{
    QVariant document(values);
    if (!holdsPlaceholder(document))
        return;
    SecretKeys isSecret;
    const QVariant stored(current);
    if (restoreSecrets(document, &stored, false, isSecret) != Restored::Kept)
        values = document.toMap();
}

} // namespace detail

QVariantMap SchemaConfig::maskedItem(QVariantMap item)
{
    // Looked at before a find() that would copy an item with nothing to
    // mask: a list hands every item through here.
    const auto held = std::as_const(item).constFind(kOptionValues);
    if (held == item.constEnd() || !isMap(*held))
        return item;
    SecretKeys isSecret;
    // The non-const find is reached only when there are option values to walk. Only option values
    // are masked; the item's other keys are untouched.
    maskSecrets(*item.find(kOptionValues), false, isSecret);
    return item;
}

QVariantMap SchemaConfig::maskedValues(QVariantMap values)
{
    QVariant document(values);
    SecretKeys isSecret;
    // When nothing was masked, the input map is returned as it came.
    return maskSecrets(document, false, isSecret) ? document.toMap() : values;
}

namespace {

QVariantMap exportedDocument(const SchemaConfig &store, const SchemaConfig::Configuration &configuration)
{
    // Export form first, then every secret in option values masked.
    QVariantMap document = store.configurationToMap(configuration, SchemaConfig::MapForm::Export);
    maskDocumentSecrets(document, configuration);
    return document;
}

} // namespace

void SchemaConfig::exportConfig_slot(QVariantMap *result)
{
    // Reads m_current directly, unlike exportConfig, which reads the committed snapshot.
    if (result)
        *result = exportedDocument(*this, *m_current);
}

void SchemaConfig::exportConfig(QVariantMap *result)
{
    if (!result)
        return;
    // The shared pointer keeps the snapshot alive while it is exported. Without a committed
    // configuration, result is left untouched.
    if (const std::shared_ptr<const Configuration> configuration = committed())
        *result = exportedDocument(*this, *configuration);
}

void SchemaConfig::importConfig_slot(QVariantMap newConfiguration, QString user, bool *result,
                                     QString *errorMessage)
{
    // result is set false first, so every early return reports failure unless a commit is reached.
    if (result)
        *result = false;
    // Failure is a flag: a refusal may come with an empty text.
    QString error;
    const auto answer = [&](const QString &text) {
        if (errorMessage)
            *errorMessage = text;
    };
    // Clears any earlier message before the first try.
    answer(error);

    // Made again on what is stored when the save lost to another writer.
    for (int attempt = 0;; ++attempt) {
        // Before every try: a try after a lost save is a new write.
        if (changesStopped()) {
            answer(kStopped);
            return;
        }
        // Each try copies m_current afresh. working receives the import, while old stays as the
        // comparison base and the source of secrets and built-ins.
        Configuration working = *m_current;
        const Configuration old = working;
        const QVariantMap oldDocument = configurationToMap(old, MapForm::Stored);

        bool valid = false;
        try {
            // The U+0000 check runs on the document as posted, before secrets are restored.
            const QString nulPlace = nulTextPlace(newConfiguration);
            if (!nulPlace.isEmpty())
                throw Exception(QStringLiteral("Invalid configuration: %1 holds U+0000").arg(nulPlace));
            validateConfiguration(withStoredSecrets(newConfiguration, old), working, DocumentSource::Posted);
            keepBuiltIns(old, working);
            // A checkRules refusal leaves its message in error; only a document that passed is
            // preprocessed for storage.
            valid = checkRules(working, error);
            if (valid)
                preprocessForStore(working);
        } catch (const Exception &e) {
            valid = false;
            error = e.message();
        } catch (const std::exception &e) {
            valid = false;
            // Exceptions other than Exception give their what() text, read in the local 8-bit
            // encoding.
            error = QString::fromLocal8Bit(e.what());
        }
        // Each refusal is audited, logged at info without the documents, and dumped with both
        // documents masked.
        if (!valid) {
            recordFailure(m_auditLog, user, oldDocument, newConfiguration, error);
            VRK_LOG(Log::LevelInfo, 1775, kCategory, "Failed to import config", logField("error", error),
                    logField("user", user));
            VRK_LOG(Log::LevelDump, 1776, kCategory, "Failed to import config", logField("old", maskedText(oldDocument)),
                    logField("new", maskedText(newConfiguration)), logField("user", user));
            answer(error);
            return;
        }

        // As JSON values: QVariant's == would take 1, true and "1" for one another.
        if (jsonEqual(configurationToMap(working, MapForm::Stored), oldDocument)) {
            VRK_LOG(Log::LevelDebug, 2649, kCategory, "No change in imported configuration");
            // An import that changes nothing answers kSame, with result still false.
            answer(kSame);
            return;
        }

        bool saved = false;
        try {
            // An exception from the save counts as not saved.
            saved = publishConfiguration(working);
        } catch (const std::exception &) {
            // Whatever stopped it, nothing was stored.
        }
        // A try may retry only while attempt is below kAttemptsAfterConflict and
        // reloadAfterConflict agrees, so there are at most kAttemptsAfterConflict + 1 tries in
        // all.
        if (!saved && attempt < kAttemptsAfterConflict && reloadAfterConflict())
            continue;
        if (!saved && lastPublishUnknown()) {
            // No failure record: the import may well be stored.
            VRK_LOG(Log::LevelWarning, 7375, kCategory,
                    "Whether the imported configuration was saved is unknown: its save was cancelled by the stop",
                    logField("user", user));
            answer(kUnknown);
            return;
        }
        if (!saved) {
            VRK_LOG(Log::LevelError, 1777, kCategory, "Unable to save new configuration");
            recordFailure(m_auditLog, user, oldDocument, newConfiguration, QStringLiteral("Unable to save configuration"));
            VRK_LOG(Log::LevelInfo, 1778, kCategory, "Failed to import config", logField("error", kDatabase),
                    logField("user", user));
            VRK_LOG(Log::LevelDebug, 1779, kCategory, "Failed to import config", logField("old", maskedText(oldDocument)),
                    logField("new", maskedText(newConfiguration)), logField("user", user));
            answer(kDatabase);
            return;
        }

        commit(std::move(working));
        // A release store: a thread that reads m_loadedSerial with acquire ordering also sees the
        // writes made before it.
        m_loadedSerial.store(m_current->configSerial, std::memory_order_release);
        // Committed: what follows only records it.
        if (result)
            *result = true;
        // Records are built from m_current after commit, so they describe what was stored.
        applyImportedConfiguration(old, *m_current, user);
        return;
    }
}

// Writes one batch of audit records. It holds a masked row pair of the whole old and new stored
// documents, then item records for each type of the old configuration. A modify record is written
// for an active old item whose new item of that id differs as JSON. A delete record is written for
// an active old item with no new item of that id. A create record is written for an active new
// item whose id the old type did not hold. The new configuration is preprocessed again on a copy
// to get its stored form.
void SchemaConfig::applyImportedConfiguration(const Configuration &oldConfiguration,
                                              const Configuration &newConfiguration, const QString &user)
{
    Configuration stored = newConfiguration;
    preprocessForStore(stored);
    const QVariantMap oldDocument = configurationToMap(oldConfiguration, MapForm::Stored);
    const QVariantMap newDocument = configurationToMap(stored, MapForm::Stored);
    // Every record of the import goes out in one command, before the caller
    // answers: one round trip, all of them or none.
    QList<audit::AuditLog::ConfigRecord> records;
    records.append({kAuditType, QStringLiteral("import"),
                    maskedRows({QVariant(QVariantList{QStringLiteral("configuration"), oldDocument, newDocument})})});
    VRK_LOG(Log::LevelInfo, 1773, kCategory, "Importing configuration successful", logField("user", user));
    VRK_LOG(Log::LevelDebug, 1774, kCategory, "Importing configuration", logField("old", maskedText(oldDocument)),
            logField("new", maskedText(newDocument)), logField("user", user));

    const QList<QVariantMap> noItems;
    for (const ItemType &oldType : oldConfiguration.itemTypes) {
        const auto found = stored.itemTypes.constFind(oldType.name);
        // A type missing from the new configuration has all its active old items recorded as
        // deleted.
        const QList<QVariantMap> &newItems = found == stored.itemTypes.constEnd() ? noItems : found->items;
        QHash<quint64, int> newIndex;
        newIndex.reserve(newItems.size());
        // Backwards, so that the first item of an id is the one kept.
        for (int i = newItems.size() - 1; i >= 0; --i)
            newIndex.insert(itemId(newItems.at(i)), i);

        QSet<quint64> oldIds;
        oldIds.reserve(oldType.items.size());
        for (const QVariantMap &oldItem : oldType.items) {
            const quint64 id = itemId(oldItem);
            oldIds.insert(id);
            if (!isActive(oldItem))
                continue;
            const auto match = newIndex.constFind(id);
            if (match != newIndex.constEnd()) {
                const QVariantMap &newItem = newItems.at(match.value());
                if (!jsonEqual(oldItem, newItem)) {
                    // Without "active" a deactivation would leave an empty record.
                    records.append({oldType.name, QStringLiteral("modify"),
                                    itemAuditRows(oldType.name, id, newItem, oldItem.value(kName).toString(), user,
                                                  oldItem, QStringLiteral("modify"), !isActive(newItem))});
                }
            } else {
                records.append({oldType.name, QStringLiteral("delete"),
                                maskedRows({QVariant(QVariantList{oldItem.value(kName), QString(), QString()})})});
            }
        }
        for (const QVariantMap &newItem : newItems) {
            const quint64 id = itemId(newItem);
            if (isActive(newItem) && !oldIds.contains(id)) {
                records.append({oldType.name, QStringLiteral("create"),
                                itemAuditRows(oldType.name, id, newItem, newItem.value(kName).toString(), user,
                                              QVariantMap(), QStringLiteral("create"), false)});
            }
        }
    }
    // The records are built whatever happens, but written only when an audit log is set.
    if (m_auditLog)
        m_auditLog->writeConfigAudits(user, records);
}

} // namespace vrk::schemaconfig
