/*
 * Builds the core's workflow plug-ins from one set of services and hands them to a configuration
 * store. The constructor checks the services first, then creates the read-time steps, the
 * store-time step and the named generators, all owned here through unique_ptr. registerWith passes
 * the store raw pointers only, so this object must stay alive while the store uses them. The
 * read-time steps are registered in the order they were pushed, and later steps rely on what
 * earlier ones put into the item.
 */
#include "core/schema/coreschemaplugins.h"

#include "common/base/exception.h"
#include "core/schema/coreschemaasymkeygenerator.h"
#include "core/schema/coreschemacertgenerator.h"
#include "core/schema/coreschemaenginegenerator.h"
#include "core/schema/coreschemarolegenerator.h"
#include "core/schema/schemadefaultworkflowpreprocessor.h"
#include "core/schema/schemaworkflowarchivepreprocessor.h"
#include "core/schema/schemaworkflowdefaultoptionspreprocessor.h"
#include "core/schema/schemaworkflowdlppreprocessor.h"
#include "core/schema/schemaworkflowdspreprocessor.h"
#include "core/schema/schemaworkflowpreprocessor.h"
#include "core/schema/schemaworkflowstorepreprocessor.h"
#include "core/schema/schemaworkflowvulnerabilitypreprocessor.h"

#include <QStringLiteral>

namespace vrk::core {

namespace {

// The one type key under which every pre-processor of this file is registered.
const QString kWorkflowType = QStringLiteral("workflow");

// Refused here rather than on the first read, where a null service would
// only show as a crash deep inside the store.
void requireServices(const CoreSchemaServices &services)
{
    // The certificate manager is not listed because the services struct allows it to be null.
    const std::pair<bool, const char *> required[] = {
        {services.rules != nullptr, "the rule feature"},
        {services.roles != nullptr, "the role feature"},
        {services.keys != nullptr, "the asymmetric-key store"},
        {services.updatePool != nullptr, "the update pool"},
        {services.agentPool != nullptr, "the agent pool"},
    };
    // The checks run in list order, so the exception names the first gap in this order: with both
    // roles and keys null, the message names "the role feature".
    for (const auto &[present, name] : required) {
        if (!present)
            throw vrk::Exception(QStringLiteral("Workflow template plug-ins need %1").arg(QLatin1String(name)));
    }
}

} // namespace

CoreSchemaPlugins::CoreSchemaPlugins(const CoreSchemaServices &services)
{
    // Runs before any plug-in is built, so no plug-in is ever created holding one of the checked
    // services as null.
    requireServices(services);

    // The default-definition step runs first because the next step reads the "default" flag it
    // sets on "workflow".
    m_readTime.push_back(std::make_unique<SchemaDefaultWorkflowPreProcessor>());
    m_readTime.push_back(std::make_unique<SchemaWorkflowDefaultOptionsPreProcessor>());
    // The form step must come before the engine steps: those look up sections in the "workflow_ui"
    // list that this step builds.
    m_readTime.push_back(std::make_unique<SchemaWorkflowPreProcessor>(services.rules));
    m_readTime.push_back(std::make_unique<SchemaWorkflowDLPPreProcessor>(services.agentPool));
    m_readTime.push_back(std::make_unique<SchemaWorkflowArchivePreProcessor>(services.agentPool));
    m_readTime.push_back(std::make_unique<SchemaWorkflowVulnerabilityPreProcessor>(services.agentPool));
    m_readTime.push_back(std::make_unique<SchemaWorkflowDSPreProcessor>(services.agentPool));

    // The store-time step is registered separately and runs on stored items, not on reads.
    m_storeTime = std::make_unique<SchemaWorkflowStorePreProcessor>();

    // Each string is the name the store files the generator under; the generators keep the service
    // pointers given here.
    m_generators.emplace_back(QStringLiteral("role_selector_values"),
                              std::make_unique<CoreSchemaRoleGenerator>(services.roles));
    m_generators.emplace_back(QStringLiteral("cert_selector_values"),
                              std::make_unique<CoreSchemaCertGenerator>(services.certificates));
    m_generators.emplace_back(QStringLiteral("asymmetric_key_select_value"),
                              std::make_unique<CoreSchemaAsymKeyGenerator>(services.keys));
    m_generators.emplace_back(QStringLiteral("engine_selector_values"),
                              std::make_unique<CoreSchemaEngineGenerator>(services.updatePool));
}

CoreSchemaPlugins::~CoreSchemaPlugins() = default;

// Hands out get() pointers only; ownership of every plug-in stays with this object.
void CoreSchemaPlugins::registerWith(schemaconfig::SchemaConfig &store) const
{
    for (const auto &preProcessor : m_readTime)
        store.addPreProcessor(kWorkflowType, preProcessor.get());
    store.addStorePreProcessor(kWorkflowType, m_storeTime.get());
    for (const auto &[name, generator] : m_generators)
        store.addGenerator(name, generator.get());
}

} // namespace vrk::core
