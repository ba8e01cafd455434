#pragma once
// Before a configuration is stored, drops from each workflow template what
// reading it builds again: the option form always, the built-in default
// definition, and both the definition and option values of a template that
// cannot be changed ("mutable" false).
//
//   vrk::core::SchemaWorkflowStorePreProcessor strip;
//   store.addStorePreProcessor("workflow", &strip);
//
// Thread safety: stateless.

#include "common/schemaconfig/schemaconfig.h"

namespace vrk::core {

class SchemaWorkflowStorePreProcessor : public schemaconfig::SchemaConfig::PreProcessor
{
public:
    QVariantMap preprocess(const QVariantMap &item) const override;
};

} // namespace vrk::core
