#pragma once
// Fills the option values that a template using the built-in default
// definition lacks from the table of default option values; values it has
// stay, whatever their type. Templates with a definition of their own pass
// unchanged.
//
//   store.addPreProcessor("workflow", &defaultOptions);   // after SchemaDefaultWorkflowPreProcessor
//
// Thread safety: stateless; preprocess runs on many threads at once.

#include "common/schemaconfig/schemaconfig.h"

namespace vrk::core {

class SchemaWorkflowDefaultOptionsPreProcessor : public schemaconfig::SchemaConfig::PreProcessor
{
public:
    QVariantMap preprocess(const QVariantMap &item) const override;
};

} // namespace vrk::core
