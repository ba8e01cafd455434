#pragma once
// Base of the blocks that call the configuration store: finds the store in
// the run's asset registry and hands the store's error text to the
// definition's dispatcher.
//
//   class Count : public StoreBlock {
//       bool execute() override { setOutput(store().listItems(option("type").toString()).size()); return true; }
//   };
//
// The store is found through WorkflowContext::assets; without a registry or
// a store there the block fails. The option "errorMessage", which every
// store block declares, names the context key that receives the store's
// error text when a call fails.
//
// Thread safety: a block lives on its run's thread; the store's public calls
// wait for the store's own thread.

#include "common/workflow/baseworkflowblock.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

namespace vrk::schemaconfig {
class SchemaConfig;
} // namespace vrk::schemaconfig

namespace vrk::workflowblocks {

class StoreBlock : public workflow::BaseWorkflowBlock
{
protected:
    explicit StoreBlock(workflow::WorkflowContext *context);

    // Declares an option that names a context key (written as a literal).
    void declareKey(const QString &name, const QString &text, bool optional);
    // Declares an option whose value is a literal or a "&" reference.
    void declareValue(const QString &name, const QString &text, int typeMask, bool optional);

    // Throws vrk::Exception when the run has no store.
    schemaconfig::SchemaConfig &store() const;

    // Puts the error text under the key named by "errorMessage", when that
    // option is given; always false, for `return fail(error);`.
    bool fail(const QString &error);
    // Stores the value under the key named by "output".
    void setOutput(const QVariant &value);
    // The optional "user" for the store's audit records; empty without one.
    QString user();
    // The "id" option as an item id; false when it cannot be one.
    bool itemId(quint64 *id);
    // The names listed in the optional "keys" option (comma separated);
    // empty when none are given.
    QStringList keys();

    // The item with only the listed top-level keys; all of it when the list
    // is empty.
    static QVariantMap keepKeys(const QVariantMap &item, const QStringList &keys);
};

} // namespace vrk::workflowblocks
