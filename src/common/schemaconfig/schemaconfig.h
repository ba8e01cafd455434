#pragma once
// The configuration store: the typed scanning configuration (items of an
// item type, pages of values) held on one owner thread, with the plug-ins
// that shape items, the whole-configuration rules and the publishing of
// every change as one JSON document.
//
//   SchemaConfig store(defaultDocument, schemaDocument, makeFieldValidator);
//   store.addPreProcessor("workflow", &defaultOptions);   // before the first load
//   store.moveToThread(&ownerThread);
//   QVariantMap item = store.getItem("workflow", 3);       // from any thread
//
// Thread safety: the store lives on its owner thread; every slot runs there
// and only there changes the configuration or uses the script engine. Each
// public call that changes the store or checks a document (create, delete,
// modify, reorder, modifyPage, import, upgrade, load) runs its slot directly
// on the owner thread and otherwise emits the operation's signal, which a
// blocking queued connection carries to the slot, so the caller waits and
// the result pointers may point into its frame; the owner thread must
// therefore run an event loop. The reads (listItems, getItem, getPage,
// exportConfig, getLoadedSerial, getDefaultConfiguration, getSchema) answer
// on the calling thread from the last committed configuration, which every
// change publishes whole when it commits: a reader never waits for a change
// and sees all of it or none of it, and a caller whose change returned reads
// it. While the owner thread does not run, every call, reads included,
// answers its starting values at once (see common/base/ownercall.h).
// Registration (addPreProcessor, addStorePreProcessor, addGenerator,
// setUpgrader) and preprocessItem are safe from any thread; read-time
// pre-processors run on the reading threads.
// The store owns none of its plug-ins, its upgrader or its audit trail:
// whoever registers them keeps them alive as long as the store.
//
// The schema document, as the constructor reads it:
//
//   {"schema-version": 9,
//    "item_types": [{"name": "rule", "config_key": "policy.rule.rule", "ordered": true}],
//    "pages": [{"name": "general", "config_key": "page.general"}],
//    "rules": [{"name": "...", "message": "...", "expression": "..."}],
//    "config": {"<config key>": <root field description>}}
//
// "schema-version" is the version the store accepts and writes. Names and
// configuration keys are texts, unique within item types and within pages;
// "ordered" defaults to false; a missing list is empty. Every item type and
// page needs an object under its configuration key in "config": the field
// validator factory turns it into the type's or page's root validator.
// A schema that breaks any of this is refused with vrk::Exception.
//
// The configuration document the store publishes:
//
//   {"schema-version": 9, "config-serial": 0,
//    "config": {"policy.rule.rule": {"items": [...], "order": [3, 1]},
//               "page.general": {"values": {...}}}}

#include "common/base/ownercall.h"

#include <QHash>
#include <QJSEngine>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QReadWriteLock>
#include <QString>
#include <QThread>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QWaitCondition>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace vrk::audit {
class AuditLog;
} // namespace vrk::audit

namespace vrk::schemaconfig {

class SchemaConfigUpgrader;
namespace detail {
class DocumentWriter;
class RuleConfig;
} // namespace detail

class SchemaConfig : public QObject
{
    Q_OBJECT

public:
    // What a validator is called with; built on the stack for one call.
    struct ValidationContext
    {
        QVariant value;
        QVariantMap root;
        QVariantMap schemaConfig;
        QString *failedField = nullptr;
        QVariantList *invalidFields = nullptr;
    };

    // The check of one item type or page. Copies of a Configuration share
    // one validator and only read it, from the owner thread.
    class FieldValidator
    {
    public:
        virtual ~FieldValidator();
        // True when context.value is acceptable; on failure names the field
        // in *failedField and, when given, lists entries in *invalidFields.
        virtual bool validate(ValidationContext &context, bool whole) const = 0;
    };

    // Builds the root validator of one item type or page from its field
    // description in the schema's "config". May throw vrk::Exception for a
    // description it cannot use; a null answer refuses the schema too.
    using FieldValidatorFactory =
        std::function<std::shared_ptr<const FieldValidator>(const QVariantMap &description)>;

    struct ItemType
    {
        QString name;
        QString configKey;
        QList<QVariantMap> items;    // inactive ones included
        bool ordered = false;
        QList<quint64> order;        // ids of the active items, display order
        std::shared_ptr<const FieldValidator> field;
        QMap<quint64, QVariantMap> prefHashes;
    };

    struct Page
    {
        QString name;
        QString configKey;
        QVariantMap values;
        std::shared_ptr<const FieldValidator> field;
    };

    struct ConfigRule
    {
        QString name;
        QString message;
        QString expression;
    };

    // The whole state; a value, copied for every change.
    struct Configuration
    {
        double schemaVersion = 0;
        qint32 configSerial = 0;
        QMap<QString, ItemType> itemTypes;
        QMap<QString, Page> pages;
        QList<ConfigRule> rules;
    };

    enum class MapForm {
        Stored,    // every item as it is kept
        Export,    // active items only, read-time pre-processed
    };

    // Where a whole document comes from. A client's document names each item
    // by a JSON number; one read back from a database is read as earlier
    // releases stored it: an item without "id" is item 1, and a text of
    // digits is that number.
    enum class DocumentSource {
        Stored,    // the default document, or one a database holds
        Posted,    // an import or an upgrade request
    };

    // Item ids are whole numbers from 1 to this, 2^53 - 1: the largest that
    // every JSON reader keeps exactly. A larger one comes back rounded from
    // an export, and neither a route nor a re-import finds its item again.
    static constexpr quint64 kLargestItemId = (quint64(1) << 53) - 1;

    // Shapes an item of one type: at read time when items are handed out or
    // checked, at store time before a configuration is published.
    class PreProcessor
    {
    public:
        virtual ~PreProcessor();
        virtual QVariantMap preprocess(const QVariantMap &item) const = 0;
    };

    // Gives the current choices of a selector, merged into the schema under
    // the name it is registered with.
    class SchemaConfigGenerator
    {
    public:
        virtual ~SchemaConfigGenerator();
        virtual QVariantMap generate() = 0;
    };

    // Throws vrk::Exception when the schema is refused (see above).
    SchemaConfig(QVariantMap defaultConfiguration, QVariantMap schema, const FieldValidatorFactory &makeValidator,
                 QObject *parent = nullptr);
    ~SchemaConfig() override;

    void addPreProcessor(const QString &type, PreProcessor *preProcessor);
    void addStorePreProcessor(const QString &type, PreProcessor *preProcessor);
    // A second generator under the same name replaces the first.
    void addGenerator(const QString &name, SchemaConfigGenerator *generator);
    // Registered before the first load.
    void setUpgrader(SchemaConfigUpgrader *upgrader);

    // The document of a configuration. Ordered types list only their active
    // items, in order; an order id without one is logged and skipped.
    QVariantMap configurationToMap(const Configuration &configuration, MapForm form) const;

    // A copy of the item with "last_modified" (0 when missing) after every
    // read-time pre-processor of the type, in registration order.
    QVariantMap preprocessItem(const QString &type, const QVariantMap &item) const;
    // Runs the store-time pre-processors over every item, in place, and
    // prepares each item that comes out without "last_modified".
    void preprocessForStore(Configuration &configuration);

    // The document brought to the configuration's schemaVersion by the
    // upgrader; throws vrk::Exception "Can't upgrade configuration" without
    // one, and passes the chain's own failures on.
    QVariantMap upgrade(const QVariantMap &document, const Configuration &configuration) const;

    // Evaluates every rule against the configuration, seen as the global
    // "config" of the store's script engine. False when any rule does not
    // yield the boolean true; errorMessage then holds the message of the
    // last failing rule. Owner thread only.
    bool checkRules(const Configuration &configuration, QString &errorMessage);
    // Store-time pre-processing in place, then newConfiguration_signal with
    // the compact document; answers what the receiver answered, false when
    // none did. A pre-processor's exception passes through. Owner thread only.
    bool publishConfiguration(Configuration &configuration);

    // The schema with every generator's current choices merged into its
    // "config" (generators in name order, replacing an entry of the same
    // name); with onlyConfig, a map holding only that "config". Runs every
    // generator on the calling thread.
    QVariantMap getSchema(bool onlyConfig) const;
    // SHA-256, in lower-case hex, of the indented JSON of the item's
    // "option_values" entries whose key contains "ds.advanced_setting".
    static QString advancedSettingHash(const QVariantMap &item);

    // What a reader outside the core is shown, as the export shows it: every
    // non-empty text at or below a secret name ("*password", "*api_key", as
    // the audit trail tells them) of the item's "option_values", or of a
    // page's values, becomes "***". A modification or page change that
    // sends "***" back for such a value keeps the stored one.
    static QVariantMap maskedItem(QVariantMap item);
    static QVariantMap maskedValues(QVariantMap values);

    // The type's validator on the read-time pre-processed item without "id",
    // "mutable" and "last_modified". On a failure naming a field,
    // errorMessage becomes "Failed to validate field: <field>"; otherwise it
    // is left as given. invalidFields, when given, receives what a repair can
    // act on. A type or page the configuration lacks gives false and "404".
    // Owner thread.
    bool validateItem(const QString &type, QVariantMap item, QString &errorMessage, QVariantList *invalidFields,
                      const Configuration &configuration) const;
    // The page's validator on the values exactly as given.
    bool validateValues(const QString &page, QVariantMap values, QString &errorMessage,
                        const Configuration &configuration) const;
    // Fills configuration from a whole document: version check, upgrade of
    // an older one, item ids in range and unique within a type, every active
    // item and page checked (repaired instead during a load from the
    // database), order lists checked. Whether an item is built in comes from
    // the default document, never from the one read: built-ins are kept
    // immutable and every other item mutable, whatever "mutable" says. A
    // posted document may not move a built-in to another id. Throws
    // vrk::Exception with the reason; configuration is then partly filled
    // and must be dropped. Owner thread only.
    void validateConfiguration(QVariantMap document, Configuration &configuration,
                               DocumentSource source = DocumentSource::Stored);
    // Puts back the default document's values of the same item for every
    // entry of invalidFields. Always true.
    bool revertInvalidOptionValues(QVariantMap &item, const QString &type, const QVariantMap &defaultConfiguration,
                                   const QVariantList &invalidFields);

    // The audit record of one item change; secrets masked. Nothing without
    // an audit trail. Owner thread.
    void auditItemChange(const QString &type, quint64 id, QVariantMap newValues, const QString &itemName,
                         const QString &user, const QVariantMap &oldValues, const QString &action);
    // Records of a successful import: the whole document, then per item.
    void applyImportedConfiguration(const Configuration &oldConfiguration, const Configuration &newConfiguration,
                                    const QString &user);

    // Set before the store serves requests; may stay null (no records).
    void setAuditLog(audit::AuditLog *auditLog);
    // Called on the owner thread after a publish that stored nothing: when
    // that save lost to another writer, it loads the stored configuration
    // into the store and answers true, so the change can be made again on
    // what is stored. Set before the store serves requests.
    void setConflictReload(std::function<bool()> reload);
    // Called on the owner thread after a publish that stored nothing: true
    // when that save may still have been stored (cancelled by a stop, and
    // the database never said how it ended). The change then answers
    // "UNKNOWN" instead of "DB". Set before the store serves requests.
    void setSaveUnknown(std::function<bool()> unknown);
    // While *stop is true (a stop has let the changes under way end), a
    // change asked for through a public call (create, delete, modify,
    // reorder, modifyPage, import) begins no more: it answers "STOPPED"
    // and stores nothing. One that began before still ends as it ends.
    // Not owned; set before the store serves requests.
    void setChangeStop(const std::atomic<bool> *stop);
    // Owner thread, after a publish that stored nothing: whether it may
    // still have been stored (see setSaveUnknown).
    bool lastPublishUnknown() const;

    // Any thread. True once a load succeeded; false at once when the
    // start-up load failed (loadFailure() tells why), false at the limit.
    bool waitForConfigurationLoaded(int timeoutMs);
    QString loadFailure() const;
    // The database side could not read the stored configuration: nothing
    // will be loaded, so waiters are released with false.
    void failStartupLoad(const QString &reason);
    // configSerial of the last configuration loaded or imported. Any thread.
    qint32 loadedSerial() const { return m_loadedSerial.load(std::memory_order_acquire); }
    // Owner thread. The load of loadNewConfiguration_slot, telling whether
    // the text was loaded.
    bool loadStoredConfiguration(const QString &newConfiguration);
    // How a call reaches the owner thread, also for the database side's
    // work that has to run there.
    const OwnerCall &ownerCall() const { return m_ownerCall; }

    // Public calls that change the store: the slot on the owner thread, else
    // its signal. Result flags start at false, so a call that never reaches
    // its slot fails. The reads answer as their slots would on the committed
    // configuration, on the calling thread.
    void createItem(const QString &type, const QVariantMap &item, const QString &user, quint64 *id, bool *result,
                    QString *errorMessage);
    // Every item is read-time pre-processed on the calling thread.
    QVariantList listItems(const QString &type, bool *ok = nullptr);
    // A found item is read-time pre-processed on the calling thread.
    QVariantMap getItem(const QString &type, qulonglong id);
    void deleteItem(const QString &type, qulonglong id, const QString &user, bool *result, QString *errorMessage);
    void modifyItem(const QString &type, qulonglong id, const QVariantMap &modification, const QString &user,
                    bool *result, QString *errorMessage);
    void reorderItem(const QString &type, qulonglong what, int delta, const QString &user, bool *result,
                     QString *errorMessage);
    void getPage(const QString &id, QVariantMap *result);
    void modifyPage(const QString &id, const QVariantMap &values, const QString &user, bool *result,
                    QString *errorMessage);
    void exportConfig(QVariantMap *result);
    bool importConfig(const QVariantMap &newConfiguration, const QString &user, QString *errorMessage);
    void upgradeConfiguration(const QVariantMap &oldConfig, QVariantMap *newConfig, QString *errorMessage);
    void loadNewConfigurationVariant(const QVariantMap &newConfiguration);
    // configSerial of the last configuration loaded or imported.
    void getLoadedSerial(qint32 *serial);
    // The default document the store was built with.
    void getDefaultConfiguration(QVariantMap *result);

signals:
    void createItem_signal(QString type, QVariantMap item, QString user, quint64 *id, bool *result,
                           QString *errorMessage);
    void listItems_signal(QString type, bool *ok = nullptr, QVariantList *result = nullptr);
    void getItem_signal(QString type, qulonglong id, QVariantMap *result = nullptr);
    void deleteItem_signal(QString type, qulonglong id, QString user, bool *result, QString *errorMessage);
    void modifyItem_signal(QString type, qulonglong id, QVariantMap modification, QString user, bool *result,
                           QString *errorMessage);
    void reorderItem_signal(QString type, qulonglong what, int delta, QString user, bool *result,
                            QString *errorMessage);
    void getPage_signal(QString id, QVariantMap *result = nullptr);
    void modifyPage_signal(QString id, QVariantMap values, QString user, bool *result, QString *errorMessage);
    // The store's outgoing document: the receiver stores the text before it
    // returns and sets *success when it did.
    void newConfiguration_signal(QString config, bool *success);
    void exportConfig_signal(QVariantMap *result);
    void importConfig_signal(QVariantMap newConfiguration, QString user, bool *result, QString *errorMessage);
    void upgradeConfiguration_signal(QVariantMap oldConfig, QVariantMap *newConfig, QString *errorMessage);
    bool loadNewConfigurationVariant_signal(QVariantMap newConfiguration);
    void getLoadedSerial_signal(qint32 *serial);
    void getDefaultConfiguration_signal(QVariantMap *result);

public slots:
    void loadDefaultConfig_slot();
    void loadNewConfiguration_slot(QString newConfiguration);
    bool loadNewConfigurationVariant_slot(QVariantMap newConfiguration);
    void importConfig_slot(QVariantMap newConfiguration, QString user, bool *result, QString *errorMessage);

protected slots:
    void createItem_slot(QString type, QVariantMap item, QString user, quint64 *id, bool *result,
                         QString *errorMessage);
    void listItems_slot(QString type, bool *ok = nullptr, QVariantList *result = nullptr);
    void getItem_slot(QString type, qulonglong id, QVariantMap *result = nullptr);
    void deleteItem_slot(QString type, qulonglong id, QString user, bool *result, QString *errorMessage);
    void modifyItem_slot(QString type, qulonglong id, QVariantMap modification, QString user, bool *result,
                         QString *errorMessage);
    void reorderItem_slot(QString type, qulonglong what, int delta, QString user, bool *result,
                          QString *errorMessage);
    void getPage_slot(QString id, QVariantMap *result = nullptr);
    void modifyPage_slot(QString id, QVariantMap values, QString user, bool *result, QString *errorMessage);
    void exportConfig_slot(QVariantMap *result);
    void upgradeConfiguration_slot(QVariantMap oldConfig, QVariantMap *newConfig, QString *errorMessage);
    void getLoadedSerial_slot(qint32 *serial);
    void getDefaultConfiguration_slot(QVariantMap *result);

protected:
    // Called with an item just before it is stored. Stamps "last_modified"
    // with the current time in milliseconds since the epoch.
    virtual void prepareItem(QVariantMap &item);

    // Owner thread only.
    const Configuration &currentConfiguration() const { return *m_current; }
    // Read without the lock: generators are registered before the store
    // serves requests.
    const QMap<QString, SchemaConfigGenerator *> &registeredGenerators() const { return m_generators; }
    // Above 0 while a configuration read from the database loads: invalid
    // items are then repaired, and each repair adds 1.
    std::atomic<int> &repairCount() { return m_repairCount; }

private:
    bool onOwnerThread() const;
    // A changing slot's body, which answers through the caller's pointers.
    // Exceptions (a plug-in that throws) end the change with their message
    // and never reach the event loop. When the save lost to another writer,
    // the stored configuration is loaded and the body runs again on it; what
    // it names being gone by then ("404") is answered "CONFLICT". A body
    // that would begin after the change stop answers "STOPPED" unrun.
    void answer(bool *result, QString *errorMessage, const std::function<bool(QString &error)> &body);
    // After a failed publish: true when the save lost to another writer and
    // the stored configuration is now loaded.
    bool reloadAfterConflict();
    // Whether the change stop has come: no change begins any more.
    bool changesStopped() const;
    // Makes a loaded configuration current and releases the waiters.
    void takeLoaded(Configuration &&loaded);
    // Owner thread: makes the configuration current and hands it to readers.
    void commit(Configuration &&configuration);
    // The configuration readers see; null where a call would answer its
    // starting values, as the owner thread does not run.
    std::shared_ptr<const Configuration> committed() const;
    bool readable() const;
    // QThread::isRunning() of the owner thread without taking QThread's lock
    // on every read, which readers on many threads would queue on: once seen
    // running, the thread's finished signal tells when it stops.
    bool ownerThreadRuns() const;
    // The checks with the generated schema "config" already fetched, so a
    // whole document runs the generators once.
    bool validateItem(const QString &type, QVariantMap item, QString &errorMessage, QVariantList *invalidFields,
                      const Configuration &configuration, const QVariantMap &schemaConfig) const;
    bool validateValues(const QString &page, QVariantMap values, QString &errorMessage,
                        const Configuration &configuration, const QVariantMap &schemaConfig) const;
    // The rows of one item change, each mirrored as a "Configuration
    // change" line; empty without an audit trail. keepActive keeps "active"
    // among the new values: an import's item that turns inactive has no
    // other change to show.
    QVariantList itemAuditRows(const QString &type, quint64 id, QVariantMap newValues, const QString &itemName,
                               const QString &user, const QVariantMap &oldValues, const QString &action,
                               bool keepActive);
    // How a public call reaches its slot.
    OwnerCall m_ownerCall{this};
    QVariantMap m_defaultConfiguration;
    // Item type name -> id -> name of the items the default document holds
    // immutable: the built-ins, which no document makes deletable.
    QHash<QString, QMap<quint64, QString>> m_builtIns;
    QVariantMap m_schema;
    std::unique_ptr<Configuration> m_current;
    // What readers on other threads see of m_current: replaced whole, never
    // changed, by commit. The lock is held only to copy or swap the pointer.
    mutable QMutex m_committedMutex;
    std::shared_ptr<const Configuration> m_committed;
    std::atomic<qint32> m_loadedSerial{0};
    // Kept by ownerThreadRuns(); the mutex orders a look at the owner thread
    // against its signals.
    mutable QMutex m_ownerWatchMutex;
    mutable std::atomic<QThread *> m_watchedOwner{nullptr};
    mutable std::atomic<bool> m_watchedOwnerRuns{false};
    // The owner thread's finished and destroyed.
    mutable QMetaObject::Connection m_ownerWatches[2];
    std::atomic<int> m_loaded{0};
    // Guard the start-up failure and wake waitForConfigurationLoaded.
    mutable QMutex m_loadMutex;
    QWaitCondition m_loadCondition;
    bool m_startupLoadFailed = false;
    QString m_loadFailure;
    std::atomic<int> m_repairCount{0};
    // Set while a reload after a lost save runs: a save that its load makes
    // and loses again is not chased further from inside it.
    bool m_reloading = false;
    std::function<bool()> m_conflictReload;
    std::function<bool()> m_saveUnknown;
    const std::atomic<bool> *m_changeStop = nullptr;
    QJSEngine m_scriptEngine;
    // Converts for each rule only what it reads; owner thread.
    std::unique_ptr<detail::RuleConfig> m_ruleConfig;
    // Keeps each item's text between saves; owner thread.
    std::unique_ptr<detail::DocumentWriter> m_documentWriter;
    mutable QReadWriteLock m_preProcessorLock;
    QMap<QString, QList<PreProcessor *>> m_preProcessors;
    mutable QReadWriteLock m_storePreProcessorLock;
    QMap<QString, QList<PreProcessor *>> m_storePreProcessors;
    QReadWriteLock m_generatorLock;
    QMap<QString, SchemaConfigGenerator *> m_generators;
    audit::AuditLog *m_auditLog = nullptr;
    std::atomic<SchemaConfigUpgrader *> m_upgrader{nullptr};
};

// True for the field types that hold nested fields: "group", "objectlist",
// "feature", "row", "repeater" and "advanced_setting" (exact, case-sensitive).
bool isContainerFieldType(const QString &type);

} // namespace vrk::schemaconfig
