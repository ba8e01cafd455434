#pragma once
// The core's plug-ins of the configuration store, created together and
// registered as the core start-up registers them: for "workflow" the seven
// read-time pre-processors in chain order (default definition, default
// option values, option form, DLP, archive, vulnerability, ds) and the
// store-time one, and the four selector value generators.
//
//   vrk::core::CoreSchemaPlugins plugins({&rules, &roles, &certificates, &keys, &updatePool, &agentPool});
//   plugins.registerWith(store);   // before the first load
//
// The store keeps only pointers, so the plug-ins must outlive the store's
// use of them.
//
// Thread safety: build and register on one thread; the plug-ins themselves
// run on any thread.

#include "common/schemaconfig/schemaconfig.h"

#include <QString>

#include <memory>
#include <utility>
#include <vector>

namespace vrk::rest {
class AsymmetricKeyManager;
class CertManager;
class RoleFeature;
class RuleFeature;
} // namespace vrk::rest

namespace vrk::update {
class UpdatePool;
} // namespace vrk::update

namespace vrk::core {

class AgentPool;

struct CoreSchemaServices
{
    rest::RuleFeature *rules = nullptr;
    rest::RoleFeature *roles = nullptr;
    // May be null: the certificate choice is then "None" alone.
    rest::CertManager *certificates = nullptr;
    rest::AsymmetricKeyManager *keys = nullptr;
    update::UpdatePool *updatePool = nullptr;
    AgentPool *agentPool = nullptr;
};

class CoreSchemaPlugins
{
public:
    // Throws vrk::Exception naming the first service that is missing.
    explicit CoreSchemaPlugins(const CoreSchemaServices &services);
    ~CoreSchemaPlugins();

    CoreSchemaPlugins(const CoreSchemaPlugins &) = delete;
    CoreSchemaPlugins &operator=(const CoreSchemaPlugins &) = delete;

    void registerWith(schemaconfig::SchemaConfig &store) const;

private:
    std::vector<std::unique_ptr<schemaconfig::SchemaConfig::PreProcessor>> m_readTime;
    std::unique_ptr<schemaconfig::SchemaConfig::PreProcessor> m_storeTime;
    std::vector<std::pair<QString, std::unique_ptr<schemaconfig::SchemaConfig::SchemaConfigGenerator>>> m_generators;
};

} // namespace vrk::core
