/*
 * CoreComponents keeps the core settings pointer it is built with, an asset map, a global asset
 * and a private FrontEnd, and hands each of them out by reference. moduleThreads gives an empty
 * list, and requestStop and stop do nothing.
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

class CoreComponents::FrontEnd
{
};

CoreComponents::CoreComponents(CoreConfigLoader *settings) : m_settings(settings) {}

CoreComponents::~CoreComponents() = default;

AssetMap &CoreComponents::assets()
{
    // Returns the member map itself, so assets registered through the reference stay with this
    // object.
    return m_assets;
}

GlobalAsset &CoreComponents::globalAsset()
{
    // Dereferences m_globalAsset without a check, so it must already point at an object before
    // this is called.
    return *m_globalAsset;
}

CoreFrontEnd &CoreComponents::frontEnd()
{
    return *reinterpret_cast<CoreFrontEnd *>(m_frontEnd.get());
}

QList<QThread *> CoreComponents::moduleThreads()
{
    // An empty list, so a caller that waits on or stops these threads has nothing to handle.
    return {};
}

void CoreComponents::requestStop()
{
}

void CoreComponents::stop()
{
}

} // namespace vrk::core
