/*
 * Turns a schema map into a configuration of item types, pages and script rules, and gives each
 * item type and page a validator from the caller's factory. It keeps two copies: m_current,
 * changed only on the owner thread, and m_committed, a shared read-only copy that readers take
 * under a mutex. Public mutators go through m_ownerCall to slots joined by blocking queued
 * connections, so the work runs on the owner thread while the caller waits. configurationToMap
 * turns a configuration into a document map, checkRules runs each rule's expression against it,
 * and publishConfiguration stamps, writes and emits the text. Reads go through readable(), which
 * refuses them once the owner thread is known to have stopped.
 */
#include "common/schemaconfig/schemaconfig.h"
#include "common/schemaconfig/schemaconfig_p.h"

#include "common/base/exception.h"
#include "common/base/jsonvalue.h"
#include "common/log/logger.h"
#include "common/schemaconfig/documentwriter.h"
#include "common/schemaconfig/ruleconfig.h"
#include "common/schemaconfig/schemaconfigupgrader.h"

#include <QDateTime>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QReadLocker>
#include <QSet>
#include <QWriteLocker>

#include <utility>

namespace vrk::schemaconfig {

using namespace detail;

namespace {

[[noreturn]] void refuseSchema(const QString &why)
{
    // Every schema failure surfaces as an Exception whose message starts with "Invalid schema: ",
    // whatever the cause.
    throw Exception(QStringLiteral("Invalid schema: %1").arg(why));
}

// The list under key as maps; a missing key is an empty list.
QList<QVariantMap> schemaEntries(const QVariantMap &schema, const QString &key)
{
    // An absent key yields no entries, but a present value that is not a list, or a list with any
    // entry that is not an object, rejects the whole schema.
    const QVariant value = schema.value(key);
    if (!value.isValid())
        return {};
    if (value.userType() != QMetaType::QVariantList)
        refuseSchema(QStringLiteral("\"%1\" is not a list").arg(key));
    QList<QVariantMap> entries;
    for (const QVariant &entry : value.toList()) {
        if (entry.userType() != QMetaType::QVariantMap)
            refuseSchema(QStringLiteral("an entry of \"%1\" is not an object").arg(key));
        entries.append(entry.toMap());
    }
    return entries;
}

QString schemaText(const QVariantMap &entry, const QString &key, const QString &list)
{
    const QVariant value = entry.value(key);
    // Only a non-empty string passes; a number or boolean that would convert to text is rejected
    // rather than converted.
    if (value.userType() != QMetaType::QString || value.toString().isEmpty())
        refuseSchema(QStringLiteral("an entry of \"%1\" has no text \"%2\"").arg(list, key));
    return value.toString();
}

// Each item type and page gets the validator built from its description.
std::shared_ptr<const SchemaConfig::FieldValidator> rootValidator(const QVariantMap &fields, const QString &configKey,
                                                                  const SchemaConfig::FieldValidatorFactory &make)
{
    const QVariant description = fields.value(configKey);
    if (description.userType() != QMetaType::QVariantMap)
        refuseSchema(QStringLiteral("no field description under \"config\" for %1").arg(configKey));
    std::shared_ptr<const SchemaConfig::FieldValidator> validator;
    try {
        // A null factory leaves the validator null, which the check below rejects the same way as
        // a factory that returns null.
        validator = make ? make(description.toMap()) : nullptr;
    } catch (const Exception &e) {
        // The factory sees one description only; the reader needs to know
        // which entry it was.
        refuseSchema(QStringLiteral("%1: %2").arg(configKey, e.message()));
    }
    if (!validator)
        refuseSchema(QStringLiteral("no validator for %1").arg(configKey));
    return validator;
}

SchemaConfig::Configuration configurationFromSchema(const QVariantMap &schema,
                                                    const SchemaConfig::FieldValidatorFactory &make)
{
    SchemaConfig::Configuration configuration;
    const QVariant version = schema.value(kSchemaVersion);
    // jsonKind decides here, so a version given as text is refused even if the text reads as a
    // number.
    if (jsonKind(version) != JsonKind::Number)
        refuseSchema(QStringLiteral("\"schema-version\" is not a number"));
    configuration.schemaVersion = version.toDouble();

    const QVariant config = schema.value(kConfig);
    // A missing "config" gives an empty field map; the schema then loads only if it declares no
    // item types or pages, because each of them needs a description there.
    if (config.isValid() && config.userType() != QMetaType::QVariantMap)
        refuseSchema(QStringLiteral("\"config\" is not an object"));
    const QVariantMap fields = config.toMap();

    QSet<QString> itemTypeKeys;
    for (const QVariantMap &entry : schemaEntries(schema, QStringLiteral("item_types"))) {
        SchemaConfig::ItemType type;
        type.name = schemaText(entry, QStringLiteral("name"), QStringLiteral("item_types"));
        type.configKey = schemaText(entry, QStringLiteral("config_key"), QStringLiteral("item_types"));
        const QVariant ordered = entry.value(QStringLiteral("ordered"));
        // A missing "ordered" becomes false through toBool; a present value that is not a boolean
        // is refused.
        if (ordered.isValid() && ordered.userType() != QMetaType::Bool)
            refuseSchema(QStringLiteral("\"ordered\" of item type %1 is not a boolean").arg(type.name));
        type.ordered = ordered.toBool();
        // Both the name and the config key must be new among item types; e.g. two types with
        // different names that share a config key are refused, and the message names the later
        // one.
        if (configuration.itemTypes.contains(type.name) || itemTypeKeys.contains(type.configKey))
            refuseSchema(QStringLiteral("item type %1 given twice").arg(type.name));
        type.field = rootValidator(fields, type.configKey, make);
        itemTypeKeys.insert(type.configKey);
        configuration.itemTypes.insert(type.name, std::move(type));
    }

    QSet<QString> pageKeys;
    for (const QVariantMap &entry : schemaEntries(schema, QStringLiteral("pages"))) {
        SchemaConfig::Page page;
        page.name = schemaText(entry, QStringLiteral("name"), QStringLiteral("pages"));
        page.configKey = schemaText(entry, QStringLiteral("config_key"), QStringLiteral("pages"));
        // Pages share the config-key space with item types, because both become keys of the same
        // "config" object in configurationToMap.
        if (configuration.pages.contains(page.name) || pageKeys.contains(page.configKey)
            || itemTypeKeys.contains(page.configKey))
            refuseSchema(QStringLiteral("page %1 given twice").arg(page.name));
        page.field = rootValidator(fields, page.configKey, make);
        pageKeys.insert(page.configKey);
        configuration.pages.insert(page.name, std::move(page));
    }

    for (const QVariantMap &entry : schemaEntries(schema, QStringLiteral("rules"))) {
        SchemaConfig::ConfigRule rule;
        // Name and message are optional and read with toString; only the expression must be
        // non-empty text.
        rule.name = entry.value(QStringLiteral("name")).toString();
        rule.message = entry.value(QStringLiteral("message")).toString();
        rule.expression = schemaText(entry, QStringLiteral("expression"), QStringLiteral("rules"));
        configuration.rules.append(std::move(rule));
    }
    return configuration;
}

// A result flag a call that never reaches its slot leaves failed.
bool *failedUntilAnswered(bool *flag)
{
    // The flag is set to false before the call, so a call that never reaches its slot leaves the
    // caller reading failure; a null flag passes through untouched.
    if (flag)
        *flag = false;
    return flag;
}

} // namespace

SchemaConfig::FieldValidator::~FieldValidator() = default;
SchemaConfig::PreProcessor::~PreProcessor() = default;
SchemaConfig::SchemaConfigGenerator::~SchemaConfigGenerator() = default;

SchemaConfig::SchemaConfig(QVariantMap defaultConfiguration, QVariantMap schema,
                           const FieldValidatorFactory &makeValidator, QObject *parent)
    : QObject(parent)
    , m_defaultConfiguration(std::move(defaultConfiguration))
    , m_schema(std::move(schema))
    , m_current(std::make_unique<Configuration>(configurationFromSchema(m_schema, makeValidator)))
    , m_committed(std::make_shared<const Configuration>(*m_current))
    // A child, so that it moves to the owner thread with the store.
    , m_scriptEngine(this)
    , m_ruleConfig(std::make_unique<detail::RuleConfig>(m_scriptEngine, this))
    , m_documentWriter(std::make_unique<DocumentWriter>())
{
    // Collects the default items that are not marked mutable and whose id readItemId can read in
    // stored form, indexing their names by type name and id; an item whose id cannot be read is
    // skipped.
    for (const ItemType &type : std::as_const(m_current->itemTypes)) {
        const QVariantList defaults =
            m_defaultConfiguration.value(kConfig).toMap().value(type.configKey).toMap().value(kItems).toList();
        for (const QVariant &element : defaults) {
            const QVariantMap item = element.toMap();
            quint64 id = 0;
            if (!item.value(kMutable).toBool() && readItemId(item, DocumentSource::Stored, &id))
                m_builtIns[type.name].insert(id, item.value(kName).toString());
        }
    }

    // Callers on other threads wait for the slot, which fills their result
    // pointers on the owner thread.
    const auto blocking = Qt::BlockingQueuedConnection;
    // With a blocking queued connection the emitting thread waits until the slot has run on the
    // owner thread, which lets the slot fill the caller's result pointers.
    connect(this, &SchemaConfig::createItem_signal, this, &SchemaConfig::createItem_slot, blocking);
    connect(this, &SchemaConfig::listItems_signal, this, &SchemaConfig::listItems_slot, blocking);
    connect(this, &SchemaConfig::getItem_signal, this, &SchemaConfig::getItem_slot, blocking);
    connect(this, &SchemaConfig::deleteItem_signal, this, &SchemaConfig::deleteItem_slot, blocking);
    connect(this, &SchemaConfig::modifyItem_signal, this, &SchemaConfig::modifyItem_slot, blocking);
    connect(this, &SchemaConfig::reorderItem_signal, this, &SchemaConfig::reorderItem_slot, blocking);
    connect(this, &SchemaConfig::getPage_signal, this, &SchemaConfig::getPage_slot, blocking);
    connect(this, &SchemaConfig::modifyPage_signal, this, &SchemaConfig::modifyPage_slot, blocking);
    connect(this, &SchemaConfig::exportConfig_signal, this, &SchemaConfig::exportConfig_slot, blocking);
    connect(this, &SchemaConfig::importConfig_signal, this, &SchemaConfig::importConfig_slot, blocking);
    connect(this, &SchemaConfig::upgradeConfiguration_signal, this, &SchemaConfig::upgradeConfiguration_slot,
            blocking);
    connect(this, &SchemaConfig::loadNewConfigurationVariant_signal, this,
            &SchemaConfig::loadNewConfigurationVariant_slot, blocking);
    connect(this, &SchemaConfig::getLoadedSerial_signal, this, &SchemaConfig::getLoadedSerial_slot, blocking);
    connect(this, &SchemaConfig::getDefaultConfiguration_signal, this, &SchemaConfig::getDefaultConfiguration_slot,
            blocking);
}

SchemaConfig::~SchemaConfig()
{
    // Before the members the watch's signals touch go.
    for (const QMetaObject::Connection &watch : m_ownerWatches)
        QObject::disconnect(watch);
}

void SchemaConfig::addPreProcessor(const QString &type, PreProcessor *preProcessor)
{
    // A null processor is ignored. A type may collect several processors, and preprocessItem runs
    // them in the order they were added.
    if (!preProcessor)
        return;
    QWriteLocker lock(&m_preProcessorLock);
    m_preProcessors[type].append(preProcessor);
}

void SchemaConfig::addStorePreProcessor(const QString &type, PreProcessor *preProcessor)
{
    if (!preProcessor)
        return;
    QWriteLocker lock(&m_storePreProcessorLock);
    m_storePreProcessors[type].append(preProcessor);
}

void SchemaConfig::addGenerator(const QString &name, SchemaConfigGenerator *generator)
{
    if (!generator)
        return;
    QWriteLocker lock(&m_generatorLock);
    // insert replaces any generator already registered under the same name.
    m_generators.insert(name, generator);
}

void SchemaConfig::setUpgrader(SchemaConfigUpgrader *upgrader)
{
    // This release store pairs with the acquire load in upgrade(), so a thread that sees the
    // pointer also sees the upgrader as it was when it was set.
    m_upgrader.store(upgrader, std::memory_order_release);
}

void SchemaConfig::setAuditLog(audit::AuditLog *auditLog)
{
    m_auditLog = auditLog;
}

QVariantMap SchemaConfig::configurationToMap(const Configuration &configuration, MapForm form) const
{
    QVariantMap config;
    for (const ItemType &type : configuration.itemTypes) {
        QList<QVariantMap> exported;
        // The export form keeps only active items, runs each through preprocessItem and forces
        // kActive to true; the stored form uses the items as they are.
        if (form == MapForm::Export) {
            exported.reserve(type.items.size());
            for (const QVariantMap &item : type.items) {
                if (!isActive(item))
                    continue;
                QVariantMap processed = preprocessItem(type.name, item);
                processed.insert(kActive, true);
                exported.append(std::move(processed));
            }
        }
        const QList<QVariantMap> &source = form == MapForm::Export ? exported : type.items;

        QVariantList items;
        QVariantMap entry;
        // For an ordered type the items follow type.order, not their place in the list; e.g. items
        // with ids 7 and 3 and order [3, 7] are written as 3, then 7.
        if (type.ordered) {
            // One index instead of a search per id; walking backwards leaves
            // the first active item of each id in it.
            QHash<quint64, int> firstActive;
            firstActive.reserve(source.size());
            // Walking from the end, each earlier index overwrites a later one, so with active
            // items of id 5 at indexes 0 and 1 the map ends up holding 0.
            for (int i = source.size() - 1; i >= 0; --i) {
                if (isActive(source.at(i)))
                    firstActive.insert(itemId(source.at(i)), i);
            }
            QVariantList order;
            order.reserve(type.order.size());
            items.reserve(type.order.size());
            for (const quint64 id : type.order) {
                order.append(QVariant::fromValue(id));
                const auto found = firstActive.constFind(id);
                if (found == firstActive.constEnd()) {
                    // An ordered id with no active item is logged and left out of items, but it
                    // stays in the written order list.
                    VRK_LOG(Log::LevelInfo, 4481, "common.base", "Invalid ID in item order", logField("id", id));
                    continue;
                }
                items.append(source.at(found.value()));
            }
            entry.insert(kOrder, order);
        } else {
            items.reserve(source.size());
            for (const QVariantMap &item : source)
                items.append(item);
        }
        entry.insert(kItems, items);
        config.insert(type.configKey, entry);
    }
    for (const Page &page : configuration.pages)
        config.insert(page.configKey, QVariantMap{{kValues, page.values}});

    QVariantMap document;
    // Schema version and serial go beside "config", so the document carries what
    // configurationFromSchema and loading read back.
    document.insert(kSchemaVersion, configuration.schemaVersion);
    document.insert(kConfigSerial, configuration.configSerial);
    document.insert(kConfig, config);
    return document;
}

QVariantMap SchemaConfig::preprocessItem(const QString &type, const QVariantMap &item) const
{
    QReadLocker lock(&m_preProcessorLock);
    QVariantMap processed = item;
    // Items without a last-modified stamp are exported with 0, not the current time; only the
    // store path stamps the time, through prepareItem.
    if (!processed.contains(kLastModified))
        processed.insert(kLastModified, 0);
    const auto processors = m_preProcessors.constFind(type);
    if (processors != m_preProcessors.constEnd()) {
        // Each processor receives the previous one's output, in the order they were registered.
        for (const PreProcessor *processor : processors.value())
            processed = processor->preprocess(processed);
    }
    return processed;
}

void SchemaConfig::preprocessForStore(Configuration &configuration)
{
    for (ItemType &type : configuration.itemTypes) {
        QList<QVariantMap> &items = type.items;
        for (int i = 0; i < items.size(); ++i) {
            // The read lock is taken for each item, so a processor added during the pass applies
            // to the items still to come.
            QReadLocker lock(&m_storePreProcessorLock);
            const auto processors = m_storePreProcessors.constFind(type.name);
            const bool none = processors == m_storePreProcessors.constEnd() || processors.value().isEmpty();
            // Read through a const reference: an item nothing changes must
            // not detach a list the current configuration still shares.
            const QVariantMap &item = std::as_const(items).at(i);
            // With no store processors, an item that already has a stamp is skipped entirely; only
            // unstamped items, or items under processors, are rewritten.
            if (none && item.contains(kLastModified))
                continue;
            QVariantMap processed = item;
            if (!none) {
                for (const PreProcessor *processor : processors.value())
                    processed = processor->preprocess(processed);
            }
            // The item is stamped with the current time only when neither the item nor any
            // processor supplied kLastModified.
            if (!processed.contains(kLastModified))
                prepareItem(processed);
            items[i] = std::move(processed);
        }
    }
}

void SchemaConfig::prepareItem(QVariantMap &item)
{
    item.insert(kLastModified, QDateTime::currentMSecsSinceEpoch());
}

QVariantMap SchemaConfig::upgrade(const QVariantMap &document, const Configuration &configuration) const
{
    const SchemaConfigUpgrader *upgrader = m_upgrader.load(std::memory_order_acquire);
    // Without an upgrader, upgrading fails with an exception rather than returning the document
    // unchanged.
    if (!upgrader)
        throw Exception(QStringLiteral("Can't upgrade configuration"));
    return upgrader->upgradeConfiguration(configuration.schemaVersion, document);
}

bool SchemaConfig::checkRules(const Configuration &configuration, QString &errorMessage)
{
    // Rules read only the stored form of the "config" section; the schema version and serial are
    // not passed to them.
    const QVariantMap config = configurationToMap(configuration, MapForm::Stored).value(kConfig).toMap();
    bool passed = true;
    QJSValue last;
    // With no rules the engine is not touched, but end() and the collection below still run and
    // free what the previous check kept.
    if (!configuration.rules.isEmpty()) {
        QJSValue global = m_scriptEngine.globalObject();
        m_ruleConfig->begin(config);
        for (const ConfigRule &rule : configuration.rules) {
            // A fresh conversion each time: what one rule writes into
            // "config" never reaches the next.
            global.setProperty(kConfig, m_ruleConfig->fresh());
            // Every rule runs even after one has failed, so errorMessage ends up holding the
            // message of the last failing rule. A result that is not a boolean, such as undefined,
            // counts as a failure.
            const QJSValue result = m_scriptEngine.evaluate(rule.expression, QString(), 1);
            if (!result.isBool() || !result.toBool()) {
                errorMessage = rule.message;
                passed = false;
            }
        }
        // The last rule's config object is handed to end(), which keeps it alive until the next
        // check.
        last = global.property(kConfig);
        // Cleared before it is deleted: the engine keeps a deleted
        // property's last value reachable.
        global.setProperty(kConfig, QJSValue());
        global.deleteProperty(kConfig);
    }
    // Frees all else the check made, and what the previous check kept.
    m_ruleConfig->end(last);
    m_scriptEngine.collectGarbage();
    return passed;
}

bool SchemaConfig::publishConfiguration(Configuration &configuration)
{
    // Store processors and timestamps are applied to the caller's configuration itself, so after
    // the call it holds the same stamped items as the published text.
    preprocessForStore(configuration);
    const QString text = m_documentWriter->write(configurationToMap(configuration, MapForm::Stored));
    bool success = false;
    // success starts false and turns true only if a receiver of the signal sets it through the
    // pointer; with no receiver connected, publishing reports failure.
    emit newConfiguration_signal(text, &success);
    return success;
}

bool SchemaConfig::onOwnerThread() const
{
    return m_ownerCall.onOwnerThread();
}

bool SchemaConfig::readable() const
{
    // A read gives what a call handed to a stopped owner would have: its
    // starting values.
    return onOwnerThread() || (ownerThreadRuns() && !m_ownerCall.closed());
}

bool SchemaConfig::ownerThreadRuns() const
{
    QThread *owner = thread();
    if (!owner)
        return false;
    // This fast path takes no mutex: the cached answer is used only when it belongs to the current
    // owner thread and says that thread runs.
    if (owner == m_watchedOwner.load(std::memory_order_acquire) && m_watchedOwnerRuns.load(std::memory_order_acquire))
        return true;

    // Not known to run: asked as a call asks, which only a stopped owner
    // makes readers do on every read.
    QMutexLocker lock(&m_ownerWatchMutex);
    // When the owner thread has changed since it was last watched, the old watches are cut and two
    // new ones are connected: finished marks the thread stopped, and destroyed forgets it.
    if (owner != m_watchedOwner.load(std::memory_order_relaxed)) {
        for (const QMetaObject::Connection &watch : m_ownerWatches)
            QObject::disconnect(watch);
        // Under the mutex, so a finish signalled while isRunning() is read
        // below lands after the answer is kept.
        m_ownerWatches[0] = connect(
            owner, &QThread::finished, this,
            [this, owner] {
                // A direct connection runs this on the thread that emits the signal, hence the
                // mutex; a signal from a thread that is no longer watched changes nothing.
                QMutexLocker signalLock(&m_ownerWatchMutex);
                if (m_watchedOwner.load(std::memory_order_relaxed) == owner)
                    m_watchedOwnerRuns.store(false, std::memory_order_release);
            },
            Qt::DirectConnection);
        // A thread made later at the same address is a thread to look at anew.
        m_ownerWatches[1] = connect(
            owner, &QObject::destroyed, this,
            [this, owner] {
                QMutexLocker signalLock(&m_ownerWatchMutex);
                if (m_watchedOwner.load(std::memory_order_relaxed) == owner)
                    m_watchedOwner.store(nullptr, std::memory_order_release);
            },
            Qt::DirectConnection);
        // Cleared first: a reader that sees the new thread never takes the
        // old one's answer for it.
        m_watchedOwnerRuns.store(false, std::memory_order_release);
        m_watchedOwner.store(owner, std::memory_order_release);
    }
    // isRunning() is read while the mutex is held, so a finished signal that comes after it waits
    // and then clears the flag this line stores.
    const bool runs = owner->isRunning();
    m_watchedOwnerRuns.store(runs, std::memory_order_release);
    return runs;
}

std::shared_ptr<const SchemaConfig::Configuration> SchemaConfig::committed() const
{
    // Returns null rather than a copy when reads are not allowed, so callers must handle a null
    // pointer.
    if (!readable())
        return nullptr;
    QMutexLocker lock(&m_committedMutex);
    return m_committed;
}

void SchemaConfig::commit(Configuration &&configuration)
{
    *m_current = std::move(configuration);
    // Shares its data with m_current, which the owner only ever replaces.
    auto next = std::make_shared<const Configuration>(*m_current);
    {
        // Only the pointer swap happens under the lock, so readers in committed() never wait for a
        // copy or a free.
        QMutexLocker lock(&m_committedMutex);
        m_committed.swap(next);
    }
    // next now holds the previous configuration: freed, when no reader
    // still holds it, outside the lock.
}

void SchemaConfig::createItem(const QString &type, const QVariantMap &item, const QString &user, quint64 *id,
                              bool *result, QString *errorMessage)
{
    // The result flag is passed through failedUntilAnswered, so it reads false unless the slot
    // runs; id and errorMessage are passed as they are.
    m_ownerCall.call(&SchemaConfig::createItem_slot, &SchemaConfig::createItem_signal, type, item, user, id,
                     failedUntilAnswered(result), errorMessage);
}

void SchemaConfig::deleteItem(const QString &type, qulonglong id, const QString &user, bool *result,
                              QString *errorMessage)
{
    m_ownerCall.call(&SchemaConfig::deleteItem_slot, &SchemaConfig::deleteItem_signal, type, id, user,
                     failedUntilAnswered(result), errorMessage);
}

void SchemaConfig::modifyItem(const QString &type, qulonglong id, const QVariantMap &modification,
                              const QString &user, bool *result, QString *errorMessage)
{
    m_ownerCall.call(&SchemaConfig::modifyItem_slot, &SchemaConfig::modifyItem_signal, type, id, modification, user,
                     failedUntilAnswered(result), errorMessage);
}

void SchemaConfig::reorderItem(const QString &type, qulonglong what, int delta, const QString &user, bool *result,
                               QString *errorMessage)
{
    m_ownerCall.call(&SchemaConfig::reorderItem_slot, &SchemaConfig::reorderItem_signal, type, what, delta, user,
                     failedUntilAnswered(result), errorMessage);
}

void SchemaConfig::modifyPage(const QString &id, const QVariantMap &values, const QString &user, bool *result,
                              QString *errorMessage)
{
    m_ownerCall.call(&SchemaConfig::modifyPage_slot, &SchemaConfig::modifyPage_signal, id, values, user,
                     failedUntilAnswered(result), errorMessage);
}

bool SchemaConfig::importConfig(const QVariantMap &newConfiguration, const QString &user, QString *errorMessage)
{
    return m_ownerCall.ask(false, &SchemaConfig::importConfig_slot, &SchemaConfig::importConfig_signal,
                           newConfiguration, user, OwnerCall::answer, errorMessage);
}

void SchemaConfig::upgradeConfiguration(const QVariantMap &oldConfig, QVariantMap *newConfig, QString *errorMessage)
{
    m_ownerCall.call(&SchemaConfig::upgradeConfiguration_slot, &SchemaConfig::upgradeConfiguration_signal, oldConfig,
                     newConfig, errorMessage);
}

void SchemaConfig::loadNewConfigurationVariant(const QVariantMap &newConfiguration)
{
    m_ownerCall.call(&SchemaConfig::loadNewConfigurationVariant_slot,
                     &SchemaConfig::loadNewConfigurationVariant_signal, newConfiguration);
}

void SchemaConfig::getLoadedSerial(qint32 *serial)
{
    // Answered on the calling thread without a trip to the owner thread; when reads are not
    // allowed, *serial is left untouched.
    if (readable())
        getLoadedSerial_slot(serial);
}

void SchemaConfig::getDefaultConfiguration(QVariantMap *result)
{
    // Never changed after construction.
    if (readable())
        getDefaultConfiguration_slot(result);
}

void SchemaConfig::getLoadedSerial_slot(qint32 *serial)
{
    // A null pointer is ignored.
    if (serial)
        *serial = loadedSerial();
}

void SchemaConfig::getDefaultConfiguration_slot(QVariantMap *result)
{
    // A null pointer is ignored; otherwise the caller gets the map given at construction.
    if (result)
        *result = m_defaultConfiguration;
}

} // namespace vrk::schemaconfig
