#pragma once
// The settings store of the REST administration interface: one JSON document
// per REST path, kept as text in the parameter store under the path. Every
// write is checked by the path's validator (a path without one is refused),
// audited key by key when a user is named and handed to the path's listeners.
// The store also writes default documents, sets the entity features up and
// finds them again by entity type.
//
//   vrk::rest::ConfigDb configDb({&params, &assets}, &auditLog, configDirectory);
//   configDb.init(&extensionManager);                       // may throw vrk::Exception
//   configDb.registerValidator("/admin/config/scan", new ScanValidator);
//   configDb.setConfig("/admin/config/scan", document, "admin");
//   QVariantMap scan = configDb.getConfig("/admin/config/scan");
//
// Another instance of a shared database: when it changes a path, the
// listeners filed under the path are handed the new stored document; when
// the database's change events flow again after a loss, every listened path
// is read again and handed out where its text differs from the one last
// handed out for it. Both happen on the thread the store lives on, through
// its event loop, so a store whose thread runs none only reads fresh.
//
// Thread safety: validators and feature factories are registered during
// start-up, before other threads call; after that getConfig and setConfig
// may run on any thread, and listeners are called on the writer's thread
// before setConfig returns, or on the store's thread for another instance's
// change; so a listener may run on two threads at once. No lock is held
// while a listener runs. The parsed documents kept for getConfig have a lock
// of their own; the listeners and the texts last handed to them share one
// mutex.

#include "common/base/assetregistry.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QMultiMap>
#include <QMutex>
#include <QObject>
#include <QReadWriteLock>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

namespace vrk {
namespace Extension {
class ExtensionManager;
}
namespace audit {
class AuditLog;
}
} // namespace vrk

namespace vrk::rest {

class BaseConfig;
class CertManager;
class ConfigFeature;

// Entity types of the entity features.
enum EntityType : int {
    EntityInvalid = 0,
    EntityUser = 1,
    EntityRole = 2,
    EntityZone = 3,
    EntityRule = 4,
    EntityWorkflow = 5,
    EntityDirectory = 6,
    EntityReport = 7,
};

// What the core shares with the settings store.
struct ServiceContext
{
    BaseConfig *parameters = nullptr;
    AssetMap *assets = nullptr;
    Extension::ExtensionManager *extensionManager = nullptr; // set by init
};

class ConfigDb : public QObject
{
    Q_OBJECT

public:
    // Checks the document of one path. Keeps no state, never logs and never
    // changes the document.
    class Validator
    {
    public:
        virtual ~Validator();
        // Empty when valid, else the first bad key or an answer word.
        virtual QString validate(const QVariantMap &document) const = 0;
        // True when the key is present and its value's type is bool itself.
        virtual bool isBool(const QVariantMap &document, const QString &key) const;
        // validate, with a refusal logged (1304).
        bool isValid(const QString &path, const QVariantMap &document) const;
    };

    // Follows the documents of some paths; owned by whoever adds it.
    class Listener
    {
    public:
        virtual ~Listener();
        virtual void configurationChanged(const QString &path, const QVariantMap &document) = 0;
        // Read once, when the listener is added.
        virtual QStringList watchedPaths() = 0;
    };

    using FeatureFactory = std::function<ConfigFeature *()>;

    // The context must outlive the store; its parameter store and asset map
    // must be set. The audit log may be null (nothing is audited).
    ConfigDb(ServiceContext *context, audit::AuditLog *auditLog, const QString &configDirectory,
             QObject *parent = nullptr);
    ~ConfigDb() override;

    // Sets the parameter store's database part up, registers the common
    // validators, hands the certificate manager (set before, when there is
    // one) the parameter store, writes the common default documents and
    // installs the feature factories. Throws what the database set-up throws.
    void init(Extension::ExtensionManager *manager);

    // Takes ownership; a validator already registered for the path is deleted.
    void registerValidator(const QString &path, Validator *validator);
    // Files the listener under each watched path and hands it each path's
    // current document at once. Any thread.
    void addListener(Listener *listener);

    // An empty map when nothing is stored or the text is not a JSON object.
    // Parses the stored text only when it differs from the one last seen
    // for the path.
    QVariantMap getConfig(const QString &path);
    // Validates, stores, audits (when a user is named) and notifies. False
    // when the document is refused or nothing could be stored.
    bool setConfig(const QString &path, const QVariantMap &document, const QString &user);
    // The path's validator's answer; false when the path has none.
    bool validate(const QString &path, const QVariantMap &document) const;
    // Null when the path has none.
    const Validator *validatorFor(const QString &path) const { return m_validators.value(path, nullptr); }

    // Stores the text as given when nothing is stored for the path.
    void setDefaultIfNull(const QString &path, const QString &defaultText);
    void setCommonDefaults();

    // Sets each feature up (ascending metatype id), publishes it in the asset
    // map and writes "_/first_setup" once. Throws vrk::Exception when a
    // feature's set-up throws or "_/first_setup" cannot be read.
    void setFeatures(const QMap<int, ConfigFeature *> &features);
    // The published feature of the entity type, or null.
    ConfigFeature *featureForType(int type) const;
    // How featureForType finds Feature: by its class in the asset map, so it
    // gives null until setFeatures has published it.
    template <class Feature>
    void installFeatureFactory(int type)
    {
        AssetMap *assets = m_context->assets;
        m_featureFactories.insert(type, [assets]() -> ConfigFeature * { return assetOf<Feature>(*assets); });
    }

    // Hands the record to the audit log unchanged.
    void audit(const QString &type, const QString &action, const QString &user,
               const QList<QVariantList> &changes);

    void setCertManager(CertManager *manager) { m_certManager = manager; }
    CertManager *certManager() const { return m_certManager; }
    // Where the user-directory feature keeps its key file.
    QString configDirectory() const { return m_configDirectory; }
    BaseConfig *parameters() const;
    ServiceContext *context() const { return m_context; }
    audit::AuditLog *auditLog() const { return m_auditLog; }

private:
    // Logs and audits each changed key (secrets masked) under "settings".
    void auditChange(const QString &path, const QVariantMap &old, const QVariantMap &document,
                     const QString &user);
    void keepParsed(const QString &path, const QString &text, const QVariantMap &document);
    // getConfig, with the stored text it parsed.
    QVariantMap readConfig(const QString &path, QString *text, bool *failed);
    // Hands the listeners of the path the stored document when its text is
    // not the one last handed to them.
    void followPath(const QString &path);
    void followAllPaths();

    // A stored text and the document parsing it gives.
    struct Parsed
    {
        QString text;
        QVariantMap document;
    };

    ServiceContext *m_context;
    QMutex m_listenersMutex;
    QMultiMap<QString, Listener *> m_listeners;
    // Per listened path, the stored text of the document last handed out.
    QHash<QString, QString> m_handed;
    QMap<QString, Validator *> m_validators;
    audit::AuditLog *m_auditLog;
    QMap<int, FeatureFactory> m_featureFactories;
    CertManager *m_certManager = nullptr;
    QString m_configDirectory;
    mutable QReadWriteLock m_parsedLock;
    QHash<QString, Parsed> m_parsed;
};

} // namespace vrk::rest
