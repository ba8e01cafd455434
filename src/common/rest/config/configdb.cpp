#include "common/rest/config/configdb.h"

#include "common/audit/auditlog.h"
#include "common/base/compactjson.h"
#include "common/base/exception.h"
#include "common/base/jsonvalue.h"
#include "common/log/logger.h"
#include "common/rest/config/baseconfig.h"
#include "common/rest/config/certmanager.h"
#include "common/rest/config/certsvalidator.h"
#include "common/rest/config/configfeature.h"
#include "common/rest/config/rulefeature.h"
#include "common/rest/config/webaccessvalidators.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QReadLocker>
#include <QWriteLocker>

namespace vrk::rest {

namespace {

const char kCategory[] = "common.rest.db";
const QString kFirstSetup = QStringLiteral("_/first_setup");

} // namespace

ConfigDb::Validator::~Validator() = default;

bool ConfigDb::Validator::isBool(const QVariantMap &document, const QString &key) const
{
    const auto it = document.constFind(key);
    return it != document.constEnd() && it.value().userType() == QMetaType::Bool;
}

bool ConfigDb::Validator::isValid(const QString &path, const QVariantMap &document) const
{
    const QString answer = validate(document);
    if (answer.isEmpty())
        return true;
    VRK_LOG(Log::LevelDebug, 1304, "common.db", "Error validating configuration", logField("config", path),
            logField("key", answer));
    return false;
}

ConfigDb::Listener::~Listener() = default;

ConfigDb::ConfigDb(ServiceContext *context, audit::AuditLog *auditLog, const QString &configDirectory,
                   QObject *parent)
    : QObject(parent), m_context(context), m_auditLog(auditLog), m_configDirectory(configDirectory)
{
}

ConfigDb::~ConfigDb()
{
    qDeleteAll(m_validators);
}

BaseConfig *ConfigDb::parameters() const
{
    return m_context->parameters;
}

void ConfigDb::init(Extension::ExtensionManager *manager)
{
    // Connected before the set-up books the events, so that none is missed.
    // Queued onto the store's thread: the module's thread never waits for a
    // listener (some wait for their own thread), and calls still pending
    // when the store goes are dropped with it.
    const auto queued = Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection);
    connect(parameters(), &BaseConfig::changedElsewhere, this, &ConfigDb::followPath, queued);
    connect(parameters(), &BaseConfig::connectionRestored, this, &ConfigDb::followAllPaths, queued);
    parameters()->setup(manager);
    m_context->extensionManager = manager;

    registerValidator(QStringLiteral("/admin/welcome_wizard"), new WelcomeWizardValidator);
    registerValidator(QStringLiteral("/admin/config/auditlog"), new AuditLogValidator);
    registerValidator(QStringLiteral("/admin/config/user"), new LockoutParametersValidator);
    registerValidator(QStringLiteral("/admin/config/certs"), new CertsValidator(parameters()));
    registerValidator(QStringLiteral("/admin/config/ssl"), new SslValidator(m_certManager));
    registerValidator(QStringLiteral("/admin/config/sessioncookie"), new SessionCookieValidator);
    if (m_certManager)
        m_certManager->init(parameters());

    setCommonDefaults();

    installFeatureFactory<RuleFeature>(EntityZone);
    installFeatureFactory<RuleFeature>(EntityRule);
    installFeatureFactory<RuleFeature>(EntityWorkflow);
}

void ConfigDb::registerValidator(const QString &path, Validator *validator)
{
    Validator *previous = m_validators.value(path, nullptr);
    if (previous != validator)
        delete previous;
    m_validators.insert(path, validator);
}

void ConfigDb::addListener(Listener *listener)
{
    const QStringList paths = listener->watchedPaths();
    for (const QString &path : paths) {
        {
            QMutexLocker lock(&m_listenersMutex);
            m_listeners.insert(path, listener);
        }
        QString text;
        const QVariantMap document = readConfig(path, &text, nullptr);
        {
            // The path's other listeners may hold an older text, which must
            // still count as changed for them.
            QMutexLocker lock(&m_listenersMutex);
            if (!m_handed.contains(path))
                m_handed.insert(path, text);
        }
        listener->configurationChanged(path, document);
    }
}

void ConfigDb::followPath(const QString &path)
{
    QString handed;
    {
        QMutexLocker lock(&m_listenersMutex);
        if (!m_listeners.contains(path))
            return;
        handed = m_handed.value(path);
    }
    // A write of this instance's may land between a read and the listeners'
    // calls, and its own call may come first: reading until the text stays
    // as handed leaves the listeners with the stored document.
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        bool failed = false;
        QString text;
        const QVariantMap document = readConfig(path, &text, &failed);
        if (failed || text == handed)
            return;
        QList<Listener *> listeners;
        {
            QMutexLocker lock(&m_listenersMutex);
            m_handed.insert(path, text);
            listeners = m_listeners.values(path);
        }
        for (Listener *listener : listeners)
            listener->configurationChanged(path, document);
        handed = text;
    }
}

void ConfigDb::followAllPaths()
{
    QStringList paths;
    {
        QMutexLocker lock(&m_listenersMutex);
        paths = m_listeners.uniqueKeys();
    }
    for (const QString &path : paths)
        followPath(path);
}

QVariantMap ConfigDb::getConfig(const QString &path)
{
    return readConfig(path, nullptr, nullptr);
}

QVariantMap ConfigDb::readConfig(const QString &path, QString *storedText, bool *failed)
{
    const QString text = parameters()->fetchParameter(path, failed);
    if (storedText)
        *storedText = text;
    {
        QReadLocker lock(&m_parsedLock);
        const auto parsed = m_parsed.constFind(path);
        // The parameter store hands out the very text it was given, so the
        // usual match is the same characters rather than equal ones.
        if (parsed != m_parsed.constEnd() && parsed->text.size() == text.size()
            && (parsed->text.constData() == text.constData() || parsed->text == text))
            return parsed->document;
    }
    const QVariantMap document = QJsonDocument::fromJson(text.toUtf8()).object().toVariantMap();
    keepParsed(path, text, document);
    return document;
}

void ConfigDb::keepParsed(const QString &path, const QString &text, const QVariantMap &document)
{
    QWriteLocker lock(&m_parsedLock);
    m_parsed.insert(path, Parsed{text, document});
}

bool ConfigDb::setConfig(const QString &path, const QVariantMap &document, const QString &user)
{
    // No reader of a stored document expects U+0000 in a text.
    if (holdsNulText(document) || !validate(path, document)) {
        VRK_LOG(Log::LevelInfo, 490, kCategory, "Invalid configuration received", logField("configKey", path));
        VRK_LOG(Log::LevelDump, 491, kCategory, "Received configuration",
                logField("data", audit::maskedSensitiveKeys(document).toMap()));
        return false;
    }

    // Only the audit compares with the stored document.
    const QVariantMap old = user.isEmpty() ? QVariantMap() : getConfig(path);
    QVariantMap readBack;
    const QString text = QString::fromUtf8(compactJson(document, &readBack));
    bool noRow = false;
    bool stored = parameters()->updateParameter(path, text, &noRow);
    // A path without a default document has no row until its first write,
    // and another writer may add that row between our update and our add.
    if (!stored && noRow) {
        stored = parameters()->addParameter(path, text);
        if (!stored)
            stored = parameters()->updateParameter(path, text);
    }
    if (!stored)
        return false;
    // Kept under its text: should another writer's text be stored by now,
    // the next read sees a different text and parses that.
    keepParsed(path, text, readBack);

    if (!user.isEmpty())
        auditChange(path, old, document, user);

    QList<Listener *> listeners;
    {
        QMutexLocker lock(&m_listenersMutex);
        listeners = m_listeners.values(path);
        if (!listeners.isEmpty())
            m_handed.insert(path, text);
    }
    for (Listener *listener : listeners)
        listener->configurationChanged(path, document);
    return true;
}

void ConfigDb::auditChange(const QString &path, const QVariantMap &old, const QVariantMap &document,
                           const QString &user)
{
    // Keys only in the old document count only when everything was removed.
    const QVariantMap &compared = document.isEmpty() ? old : document;
    QList<QVariantList> changes;
    for (auto it = compared.constBegin(); it != compared.constEnd(); ++it) {
        const QString &key = it.key();
        QVariant oldValue = old.value(key);
        QVariant newValue = document.value(key);
        // As JSON values: QVariant's == takes 1 for true and "1" for 1.
        if (jsonEqual(oldValue, newValue))
            continue;
        const QString oldText = audit::maskUserValue(key, oldValue);
        const QString newText = audit::maskUserValue(key, newValue);
        VRK_LOG(Log::LevelInfo, 1120, "audit.config", "Value changed", logField("key", path),
                logField("parameter", key), logField("old", oldText), logField("new", newText),
                logField("user", user));
        changes.append(QVariantList{QStringLiteral("%1.%2").arg(path, key), oldValue, newValue});
    }
    audit(QStringLiteral("settings"), QStringLiteral("update"), user, changes);
}

bool ConfigDb::validate(const QString &path, const QVariantMap &document) const
{
    const Validator *validator = m_validators.value(path, nullptr);
    return validator && validator->isValid(path, document);
}

void ConfigDb::setDefaultIfNull(const QString &path, const QString &defaultText)
{
    if (parameters()->fetchParameter(path).isNull())
        parameters()->addParameter(path, defaultText);
}

void ConfigDb::setCommonDefaults()
{
    const QMap<QString, QString> defaults{
        {QStringLiteral("/admin/config/auditlog"), QStringLiteral("{ \"cleanuprange\": 672 }")},
        {QStringLiteral("/admin/config/certs"), QStringLiteral("{ \"certs\": []}")},
        {QStringLiteral("/admin/config/sessioncookie"), QStringLiteral("{ \"samesite\": \"Lax\"}")},
        {QStringLiteral("/admin/config/ssl"), QStringLiteral("{ \"enabled\": false, \"cert\": \"\" }")},
        {QStringLiteral("/admin/config/user"), QStringLiteral("{ \"lockout_timeout\": 5, \"lockout_attempts\": 3 }")},
        {QStringLiteral("/admin/welcome_wizard"), QStringLiteral("{ \"finished\": false }")},
    };
    for (auto it = defaults.constBegin(); it != defaults.constEnd(); ++it)
        setDefaultIfNull(it.key(), it.value());
}

void ConfigDb::setFeatures(const QMap<int, ConfigFeature *> &features)
{
    for (auto it = features.constBegin(); it != features.constEnd(); ++it) {
        it.value()->setup(m_context->extensionManager, parameters(), this);
        m_context->assets->insert(it.key(), it.value());
    }
    // Taking an unreadable marker for a missing one would run the first
    // set-up again over a database that has already had it.
    bool failed = false;
    const QString marker = parameters()->fetchParameter(kFirstSetup, &failed);
    if (failed)
        throw Exception(QStringLiteral("Failed to read the first set-up marker %1").arg(kFirstSetup));
    if (marker.isNull())
        parameters()->addParameter(kFirstSetup, QStringLiteral("{}"));
}

ConfigFeature *ConfigDb::featureForType(int type) const
{
    const FeatureFactory factory = m_featureFactories.value(type);
    return factory ? factory() : nullptr;
}

void ConfigDb::audit(const QString &type, const QString &action, const QString &user,
                     const QList<QVariantList> &changes)
{
    if (!m_auditLog)
        return;
    QVariantList rows;
    rows.reserve(changes.size());
    for (const QVariantList &change : changes)
        rows.append(QVariant(change));
    m_auditLog->writeConfigAudit(type, action, user, rows);
}

} // namespace vrk::rest
