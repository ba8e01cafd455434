/*
 * Item and page reads and writes of SchemaConfig. Slot reads answer from the owner's current
 * configuration (m_current) and public reads from the committed one, and a missing type, item or
 * page leaves the output untouched. Each write goes through answer(): it copies the current
 * configuration, changes the copy, runs checkAndPublish, commits the copy and writes an audit
 * record. answer() turns thrown exceptions into an error text, refuses work once the stop flag is
 * set, and retries a failed body after the conflict-reload hook succeeds. Only a body that returns
 * true has committed anything.
 */
#include "common/schemaconfig/schemaconfig.h"
#include "common/schemaconfig/schemaconfig_p.h"

#include "common/audit/auditlog.h"
#include "common/base/exception.h"
#include "common/base/jsonvalue.h"
#include "common/log/logger.h"

#include <QStringList>

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

namespace vrk::schemaconfig {

using namespace detail;

namespace {

// Key added to each listed item, holding the type's stored preference hash for its id, or an empty
// variant when no hash is stored.
const QString kPrefHashes = QStringLiteral("pref_hashes");

// Keys the store sets itself: modifyItem refuses them in a request, and audit rows drop them.
const QStringList &reservedKeys()
{
    static const QStringList keys{kId, kActive, kMutable, kLastModified};
    return keys;
}

// Index of the first active item with the id in the type's list; -1 when
// there is none.
int findItem(const SchemaConfig::ItemType &type, quint64 id)
{
    // A linear scan; an inactive entry with the same id is passed over, so a deleted item is never
    // found.
    for (int i = 0; i < type.items.size(); ++i) {
        const QVariantMap &item = type.items.at(i);
        if (isActive(item) && itemId(item) == id)
            return i;
    }
    return -1;
}

const SchemaConfig::ItemType *findType(const SchemaConfig::Configuration &configuration, const QString &type)
{
    const auto found = configuration.itemTypes.constFind(type);
    return found == configuration.itemTypes.constEnd() ? nullptr : &found.value();
}

// The reads answer from a configuration no one changes while they run: the
// owner's current one on the owner thread, a committed one elsewhere.
void listItemsOf(const SchemaConfig::Configuration &configuration, const QString &type, bool *ok,
                 QVariantList *result)
{
    // An unknown type sets ok to false and leaves result as it was.
    const SchemaConfig::ItemType *itemType = findType(configuration, type);
    if (ok)
        *ok = itemType != nullptr;
    if (!itemType)
        return;

    QVariantList items;
    // Ordered types follow the order list, skipping ids with no active item: order [3,1,7] with 7
    // deleted gives item 3, then item 1, and one log line for 7. Unordered types keep storage
    // order and drop inactive items.
    if (itemType->ordered) {
        items.reserve(itemType->order.size());
        for (const quint64 id : itemType->order) {
            const int index = findItem(*itemType, id);
            if (index < 0) {
                VRK_LOG(Log::LevelInfo, 1746, "common.base", "Invalid ID in item order", logField("type", type),
                        logField("id", id));
                continue;
            }
            items.append(itemType->items.at(index));
        }
    } else {
        for (const QVariantMap &item : itemType->items) {
            if (isActive(item))
                items.append(item);
        }
    }
    // Entries without an id get no pref_hashes key.
    for (QVariant &entry : items) {
        QVariantMap item = entry.toMap();
        if (!item.contains(kId))
            continue;
        item.insert(kPrefHashes, itemType->prefHashes.value(itemId(item)));
        entry = std::move(item);
    }
    if (result)
        *result = std::move(items);
}

// Leaves result untouched when the type or item is missing; getItem relies on that empty map to
// skip preprocessing.
void itemOf(const SchemaConfig::Configuration &configuration, const QString &type, quint64 id, QVariantMap *result)
{
    const SchemaConfig::ItemType *itemType = findType(configuration, type);
    if (!itemType || !result)
        return;
    const int index = findItem(*itemType, id);
    if (index >= 0)
        *result = itemType->items.at(index);
}

void pageOf(const SchemaConfig::Configuration &configuration, const QString &id, QVariantMap *result)
{
    const auto page = configuration.pages.constFind(id);
    if (page != configuration.pages.constEnd() && result)
        *result = page->values;
}

// Index of the item a delete or modify may change in the copy; -1 with the
// answer when there is no such active item or it is immutable.
int changeableItem(const SchemaConfig::Configuration &copy, const QString &type, quint64 id, QString &error)
{
    // An unknown type and a missing or deleted item both give kNotFound. An item with no kMutable
    // value reads as false and so counts as immutable.
    const SchemaConfig::ItemType *itemType = findType(copy, type);
    const int index = itemType ? findItem(*itemType, id) : -1;
    if (index < 0) {
        error = kNotFound;
        return -1;
    }
    if (!itemType->items.at(index).value(kMutable).toBool()) {
        error = kImmutable;
        return -1;
    }
    return index;
}

// PostgreSQL keeps no U+0000 in jsonb and no reader of a stored document
// expects one: such a text is refused, naming the field it sits under.
bool refuseNulText(const QVariantMap &values, QString &error)
{
    QString field;
    if (!holdsNulText(values, &field))
        return false;
    error = QStringLiteral("Failed to validate field: %1").arg(field);
    return true;
}

// The rule check and publishing of a changed copy; the copy then holds the
// items as stored.
bool checkAndPublish(SchemaConfig &store, SchemaConfig::Configuration &copy, QString &error)
{
    // Nothing is committed here; callers commit the copy only after this returns true. A publish
    // failure gives kUnknown when the save-unknown hook says the outcome cannot be known, and
    // kDatabase otherwise.
    if (!store.checkRules(copy, error))
        return false;
    if (!store.publishConfiguration(copy)) {
        error = store.lastPublishUnknown() ? kUnknown : kDatabase;
        return false;
    }
    return true;
}

// Turns an Exception or std::exception thrown by the body into false plus its message; other
// exception types pass through.
template <class Body>
bool guarded(Body &&body, QString &error)
{
    try {
        return body(error);
    } catch (const Exception &e) {
        error = e.message();
    } catch (const std::exception &e) {
        error = QString::fromLocal8Bit(e.what());
    }
    return false;
}

} // namespace

// Runs a write body, retrying it after a reload. The body must rebuild its work from m_current on
// each run, because a retry follows a reload.
void SchemaConfig::answer(bool *result, QString *errorMessage, const std::function<bool(QString &error)> &body)
{
    // A check that fails without naming a field leaves the caller's text.
    const QString given = errorMessage ? *errorMessage : QString();
    QString error = given;
    // Checked before every try: a try after a lost save is a new write.
    const auto attempt = [&] {
        if (changesStopped()) {
            error = kStopped;
            return false;
        }
        return guarded(body, error);
    };
    bool done = attempt();
    // Any failure triggers a retry, not only a lost save, up to kAttemptsAfterConflict times. The
    // reload is evaluated last in the condition, so a stop or an exhausted count prevents it.
    for (int tries = 0; !done && tries < kAttemptsAfterConflict && error != kStopped && reloadAfterConflict();
         ++tries) {
        error = given;
        done = attempt();
        // On a retry, a vanished item is reported as a conflict rather than as not found.
        if (!done && error == kNotFound)
            error = kConflict;
    }
    if (result)
        *result = done;
    if (errorMessage)
        *errorMessage = std::move(error);
}

bool SchemaConfig::reloadAfterConflict()
{
    // m_reloading blocks reentry: if the reload hook leads back here, no nested reload or retry
    // happens. With no hook set, nothing is retried.
    if (m_reloading || !m_conflictReload)
        return false;
    m_reloading = true;
    const bool reloaded = m_conflictReload();
    m_reloading = false;
    return reloaded;
}

void SchemaConfig::setConflictReload(std::function<bool()> reload)
{
    m_conflictReload = std::move(reload);
}

void SchemaConfig::setSaveUnknown(std::function<bool()> unknown)
{
    m_saveUnknown = std::move(unknown);
}

void SchemaConfig::setChangeStop(const std::atomic<bool> *stop)
{
    m_changeStop = stop;
}

bool SchemaConfig::lastPublishUnknown() const
{
    // False when no hook is set.
    return m_saveUnknown && m_saveUnknown();
}

bool SchemaConfig::changesStopped() const
{
    // The flag is read through the stored pointer on every check; a null pointer means changes are
    // never stopped.
    return m_changeStop && m_changeStop->load();
}

void SchemaConfig::createItem_slot(QString type, QVariantMap request, QString user, quint64 *id, bool *result,
                                   QString *errorMessage)
{
    answer(result, errorMessage, [&](QString &error) {
        // A copy: the body may run again after a lost save.
        QVariantMap item = request;
        Configuration copy = *m_current;
        const auto found = copy.itemTypes.find(type);
        // An unknown type fails without setting error, so the caller's own text comes back.
        if (found == copy.itemTypes.end())
            return false;
        if (refuseNulText(item, error))
            return false;
        if (!validateItem(type, item, error, nullptr, copy))
            return false;

        ItemType &itemType = found.value();
        // The highest id among all items, inactive ones included. With ids 1, 2 and 5, where 5 is
        // deleted, the new id is 6.
        quint64 newId = 0;
        for (const QVariantMap &existing : std::as_const(itemType.items))
            newId = std::max(newId, itemId(existing));
        // Never an id given before, deleted items' included: a reference
        // to a deleted item must not come to name a new one.
        if (newId >= kLargestItemId) {
            error = QStringLiteral("No item id left for type %1: the largest, %2, is taken")
                        .arg(type, QString::number(kLargestItemId));
            return false;
        }
        // Safe from overflow, since the limit was checked before the increment.
        ++newId;
        item.insert(kActive, true);
        item.insert(kMutable, true);
        item.insert(kId, QVariant::fromValue(newId));
        prepareItem(item);
        // Handed back even when the change fails below.
        if (id)
            *id = newId;

        itemType.items.append(item);
        if (itemType.ordered)
            itemType.order.append(newId);
        if (!checkAndPublish(*this, copy, error))
            return false;

        ItemType &stored = copy.itemTypes[type];
        // Read back from the copy after publishing, so the hash and the audit see the stored form;
        // the new item is the last one because it was appended last.
        const QVariantMap storedItem = stored.items.constLast();
        stored.prefHashes.insert(newId, prefHash(storedItem));
        commit(std::move(copy));
        auditItemChange(type, newId, storedItem, storedItem.value(kName).toString(), user, QVariantMap(),
                        QStringLiteral("create"));
        return true;
    });
}

void SchemaConfig::listItems_slot(QString type, bool *ok, QVariantList *result)
{
    // Reads m_current directly.
    listItemsOf(*m_current, type, ok, result);
}

void SchemaConfig::getItem_slot(QString type, qulonglong id, QVariantMap *result)
{
    itemOf(*m_current, type, id, result);
}

QVariantList SchemaConfig::listItems(const QString &type, bool *ok)
{
    // Cleared first, so ok stays false when no configuration has been committed yet.
    if (ok)
        *ok = false;
    QVariantList items;
    if (const std::shared_ptr<const Configuration> configuration = committed())
        listItemsOf(*configuration, type, ok, &items);
    // Preprocessing runs on each returned item, after pref_hashes is added.
    for (QVariant &item : items)
        item = preprocessItem(type, item.toMap());
    return items;
}

QVariantMap SchemaConfig::getItem(const QString &type, qulonglong id)
{
    QVariantMap item;
    if (const std::shared_ptr<const Configuration> configuration = committed())
        itemOf(*configuration, type, id, &item);
    // An empty map means not found and is returned without preprocessing.
    return item.isEmpty() ? item : preprocessItem(type, item);
}

void SchemaConfig::deleteItem_slot(QString type, qulonglong id, QString user, bool *result, QString *errorMessage)
{
    answer(result, errorMessage, [&](QString &error) {
        Configuration copy = *m_current;
        const int index = changeableItem(copy, type, id, error);
        if (index < 0)
            return false;
        ItemType &itemType = copy.itemTypes[type];
        QVariantMap item = itemType.items.at(index);
        // A soft delete: the item stays stored but inactive, so its id stays taken for createItem.
        item.insert(kActive, false);
        // As it is: a name that is no text is recorded as such.
        const QVariant name = item.value(kName);
        itemType.items[index] = std::move(item);
        // removeAll drops every copy of the id from the order.
        if (itemType.ordered)
            itemType.order.removeAll(id);
        if (!checkAndPublish(*this, copy, error))
            return false;

        commit(std::move(copy));
        if (m_auditLog) {
            // The row is the item's name, then two empty texts, passed through key masking.
            m_auditLog->writeConfigAudit(
                type, QStringLiteral("delete"), user,
                audit::maskedSensitiveKeys(QVariantList{QVariant(QVariantList{name, QString(), QString()})}).toList());
        }
        return true;
    });
}

void SchemaConfig::modifyItem_slot(QString type, qulonglong id, QVariantMap request, QString user,
                                   bool *result, QString *errorMessage)
{
    answer(result, errorMessage, [&](QString &error) {
        QVariantMap modification = request;
        Configuration copy = *m_current;
        const int index = changeableItem(copy, type, id, error);
        if (index < 0)
            return false;
        ItemType &itemType = copy.itemTypes[type];
        const QVariantMap old = itemType.items.at(index);
        QStringList reserved;
        // Checked in reservedKeys order, then sorted so the message lists the keys alphabetically.
        for (const QString &key : reservedKeys()) {
            if (modification.contains(key))
                reserved.append(key);
        }
        if (!reserved.isEmpty()) {
            reserved.sort(Qt::CaseSensitive);
            error = QStringLiteral("Invalid key(s) sent: %1").arg(reserved.join(QStringLiteral(", ")));
            return false;
        }
        if (refuseNulText(modification, error))
            return false;
        restoreItemSecrets(modification, old);

        // Request keys overwrite, and absent keys keep their old values, so a key can't be
        // removed. Old {name:"a", port:1} with request {port:2} gives {name:"a", port:2}.
        QVariantMap merged = old;
        for (auto it = modification.constBegin(); it != modification.constEnd(); ++it)
            merged.insert(it.key(), it.value());
        // As JSON values: variants compare "1" equal to 1.
        if (jsonEqual(merged, old)) {
            error = kSame;
            return false;
        }
        if (!validateItem(type, merged, error, nullptr, copy))
            return false;
        prepareItem(merged);
        // The index from changeableItem is still valid, because the copy's list has not been
        // resized since.
        itemType.items[index] = std::move(merged);
        if (!checkAndPublish(*this, copy, error))
            return false;

        ItemType &stored = copy.itemTypes[type];
        // The hash is taken from the item as stored after publishing, at the same index.
        stored.prefHashes.insert(id, prefHash(stored.items.at(index)));
        commit(std::move(copy));
        // Only the request's keys are audited against the old item, not the full merged map.
        auditItemChange(type, id, modification, old.value(kName).toString(), user, old, QStringLiteral("edit"));
        return true;
    });
}

void SchemaConfig::reorderItem_slot(QString type, qulonglong what, int delta, QString user, bool *result,
                                    QString *errorMessage)
{
    Q_UNUSED(user)
    answer(result, errorMessage, [&](QString &error) {
        // Existence is checked against m_current before the copy is made; a missing or deleted
        // item gives kNotFound.
        const ItemType *current = findType(*m_current, type);
        if (!current || findItem(*current, what) < 0) {
            error = kNotFound;
            return false;
        }
        Configuration copy = *m_current;
        ItemType &itemType = copy.itemTypes[type];
        if (!itemType.ordered) {
            error = kInvalid;
            return false;
        }
        QList<quint64> &order = itemType.order;
        // Position is -1 when the active item is missing from the order; it is then inserted at
        // clamp(delta - 1).
        const int position = order.indexOf(what);
        if (position >= 0)
            order.removeAt(position);
        // In 64 bits: a delta near the int limits must not wrap around.
        const qint64 target = std::clamp(qint64(position) + qint64(delta), qint64(0), qint64(order.size()));
        order.insert(int(target), what);
        if (!checkAndPublish(*this, copy, error))
            return false;
        commit(std::move(copy));
        return true;
    });
}

void SchemaConfig::getPage_slot(QString id, QVariantMap *result)
{
    // Reads m_current directly.
    pageOf(*m_current, id, result);
}

void SchemaConfig::getPage(const QString &id, QVariantMap *result)
{
    // Leaves result untouched when nothing is committed or the page is unknown.
    if (const std::shared_ptr<const Configuration> configuration = committed())
        pageOf(*configuration, id, result);
}

void SchemaConfig::modifyPage_slot(QString id, QVariantMap request, QString user, bool *result,
                                   QString *errorMessage)
{
    // Declared outside the body so the audit after answer() sees the values of the attempt that
    // succeeded.
    QVariantMap old;
    QVariantMap values;
    bool done = false;
    answer(result, errorMessage, [&](QString &error) {
        // Reset on each run, since the body may run again after a reload.
        values = request;
        old.clear();
        Configuration copy = *m_current;
        const auto page = copy.pages.find(id);
        if (page != copy.pages.end())
            old = page->values;
        // A page with no values counts as not found.
        if (old.isEmpty()) {
            error = kNotFound;
            return false;
        }
        if (refuseNulText(values, error))
            return false;
        restoreValueSecrets(values, old);
        if (jsonEqual(values, old)) {
            error = kSame;
            return false;
        }
        if (!validateValues(id, values, error, copy))
            return false;
        // The request replaces the page's whole value map; unlike items, nothing is merged.
        page->values = values;
        if (!checkAndPublish(*this, copy, error))
            return false;
        commit(std::move(copy));
        done = true;
        return true;
    });
    // Auditing runs once, after the successful run, and never for a failed change.
    if (!done)
        return;

    QVariantList changes;
    // Only keys of the old page are compared. A key the new values lack compares as an empty
    // variant, and a key that only the new values have is not recorded.
    for (auto it = old.constBegin(); it != old.constEnd(); ++it) {
        QVariant newValue = values.value(it.key());
        if (jsonEqual(newValue, it.value()))
            continue;
        QVariant oldValue = it.value();
        // Log lines carry masked texts, while the audit row gets the variants themselves.
        const QString oldText = audit::maskUserValue(it.key(), oldValue);
        const QString newText = audit::maskUserValue(it.key(), newValue);
        VRK_LOG(Log::LevelInfo, 2801, "audit.config", "Value changed", logField("id", id),
                logField("parameter", it.key()), logField("old", oldText), logField("new", newText),
                logField("user", user));
        changes.append(QVariant(QVariantList{it.key(), oldValue, newValue}));
    }
    if (m_auditLog)
        m_auditLog->writeConfigAudit(id, QStringLiteral("update"), user, changes);
}

void SchemaConfig::auditItemChange(const QString &type, quint64 id, QVariantMap newValues, const QString &itemName,
                                   const QString &user, const QVariantMap &oldValues, const QString &action)
{
    // kActive is dropped too, because keepActive is false.
    const QVariantList changes =
        itemAuditRows(type, id, std::move(newValues), itemName, user, oldValues, action, false);
    if (m_auditLog)
        m_auditLog->writeConfigAudit(type, action, user, changes);
}

QVariantList SchemaConfig::itemAuditRows(const QString &type, quint64 id, QVariantMap newValues,
                                         const QString &itemName, const QString &user, const QVariantMap &oldValues,
                                         const QString &action, bool keepActive)
{
    // newValues is a copy, so stripping reserved keys leaves the caller's map unchanged.
    // keepActive keeps only kActive.
    for (const QString &key : reservedKeys()) {
        if (!(keepActive && key == kActive))
            newValues.remove(key);
    }
    // Without an audit log, the result is empty.
    if (!m_auditLog)
        return QVariantList();
    return m_auditLog->describeConfigChange(type, id, newValues, itemName, user, oldValues, action);
}

} // namespace vrk::schemaconfig
