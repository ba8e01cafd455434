/*
 * Provides the base for workflow blocks. run() stores the block's options and calls the subclass's
 * execute(), turning an Exception into a false result. execute() reads its inputs through
 * option(), which checks each name against declaredOptions, resolves "&" references from the
 * context's values and checks the result against the option's type mask. fillRestResponse() builds
 * a response and hands it to the "rest" channel through sendToFrontend(), which marks the context
 * once a final response has been sent.
 */
#include "common/workflow/baseworkflowblock.h"

#include "common/audit/auditlog.h"
#include "common/base/exception.h"
#include "common/communication/basechannel.h"
#include "common/log/logger.h"
#include "common/protocol/BackendMsg.pb.h"

#include <QThread>

namespace vrk::workflow {

namespace {
const char *const kCategory = "common.workflow";

QString loggedValue(const QVariant &value, const OptionSpec &spec)
{
    // Secret options are logged as "***"; any other value goes through the audit masking on a
    // local copy.
    if (spec.flags & OptionSecret)
        return QStringLiteral("***");
    QVariant copy = value;
    return audit::maskSensitiveKeys(copy);
}

bool isNumberType(const QVariant &value)
{
    switch (int(value.type())) {
    case QVariant::Int:
    case QVariant::UInt:
    case QVariant::LongLong:
    case QVariant::ULongLong:
    case QVariant::Double:
        return true;
    default:
        return false;
    }
}

bool passesBit(const QVariant &value, int bit)
{
    switch (bit) {
    case TypeText:
        return !value.toString().isEmpty();
    case TypeNumber: {
        if (isNumberType(value))
            return true;
        bool ok = false;
        // Text such as "42" counts as a number; "4.2" does not, because toInt() fails on it.
        value.toInt(&ok);
        return ok;
    }
    case TypeList:
        return value.type() == QVariant::List || value.type() == QVariant::StringList;
    case TypeMap:
        return value.type() == QVariant::Map;
    case TypeBool:
        return value.type() == QVariant::Bool;
    case TypeValid:
        return value.isValid();
    case TypeString:
        // Unlike TypeText, this bit also accepts an empty string.
        return value.canConvert<QString>();
    default:
        return false;
    }
}
} // namespace

BaseWorkflowBlock::BaseWorkflowBlock(WorkflowContext *context)
    : m_context(context)
{
}

BaseWorkflowBlock::~BaseWorkflowBlock() = default;

bool BaseWorkflowBlock::run(const QVariantMap &options)
{
    // A block started after the thread was asked to stop fails at once without calling execute().
    if (QThread::currentThread()->isInterruptionRequested())
        return false;
    values = options;
    try {
        return execute();
    } catch (const RestException &e) {
        VRK_LOG(Log::LevelDebug, 1113, kCategory, "Workflow block ended with REST exception",
                logField("workflow_id", static_cast<const QObject *>(QThread::currentThread())),
                logField("error", e.message()));
        // A REST failure leaves its code and message in the context for later blocks; the message
        // is stored both as an {"err": ...} map and as plain text.
        m_context->values.insert(QStringLiteral("_errorCode"), e.code());
        m_context->values.insert(QStringLiteral("_errorMsg"), QVariantMap{{QStringLiteral("err"), e.message()}});
        m_context->values.insert(QStringLiteral("_errorMsgString"), e.message());
        return false;
    } catch (const Exception &e) {
        VRK_LOG(Log::LevelDebug, 97, kCategory, "Workflow block ended with exception",
                logField("workflow_id", static_cast<const QObject *>(QThread::currentThread())),
                logField("error", e.message()));
        return false;
    }
}

QVariant BaseWorkflowBlock::option(const QString &name)
{
    const auto specIt = declaredOptions.constFind(name);
    // Asking for an undeclared name throws, so each option() call a block makes must match its
    // declaredOptions.
    if (specIt == declaredOptions.cend())
        throw Exception(QStringLiteral("Block do not have option '%1'").arg(name));
    const OptionSpec &spec = specIt.value();

    const auto rawIt = values.constFind(name);
    if (rawIt == values.cend()) {
        if (spec.optional)
            return {};
        throw Exception(QStringLiteral("Required option missing '%1'").arg(name));
    }
    const QVariant &raw = rawIt.value();

    QVariant resolved;
    bool fromContext = false;
    if (spec.flags & OptionReference) {
        const QString text = raw.toString();
        // Only text starting with "&" is read from the context; any other text falls through to
        // the literal path, if the spec allows one.
        if (text.startsWith(QLatin1Char('&'))) {
            fromContext = true;
            resolved = m_context->values.value(text.mid(1));
            // An absent context value gives an invalid QVariant, which counts as a bad reference.
            if (!resolved.isValid()) {
                if (spec.optional)
                    return {};
                throw Exception(QStringLiteral("Required option '%1' use invalid reference '%2'").arg(name, text));
            }
        }
    }
    if ((spec.flags & OptionLiteral) && !resolved.isValid())
        resolved = raw;
    // This is reached by a reference-only option written without "&", or by a spec that sets
    // neither flag.
    if (!resolved.isValid())
        throw Exception(QStringLiteral("No value available for option '%1'").arg(name));

    if (resolved.type() == QVariant::Map) {
        VRK_LOG(Log::LevelDebug, 2647, kCategory, "BlockOptionValue raw", logField("name", name),
                logField("value", loggedValue(resolved, spec)));
        // Only a map written in the definition has references of its own. A
        // map taken from the run (a posted body, a stored item) is data: its
        // "&" texts stay text, or a client could copy other values of the
        // run (its own key among them) into what is stored, answered or
        // logged. One level only: nested values and the keys are the
        // block's own business.
        if (!fromContext) {
            // Example: {"id": "&item.id", "name": "x"} from the definition becomes {"id": <the
            // context value of item.id>, "name": "x"}; an unknown reference gives an invalid
            // value, not an error.
            QVariantMap map = resolved.toMap();
            for (auto it = map.begin(); it != map.end(); ++it) {
                const QString text = it.value().toString();
                if (text.startsWith(QLatin1Char('&')))
                    it.value() = m_context->values.value(text.mid(1));
            }
            resolved = map;
        }
    }
    VRK_LOG(Log::LevelDebug, 2648, kCategory, "BlockOptionValue", logField("name", name),
            logField("value", loggedValue(resolved, spec)));

    // The check runs after resolution, so it tests the resolved value's type, not the written
    // text.
    if (!passesTypeMask(resolved, spec.typeMask))
        throw Exception(QStringLiteral("Invalid value type for option '%1'").arg(name));
    return resolved;
}

bool BaseWorkflowBlock::passesTypeMask(const QVariant &value, int typeMask)
{
    // The loop doubles through each bit from TypeText to TypeString. The value passes if any bit
    // set in the mask accepts it, so a mask of 0 rejects every value.
    for (int bit = TypeText; bit <= TypeString; bit <<= 1) {
        if ((typeMask & bit) && passesBit(value, bit))
            return true;
    }
    return false;
}

// A block that does not override execute() always fails.
bool BaseWorkflowBlock::execute() { return false; }

bool BaseWorkflowBlock::sendToFrontend(protocol::BackendMsg *message)
{
    auto *channel = qobject_cast<communication::BaseChannel *>(m_context->objects.value(QStringLiteral("rest")));
    if (!channel) {
        // With no channel to take the message, it is freed here before throwing.
        delete message;
        throw WorkflowException(QStringLiteral("Cannot send message to Frontend"));
    }
    // The channel owns the message from here on.
    const bool final = message->has_response() && message->response().last();
    const int code = final ? int(message->response().code()) : 0;
    if (!channel->waitForSend(message, communication::BaseChannel::defaultSendTimeout()))
        throw WorkflowException(QStringLiteral("Cannot send message to Frontend"));
    // Only a last response that was delivered marks the context and records its status code.
    if (final) {
        m_context->finalResponseSent = true;
        m_context->noteAnswer(code);
    }
    return true;
}

bool BaseWorkflowBlock::fillRestResponse(int code, const QByteArray &body, bool last,
                                         const QMap<QString, QString> &headers)
{
    auto *message = new protocol::BackendMsg;
    auto *response = message->mutable_response();
    response->set_code(code);
    response->set_body(body.constData(), size_t(body.size()));
    response->set_last(last);
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        auto *header = response->add_headers();
        header->set_key(it.key().toStdString());
        header->set_value(it.value().toStdString());
    }
    return sendToFrontend(message);
}

} // namespace vrk::workflow
