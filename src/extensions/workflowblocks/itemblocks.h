#pragma once
// The blocks over the configuration store's items and pages.
//
//   "list": {"type": "ListItems",
//            "options": {"output": "items", "type": "&rest.params.1", "keys": "&rest.query.keys"},
//            "transition": {"default": "reply", "error": "failed"}}
//
// "type" names the item type, "id" the item (or the page), "output" the
// context key for what is read. A failed change leaves the store's error
// text ("DB", "404", "SAME", "IMMUTABLE", "INVALID", "STOPPED" when a stop
// cut it off before it began, "UNKNOWN" when its save may be stored, a
// field or rule message, or nothing) under the key "errorMessage" names. "keys", a comma
// list, keeps only those top-level keys of each item read. "user" names who
// made the change in the store's audit records.

#include "extensions/workflowblocks/storeblock.h"

namespace vrk::workflowblocks {

class ListItems : public StoreBlock
{
public:
    explicit ListItems(workflow::WorkflowContext *context);
    bool execute() override;
};

// A missing item fails the block.
class GetItem : public StoreBlock
{
public:
    explicit GetItem(workflow::WorkflowContext *context);
    bool execute() override;
};

// The new item's id goes under the key "output" names, when given.
class CreateItem : public StoreBlock
{
public:
    explicit CreateItem(workflow::WorkflowContext *context);
    bool execute() override;
};

class ModifyItem : public StoreBlock
{
public:
    explicit ModifyItem(workflow::WorkflowContext *context);
    bool execute() override;
};

class DeleteItem : public StoreBlock
{
public:
    explicit DeleteItem(workflow::WorkflowContext *context);
    bool execute() override;
};

// "modification" is {"id": <item id>, "delta": <positions to move>}, both
// whole numbers; other keys are ignored. Any other shape fails with no error
// text; "INVALID" is left to a type that keeps no order.
class ReorderItem : public StoreBlock
{
public:
    explicit ReorderItem(workflow::WorkflowContext *context);
    bool execute() override;
};

// A page the store lacks fails with "404".
class GetPage : public StoreBlock
{
public:
    explicit GetPage(workflow::WorkflowContext *context);
    bool execute() override;
};

class ModifyPage : public StoreBlock
{
public:
    explicit ModifyPage(workflow::WorkflowContext *context);
    bool execute() override;
};

} // namespace vrk::workflowblocks
