/*
 * Three workflow blocks that end or branch a run. Empty succeeds without touching the context.
 * RestResponse and ErrorRestResponse declare a status option and a body option in their
 * constructors. In execute they read both back through option(), turn the body into compact JSON,
 * and pass code, text and a JSON Content-Type header to fillRestResponse.
 */
#include "extensions/workflowblocks/restblocks.h"

#include "common/base/compactjson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

namespace vrk::workflowblocks {

using namespace workflow;

namespace {
const QString kCode = QStringLiteral("response.code");
const QString kBody = QStringLiteral("response.body");

// A function-local static, built on the first call and then shared by both reply blocks.
const QMap<QString, QString> &jsonHeaders()
{
    static const QMap<QString, QString> headers{{QStringLiteral("Content-Type"), QStringLiteral("application/json")}};
    return headers;
}

void declareCode(BaseWorkflowBlock &block)
{
    // The second field is 0 here, where StoreBlock passes 1 for an optional option, so the status
    // must be given. It may be a literal or a "&" reference.
    block.declaredOptions.insert(kCode, OptionSpec{QStringLiteral("HTTP status"), 0, OptionLiteral | OptionReference,
                                                   TypeNumber});
}
} // namespace

Empty::Empty(WorkflowContext *context)
    : BaseWorkflowBlock(context)
{
}

bool Empty::execute()
{
    return true;
}

RestResponse::RestResponse(WorkflowContext *context)
    : BaseWorkflowBlock(context)
{
    declareCode(*this);
    declaredOptions.insert(kBody, OptionSpec{QStringLiteral("reply body, any value"), 0,
                                             OptionLiteral | OptionReference, TypeValid});
}

// Maps and lists go to compactJson. Any other value is wrapped in a one-element array, so 404
// becomes "[404]" and then "404". An invalid QVariant becomes JSON null, giving "null".
QByteArray RestResponse::jsonText(const QVariant &value)
{
    if (value.type() == QVariant::Map)
        return compactJson(value.toMap());
    if (value.type() == QVariant::List)
        return compactJson(value.toList());
    // A document holds only an object or an array: wrap the value in a
    // one-element array and strip the brackets again.
    const QByteArray text =
        QJsonDocument(QJsonArray{QJsonValue::fromVariant(value)}).toJson(QJsonDocument::Compact);
    // Drops the first and last byte, which are the array brackets added above.
    return text.mid(1, text.size() - 2);
}

bool RestResponse::execute()
{
    // toInt yields 0 for a value that is not a number.
    const int code = option(kCode).toInt();
    return fillRestResponse(code, jsonText(option(kBody)), true, jsonHeaders());
}

ErrorRestResponse::ErrorRestResponse(WorkflowContext *context)
    : BaseWorkflowBlock(context)
{
    declareCode(*this);
    declaredOptions.insert(kBody, OptionSpec{QStringLiteral("error text"), 0, OptionLiteral | OptionReference,
                                             TypeString});
}

bool ErrorRestResponse::execute()
{
    const int code = option(kCode).toInt();
    // The text is always wrapped as {"err": text}, so an empty option still gives a JSON object.
    const QVariantMap body{{QStringLiteral("err"), option(kBody).toString()}};
    return fillRestResponse(code, compactJson(body), true, jsonHeaders());
}

} // namespace vrk::workflowblocks
