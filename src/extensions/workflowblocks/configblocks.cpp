/*
 * Each block runs one operation on the whole configuration through store(). For a read, it puts
 * what came back under the context key "output" names, using setOutput. The constructors only
 * declare options; execute reads them with option(). An empty document or a false result from the
 * store goes to fail, and execute returns what fail returns.
 */
#include "extensions/workflowblocks/configblocks.h"

#include "common/schemaconfig/schemaconfig.h"

namespace vrk::workflowblocks {

using namespace workflow;

namespace {
const QString kOutput = QStringLiteral("output");
const QString kUser = QStringLiteral("user");
} // namespace

ExportConfig::ExportConfig(WorkflowContext *context)
    : StoreBlock(context)
{
    declareKey(kOutput, QStringLiteral("context key for the exported document"), false);
}

bool ExportConfig::execute()
{
    QVariantMap document;
    store().exportConfig(&document);
    // An empty document is the only sign of a failed export here, so the block fails with no error
    // text and writes no output.
    if (document.isEmpty())
        return fail(QString());
    setOutput(document);
    return true;
}

ImportConfig::ImportConfig(WorkflowContext *context)
    : StoreBlock(context)
{
    declareValue(QStringLiteral("item"), QStringLiteral("the document to import"), TypeMap, false);
    declareValue(kUser, QStringLiteral("user named in the audit records"), TypeString, true);
}

bool ImportConfig::execute()
{
    QString error;
    // fail runs only when importConfig returns false, and it gets the error text the store left.
    return store().importConfig(option(QStringLiteral("item")).toMap(), user(), &error) || fail(error);
}

UpgradeConfig::UpgradeConfig(WorkflowContext *context)
    : StoreBlock(context)
{
    declareValue(QStringLiteral("config"), QStringLiteral("the document to upgrade"), TypeMap, false);
    declareKey(kOutput, QStringLiteral("context key for the upgraded document"), false);
}

bool UpgradeConfig::execute()
{
    QVariantMap upgraded;
    QString error;
    store().upgradeConfiguration(option(QStringLiteral("config")).toMap(), &upgraded, &error);
    // Output is set before the error check, so a converted document that broke a rule stays under
    // "output" even though the block then fails.
    if (!upgraded.isEmpty())
        setOutput(upgraded);
    // An empty result fails even when error is empty, and then it fails with no text.
    if (!error.isEmpty() || upgraded.isEmpty())
        return fail(error);
    return true;
}

StoreSchema::StoreSchema(WorkflowContext *context)
    : StoreBlock(context)
{
    declareKey(kOutput, QStringLiteral("context key for the schema"), false);
    declareValue(QStringLiteral("config_only"), QStringLiteral("only the schema's \"config\""), TypeBool, true);
}

bool StoreSchema::execute()
{
    // A missing "config_only" converts to false, so the whole schema is returned.
    setOutput(store().getSchema(option(QStringLiteral("config_only")).toBool()));
    return true;
}

StoreSchemaSerial::StoreSchemaSerial(WorkflowContext *context)
    : StoreBlock(context)
{
    declareKey(kOutput, QStringLiteral("context key for {\"serial\": serial}"), false);
}

bool StoreSchemaSerial::execute()
{
    qint32 serial = 0;
    // The store's return value is not checked; if it does not write serial, the reply is
    // {"serial": 0}.
    store().getLoadedSerial(&serial);
    setOutput(QVariantMap{{QStringLiteral("serial"), serial}});
    return true;
}

StoreDefaultConfig::StoreDefaultConfig(WorkflowContext *context)
    : StoreBlock(context)
{
    declareKey(kOutput, QStringLiteral("context key for the default document"), false);
}

bool StoreDefaultConfig::execute()
{
    QVariantMap document;
    store().getDefaultConfiguration(&document);
    if (document.isEmpty())
        return fail(QString());
    setOutput(document);
    return true;
}

} // namespace vrk::workflowblocks
