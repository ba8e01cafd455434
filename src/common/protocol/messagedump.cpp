#include "common/protocol/messagedump.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>
#include <string>

namespace vrk::protocol {

namespace {
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

const std::string kHidden = "***";

bool isSecretName(const std::string &fieldName)
{
    std::string name;
    name.reserve(fieldName.size());
    for (char c : fieldName)
        name += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const char *word : {"password", "passwd", "licen", "secret", "token", "credential", "api_key", "apikey"}) {
        if (name.find(word) != std::string::npos)
            return true;
    }
    return false;
}

std::string lengthText(size_t size) { return "<" + std::to_string(size) + " bytes>"; }

// Header lists carry cookies and authorisations in their values.
bool isHeaderList(const FieldDescriptor *field)
{
    return field->type() == FieldDescriptor::TYPE_MESSAGE && field->name() == "headers";
}

void redactHeaderValue(Message *pair)
{
    const Reflection *r = pair->GetReflection();
    const FieldDescriptor *value = pair->GetDescriptor()->FindFieldByName("value");
    if (value && value->cpp_type() == FieldDescriptor::CPPTYPE_STRING && !value->is_repeated()
        && r->HasField(*pair, value))
        r->SetString(pair, value, kHidden);
}

void hideString(Message *message, const char *name)
{
    const FieldDescriptor *field = message->GetDescriptor()->FindFieldByName(name);
    const Reflection *r = message->GetReflection();
    if (field && field->cpp_type() == FieldDescriptor::CPPTYPE_STRING && !field->is_repeated()
        && r->HasField(*message, field))
        r->SetString(message, field, kHidden);
}

// A task that asks an agent for a data channel carries the channel's key as
// its id and workflow: whoever reads it could claim the channel first.
void redactDataChannelKey(Message *task)
{
    const FieldDescriptor *open = task->GetDescriptor()->FindFieldByName("open_data_channel");
    const Reflection *r = task->GetReflection();
    if (!open || open->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || !r->HasField(*task, open))
        return;
    hideString(task, "task_id");
    hideString(r->MutableMessage(task, open), "workflow");
}

void redact(Message *message)
{
    redactDataChannelKey(message);
    const Reflection *r = message->GetReflection();
    std::vector<const FieldDescriptor *> fields;
    r->ListFields(*message, &fields);
    for (const FieldDescriptor *field : fields) {
        if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
            const bool bytes = field->type() == FieldDescriptor::TYPE_BYTES;
            const bool secret = isSecretName(field->name());
            if (!bytes && !secret)
                continue;
            if (field->is_repeated()) {
                for (int i = 0; i < r->FieldSize(*message, field); ++i) {
                    const std::string text = bytes ? lengthText(r->GetRepeatedString(*message, field, i).size()) : kHidden;
                    r->SetRepeatedString(message, field, i, text);
                }
            } else {
                const std::string text = bytes ? lengthText(r->GetString(*message, field).size()) : kHidden;
                r->SetString(message, field, text);
            }
        } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            if (field->is_repeated()) {
                for (int i = 0; i < r->FieldSize(*message, field); ++i) {
                    Message *child = r->MutableRepeatedMessage(message, field, i);
                    if (isHeaderList(field))
                        redactHeaderValue(child);
                    redact(child);
                }
            } else {
                Message *child = r->MutableMessage(message, field);
                if (isHeaderList(field))
                    redactHeaderValue(child);
                redact(child);
            }
        }
    }
    // Unknown fields may hold anything; they are left out.
    r->MutableUnknownFields(message)->Clear();
}
} // namespace

QString redactedDump(const Message &message)
{
    std::unique_ptr<Message> copy(message.New());
    copy->CopyFrom(message);
    redact(copy.get());
    return QString::fromStdString(copy->DebugString());
}

} // namespace vrk::protocol
