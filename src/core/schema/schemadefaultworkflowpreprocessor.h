#pragma once
// The first step of reading a workflow template: a template without a
// definition of its own (an empty "workflow", or one marked "default") gets
// the built-in definition ":/workflows/filescan_all.workflow" with "default"
// true; any other definition is marked "default" false. A built-in template
// ("mutable" false, named exactly "Default", "Skip images" or "Executables
// only") gets its fixed option values.
//
//   vrk::core::SchemaDefaultWorkflowPreProcessor defaults;
//   store.addPreProcessor("workflow", &defaults);   // first of the chain
//
// Thread safety: stateless; preprocess runs on many threads at once.

#include "common/schemaconfig/schemaconfig.h"

#include <QVariantMap>

namespace vrk::core {

// The built-in definition as a map; empty when the resource is missing or
// is not a JSON object. Read and parsed once, on first use from any thread;
// each call hands out a copy.
QVariantMap loadDefaultWorkflowDefinition();

class SchemaDefaultWorkflowPreProcessor : public schemaconfig::SchemaConfig::PreProcessor
{
public:
    QVariantMap preprocess(const QVariantMap &item) const override;
};

} // namespace vrk::core
