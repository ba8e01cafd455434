/*
 * Registers every block type the workflow definitions can name. Each entry maps the type string
 * used in a definition's "type" field to a creator function. That function allocates a new block
 * bound to the run's WorkflowContext and returns it as a BaseWorkflowBlock pointer, which the
 * caller then owns.
 */
#include "extensions/workflowblocks/workflowblocks.h"

#include "extensions/workflowblocks/configblocks.h"
#include "extensions/workflowblocks/itemblocks.h"
#include "extensions/workflowblocks/parsejsonbody.h"
#include "extensions/workflowblocks/restblocks.h"
#include "extensions/workflowblocks/validatesession.h"

namespace vrk::workflowblocks {

namespace {
// The lambda captures nothing, so one stateless creator is stored per type, instantiated for each
// Block class.
template <class Block>
void add(workflow::BlockCreators &creators, const char *type)
{
    creators.insert(QString::fromLatin1(type),
                    [](workflow::WorkflowContext *context) -> workflow::BaseWorkflowBlock * { return new Block(context); });
}
} // namespace

// The strings here must match the "type" values written in the definitions exactly, case included.
void registerBlocks(workflow::BlockCreators &creators)
{
    add<Empty>(creators, "Empty");
    add<RestResponse>(creators, "RestResponse");
    add<ErrorRestResponse>(creators, "ErrorRestResponse");
    add<ParseJsonBody>(creators, "ParseJsonBody");
    add<ListItems>(creators, "ListItems");
    add<GetItem>(creators, "GetItem");
    add<CreateItem>(creators, "CreateItem");
    add<ModifyItem>(creators, "ModifyItem");
    add<DeleteItem>(creators, "DeleteItem");
    add<ReorderItem>(creators, "ReorderItem");
    add<GetPage>(creators, "GetPage");
    add<ModifyPage>(creators, "ModifyPage");
    add<ExportConfig>(creators, "ExportConfig");
    add<ImportConfig>(creators, "ImportConfig");
    add<UpgradeConfig>(creators, "UpgradeConfig");
    add<StoreSchema>(creators, "StoreSchema");
    add<StoreSchemaSerial>(creators, "StoreSchemaSerial");
    add<StoreDefaultConfig>(creators, "StoreDefaultConfig");
    add<ValidateSession>(creators, "ValidateSession");
}

} // namespace vrk::workflowblocks
