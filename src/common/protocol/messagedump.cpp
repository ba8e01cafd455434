/*
 * Produces a text dump of a protobuf message with its secrets masked, working on a copy so the
 * caller's message keeps its values. redact walks the copy's set fields by reflection. A string
 * field whose name isSensitiveKey flags becomes ***, a bytes field becomes its length, and a
 * nested message passes through redactChild. Any other string that parses as a JSON object or
 * array has its secret members masked in place. Key/value pairs are judged by their key's text
 * rather than their field names, a data-channel task loses its key, and unknown fields are cleared
 * at each level.
 */
#include "common/protocol/messagedump.h"

#include "common/base/sensitivekeys.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>
#include <string>

namespace vrk::protocol {

namespace {
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The text every hidden value becomes; a hidden JSON member becomes this same text as a JSON
// string.
const std::string kHidden = "***";

bool isSecretName(const std::string &fieldName)
{
    return vrk::isSensitiveKey(QString::fromStdString(fieldName));
}

// Stands in for a bytes field so the dump shows only its size: a 5-byte field gives "<5 bytes>".
std::string lengthText(size_t size) { return "<" + std::to_string(size) + " bytes>"; }

// Header lists carry cookies and authorisations in their values.
bool isHeaderList(const FieldDescriptor *field)
{
    return field->type() == FieldDescriptor::TYPE_MESSAGE && field->name() == "headers";
}

const FieldDescriptor *singleString(const Message &message, const char *name)
{
    const FieldDescriptor *field = message.GetDescriptor()->FindFieldByName(name);
    // Null for an absent, repeated or non-string field, so a message that only partly looks like a
    // pair counts as no pair.
    return field && field->cpp_type() == FieldDescriptor::CPPTYPE_STRING && !field->is_repeated() ? field : nullptr;
}

// A key and a value: a header or a query parameter.
bool isPair(const Message &message)
{
    return singleString(message, "key") && singleString(message, "value");
}

void hideString(Message *message, const char *name)
{
    const FieldDescriptor *field = singleString(*message, name);
    const Reflection *r = message->GetReflection();
    // An unset field stays unset, so hiding never adds a field the message did not carry.
    if (field && r->HasField(*message, field))
        r->SetString(message, field, kHidden);
}

// A task that asks an agent for a data channel carries the channel's key as
// its id and workflow: whoever reads it could claim the channel first.
void redactDataChannelKey(Message *task)
{
    const FieldDescriptor *open = task->GetDescriptor()->FindFieldByName("open_data_channel");
    const Reflection *r = task->GetReflection();
    // Only a task whose open_data_channel submessage is set loses its task_id and the submessage's
    // workflow; any other message passes untouched.
    if (!open || open->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || !r->HasField(*task, open))
        return;
    hideString(task, "task_id");
    hideString(r->MutableMessage(task, open), "workflow");
}

bool maskJson(QJsonValue &value, int depth);

// A text that is itself a JSON object or array (a value inside a JSON
// document may be one too); true when a secret was masked in it.
bool maskJsonText(QString &text, int depth)
{
    const QString trimmed = text.trimmed();
    // Depth grows only when a string is parsed anew as JSON, so at most 17 nested levels of JSON
    // inside strings are opened. Deeper ones, and any text not starting with { or [, are left as
    // they are.
    if (depth > 16 || !(trimmed.startsWith(QLatin1Char('{')) || trimmed.startsWith(QLatin1Char('['))))
        return false;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(trimmed.toUtf8(), &error);
    // Text that starts like JSON but does not parse is kept unchanged.
    if (error.error != QJsonParseError::NoError)
        return false;
    QJsonValue value = document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
    // With nothing masked the text keeps its original spacing instead of being rewritten.
    if (!maskJson(value, depth + 1))
        return false;
    const QJsonDocument masked = value.isObject() ? QJsonDocument(value.toObject()) : QJsonDocument(value.toArray());
    // A masked document is written back compact, so its whitespace may differ from the input.
    text = QString::fromUtf8(masked.toJson(QJsonDocument::Compact));
    return true;
}

bool maskJson(QJsonValue &value, int depth)
{
    bool changed = false;
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            QJsonValue member = it.value();
            // A secret member that is null is left null.
            if (vrk::isSensitiveKey(it.key()) && !member.isNull()) {
                member = QString::fromStdString(kHidden);
                changed = true;
            } else if (!maskJson(member, depth)) {
                // Members the recursion did not change are not written back.
                continue;
            }
            changed = true;
            it.value() = member;
        }
        value = object;
    } else if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (int i = 0; i < array.size(); ++i) {
            QJsonValue element = array.at(i);
            // Nested objects and arrays keep the same depth; only strings holding JSON add to it.
            if (maskJson(element, depth)) {
                array.replace(i, element);
                changed = true;
            }
        }
        value = array;
    } else if (value.isString()) {
        QString text = value.toString();
        if (maskJsonText(text, depth)) {
            value = text;
            changed = true;
        }
    }
    return changed;
}

// Texts that carry JSON documents (preferences, configurations) keep their
// shape but lose the values of secret keys.
void maskJsonField(Message *message, const FieldDescriptor *field, const Reflection *r)
{
    const auto maskOne = [](const std::string &raw, std::string &out) {
        QString text = QString::fromStdString(raw);
        if (!maskJsonText(text, 0))
            return false;
        out = text.toStdString();
        return true;
    };
    std::string masked;
    // Each element of a repeated string field is tried on its own; elements that are not JSON stay
    // as they are.
    if (field->is_repeated()) {
        for (int i = 0; i < r->FieldSize(*message, field); ++i) {
            if (maskOne(r->GetRepeatedString(*message, field, i), masked))
                r->SetRepeatedString(message, field, i, masked);
        }
    } else if (maskOne(r->GetString(*message, field), masked)) {
        r->SetString(message, field, masked);
    }
}

void redact(Message *message, bool pair = false);

// A pair's key is a name ("Api-Key", "apikey"), never the secret itself; its
// value is hidden for every header and for a key that names a secret.
void redactChild(Message *child, bool inHeaderList)
{
    // A message without both a single string key and a single string value field is redacted like
    // any other message.
    if (!isPair(*child)) {
        redact(child);
        return;
    }
    const Reflection *r = child->GetReflection();
    const FieldDescriptor *key = singleString(*child, "key");
    const FieldDescriptor *value = singleString(*child, "value");
    // In a headers list every value is hidden whatever its key; elsewhere only a value whose key
    // text names a secret is hidden.
    if (r->HasField(*child, value)
        && (inHeaderList || vrk::isSensitiveKey(QString::fromStdString(r->GetString(*child, key)))))
        r->SetString(child, value, kHidden);
    // pair=true turns off the field-name test inside the pair, so the key's text stays readable
    // while a JSON text in it is still masked.
    redact(child, true);
}

void redact(Message *message, bool pair)
{
    // Runs at every level, so a data-channel task nested anywhere in the message is caught.
    redactDataChannelKey(message);
    const Reflection *r = message->GetReflection();
    std::vector<const FieldDescriptor *> fields;
    // ListFields yields only the fields that are set, so absent fields are neither touched nor
    // added.
    r->ListFields(*message, &fields);
    for (const FieldDescriptor *field : fields) {
        if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
            const bool bytes = field->type() == FieldDescriptor::TYPE_BYTES;
            const bool secret = !pair && isSecretName(field->name());
            // A plain string field is not hidden but may still carry a JSON document with secrets.
            if (!bytes && !secret) {
                maskJsonField(message, field, r);
                continue;
            }
            if (field->is_repeated()) {
                for (int i = 0; i < r->FieldSize(*message, field); ++i) {
                    // Each element of a repeated field is replaced: bytes by their length, a
                    // secret by ***.
                    const std::string text = bytes ? lengthText(r->GetRepeatedString(*message, field, i).size()) : kHidden;
                    r->SetRepeatedString(message, field, i, text);
                }
            } else {
                const std::string text = bytes ? lengthText(r->GetString(*message, field).size()) : kHidden;
                r->SetString(message, field, text);
            }
        } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            if (field->is_repeated()) {
                for (int i = 0; i < r->FieldSize(*message, field); ++i)
                    redactChild(r->MutableRepeatedMessage(message, field, i), isHeaderList(field));
            } else {
                // A field counts as a headers list only when it is message-typed and named
                // headers; every pair in it then loses its value.
                redactChild(r->MutableMessage(message, field), isHeaderList(field));
            }
        }
    }
    // Unknown fields may hold anything; they are left out.
    r->MutableUnknownFields(message)->Clear();
}
} // namespace

QString redactedDump(const Message &message)
{
    // The copy is what gets redacted, so the caller's message keeps its values.
    std::unique_ptr<Message> copy(message.New());
    copy->CopyFrom(message);
    redact(copy.get());
    // DebugString renders protobuf's text format of the redacted copy.
    return QString::fromStdString(copy->DebugString());
}

} // namespace vrk::protocol
