#pragma once
// The blocks over the configuration store as a whole: export, import,
// upgrade of a posted document, the schema, its serial and the default
// document.
//
//   "import": {"type": "ImportConfig",
//              "options": {"item": "&item", "errorMessage": "errorMessage", "user": "&user_name"},
//              "transition": {"default": "imported", "error": "error"}}
//
// "output" names the context key for what is read. A failed import or
// upgrade leaves the store's error text ("SAME" when the import changes
// nothing, "STOPPED" and "UNKNOWN" as for the item blocks) under the key
// "errorMessage" names.

#include "extensions/workflowblocks/storeblock.h"

namespace vrk::workflowblocks {

class ExportConfig : public StoreBlock
{
public:
    explicit ExportConfig(workflow::WorkflowContext *context);
    bool execute() override;
};

class ImportConfig : public StoreBlock
{
public:
    explicit ImportConfig(workflow::WorkflowContext *context);
    bool execute() override;
};

// A document the store cannot bring to its version fails with the reason;
// one that breaks a rule fails too, its converted form still under
// "output".
class UpgradeConfig : public StoreBlock
{
public:
    explicit UpgradeConfig(workflow::WorkflowContext *context);
    bool execute() override;
};

// With "config_only" true, only the schema's "config".
class StoreSchema : public StoreBlock
{
public:
    explicit StoreSchema(workflow::WorkflowContext *context);
    bool execute() override;
};

// {"serial": the serial of the configuration last loaded or imported}.
class StoreSchemaSerial : public StoreBlock
{
public:
    explicit StoreSchemaSerial(workflow::WorkflowContext *context);
    bool execute() override;
};

// The default document the store was built with; an empty one fails.
class StoreDefaultConfig : public StoreBlock
{
public:
    explicit StoreDefaultConfig(workflow::WorkflowContext *context);
    bool execute() override;
};

} // namespace vrk::workflowblocks
