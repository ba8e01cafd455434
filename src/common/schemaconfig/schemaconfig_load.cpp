#include "common/schemaconfig/schemaconfig.h"

#include "common/base/exception.h"
#include "common/log/logger.h"
#include "common/schemaconfig/schemaconfigupgrader.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMutexLocker>

#include <exception>
#include <utility>

namespace vrk::schemaconfig {

namespace {

const char kCategory[] = "common.base";

// Publishes a copy and keeps it in place of configuration only when it was
// stored, so a store-time pre-processor that throws leaves the loaded
// configuration as it was. A failure to store never undoes the load.
bool publishLoaded(SchemaConfig &store, SchemaConfig::Configuration &configuration)
{
    SchemaConfig::Configuration published = configuration;
    try {
        if (!store.publishConfiguration(published))
            return false;
    } catch (const std::exception &) {
        return false;
    }
    configuration = std::move(published);
    return true;
}

// Fills configuration from document; on a refusal logs it and fails the
// start-up load.
bool validateLoaded(SchemaConfig &store, QVariantMap document, SchemaConfig::Configuration &configuration)
{
    try {
        store.validateConfiguration(std::move(document), configuration);
    } catch (const Exception &e) {
        VRK_LOG(Log::LevelError, 1706, kCategory, "Unable to load configuration, revert to previous one",
                logField("reason", e.message()));
        store.failStartupLoad(e.message());
        return false;
    } catch (const std::exception &e) {
        store.failStartupLoad(QString::fromLocal8Bit(e.what()));
        throw;
    }
    return true;
}

} // namespace

// A load that also stores publishes before it takes the configuration: its
// waiters and readers meet it as stored, in one commit.

void SchemaConfig::loadDefaultConfig_slot()
{
    Configuration copy = *m_current;
    try {
        validateConfiguration(m_defaultConfiguration, copy);
    } catch (const Exception &e) {
        VRK_LOG(Log::LevelError, 1702, kCategory, "Unable to load default configuration",
                logField("error", e.message()));
        failStartupLoad(e.message());
        return;
    } catch (const std::exception &e) {
        // Not ours to handle, but nobody waits for a load that never comes.
        failStartupLoad(QString::fromLocal8Bit(e.what()));
        throw;
    }
    const bool stored = publishLoaded(*this, copy);
    takeLoaded(std::move(copy));
    // Another instance may have stored its default first: that one is then
    // loaded instead.
    if (!stored && !reloadAfterConflict())
        VRK_LOG(Log::LevelError, 1703, kCategory, "Unable to save default configuration");
}

void SchemaConfig::loadNewConfiguration_slot(QString newConfiguration)
{
    loadStoredConfiguration(newConfiguration);
}

bool SchemaConfig::loadStoredConfiguration(const QString &newConfiguration)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(newConfiguration.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        VRK_LOG(Log::LevelError, 1704, kCategory, "Unable to parse default value as JSON",
                logField("error", parseError.errorString()));
        failStartupLoad(parseError.errorString());
        return false;
    }
    if (!document.isObject()) {
        VRK_LOG(Log::LevelError, 1705, kCategory, "Invalid JSON provided for default value");
        failStartupLoad(QStringLiteral("Invalid JSON provided for default value"));
        return false;
    }

    // Back to 0 on every way out, so no later load repairs what it should refuse.
    struct RepairScope
    {
        std::atomic<int> &count;
        explicit RepairScope(std::atomic<int> &c) : count(c) { count.store(1); }
        ~RepairScope() { count.store(0); }
    } repairing(m_repairCount);

    QVariantMap map = document.object().toVariantMap();
    const double version = SchemaConfigUpgrader::documentVersion(map);
    Configuration loaded = *m_current;
    if (!validateLoaded(*this, std::move(map), loaded))
        return false;
    // Upgraded or repaired: the database still holds the old form.
    const bool republish =
        !SchemaConfigUpgrader::sameVersion(version, loaded.schemaVersion) || m_repairCount.load() > 1;
    const bool stored = republish && publishLoaded(*this, loaded);
    takeLoaded(std::move(loaded));
    if (republish && !stored && !reloadAfterConflict())
        VRK_LOG(Log::LevelError, 2555, kCategory, "Unable to save updated configuration");
    return true;
}

bool SchemaConfig::loadNewConfigurationVariant_slot(QVariantMap newConfiguration)
{
    Configuration copy = *m_current;
    if (!validateLoaded(*this, std::move(newConfiguration), copy))
        return false;
    takeLoaded(std::move(copy));
    return true;
}

void SchemaConfig::takeLoaded(Configuration &&loaded)
{
    commit(std::move(loaded));
    m_loadedSerial.store(m_current->configSerial, std::memory_order_release);
    // Under the lock, so a waiter between its test and its wait cannot miss
    // the wake-up.
    QMutexLocker lock(&m_loadMutex);
    m_loaded.store(1, std::memory_order_release);
    m_loadCondition.wakeAll();
}

bool SchemaConfig::waitForConfigurationLoaded(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QMutexLocker lock(&m_loadMutex);
    while (m_loaded.load(std::memory_order_acquire) == 0 && !m_startupLoadFailed) {
        if (!m_loadCondition.wait(&m_loadMutex, deadline))
            break;
    }
    return m_loaded.load(std::memory_order_acquire) != 0;
}

QString SchemaConfig::loadFailure() const
{
    QMutexLocker lock(&m_loadMutex);
    return m_loadFailure;
}

void SchemaConfig::failStartupLoad(const QString &reason)
{
    QMutexLocker lock(&m_loadMutex);
    // Once a configuration is loaded, a later failed load is no start-up
    // failure: the loaded one stays in service.
    if (m_loaded.load(std::memory_order_acquire) != 0)
        return;
    m_startupLoadFailed = true;
    m_loadFailure = reason;
    m_loadCondition.wakeAll();
}

} // namespace vrk::schemaconfig
