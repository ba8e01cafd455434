/*
 * Defines the staged set-up steps of CoreComponents. As defined here, each void step returns
 * without effect and the two wait steps report false without reading the stop flag. Every step
 * that yields a thread returns null, so a caller that starts, joins or stops a returned thread
 * needs to check it first.
 */
#include "core/corecomponents.h"

#include "common/audit/auditlog.h"
#include "common/base/globalasset.h"
#include "common/extension/extensionmanager.h"
#include "common/rest/config/asymmetrickeymanager.h"
#include "common/rest/config/baseconfig.h"
#include "common/rest/config/certmanager.h"
#include "common/rest/config/configdb.h"
#include "common/rest/restbackend.h"
#include "common/rest/users/ssomanager.h"
#include "common/rest/users/usermanager.h"
#include "common/schemaconfig/schemaconfig.h"
#include "common/schemaconfig/schemaconfigupgrader.h"
#include "common/schemaconfig/schemadb.h"
#include "common/update/packagedatabase.h"
#include "common/workflow/workflowfactory.h"
#include "common/workflow/workflowmanager.h"
#include "core/auditlogsettingslistener.h"
#include "core/basedownloader.h"
#include "core/cloud.h"
#include "core/clouddb.h"
#include "core/communication/agentpool.h"
#include "core/communication/corecommunicationmanager.h"
#include "core/config/coreconfigloader.h"
#include "core/dbupdater.h"
#include "core/dlpstorage.h"
#include "core/quarantine.h"
#include "core/sandbox.h"
#include "core/sandboxdb.h"
#include "core/sanitizedstorage.h"
#include "core/sanitizedwebhookresponser.h"
#include "core/scandb.h"
#include "core/scandbprivate.h"
#include "core/schema/coreschemaplugins.h"
#include "core/update/updatepool.h"
#include "core/update/yarapackagegenerator.h"
#include "core/update/yararulesfeature.h"
#include "core/updatedownloaderlistener.h"
#include "core/webhookresponser.h"
#include "core/workflow/syncfilescanmonitor.h"
#include "core/workflow/syncfilescanresponser.h"

namespace vrk::core {

// databaseInfo is ignored; no module is set up from it.
void CoreComponents::setupDatabaseModules(const QVariantMap &databaseInfo)
{
    Q_UNUSED(databaseInfo);
}

void CoreComponents::setupAuditTrailDatabase()
{
}

void CoreComponents::registerCoreConfiguration()
{
}

void CoreComponents::setupComponentTDatabase()
{
}

void CoreComponents::registerSchemaPlugins()
{
}

void CoreComponents::setupYaraPackageGenerator()
{
}

void CoreComponents::registerSettingsListeners()
{
}

void CoreComponents::giveAgentPoolRuleFeature()
{
}

void CoreComponents::setupUserManager()
{
}

void CoreComponents::setupAsymmetricKeysDatabase()
{
}

// sharedMode is ignored; no cache is created in either mode.
void CoreComponents::initScanCache(bool sharedMode)
{
    Q_UNUSED(sharedMode);
}

void CoreComponents::initStorages()
{
}

void CoreComponents::setupCloudDatabase()
{
}

void CoreComponents::initQuarantine()
{
}

void CoreComponents::setupSandboxDatabase()
{
}

void CoreComponents::setupComponentQ()
{
}

void CoreComponents::initSingleSignOn()
{
}

void CoreComponents::startUpdatePool()
{
}

// Returns false at once and never reads stop, so it neither waits nor reacts to a stop request.
bool CoreComponents::waitForUpdatePool(const std::atomic<bool> &stop)
{
    Q_UNUSED(stop);
    return false;
}

// Gives no thread; componentM, componentN and componentR below behave the same.
QThread *CoreComponents::componentI()
{
    return nullptr;
}

void CoreComponents::setupSchemaDatabase()
{
}

// Like waitForUpdatePool, answers false at once without reading stop.
bool CoreComponents::waitForConfiguration(const std::atomic<bool> &stop)
{
    Q_UNUSED(stop);
    return false;
}

QThread *CoreComponents::componentM()
{
    return nullptr;
}

QThread *CoreComponents::componentN()
{
    return nullptr;
}

QThread *CoreComponents::componentR()
{
    return nullptr;
}

void CoreComponents::processIgnitionFile()
{
}

// Returns null, so requestHandOffStop may be handed a null handOff; it ignores its argument either
// way.
QThread *CoreComponents::newHandOffThread()
{
    return nullptr;
}

void CoreComponents::requestHandOffStop(QThread *handOff)
{
    Q_UNUSED(handOff);
}

// Leaves *stopFlag untouched and returns null, so a caller must not expect this call to have set
// the flag pointer.
QThread *CoreComponents::componentO(std::atomic<bool> **stopFlag)
{
    Q_UNUSED(stopFlag);
    return nullptr;
}

} // namespace vrk::core
