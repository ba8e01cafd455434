/*
 * Checks that redactedDump turns a protobuf message into log text while hiding secret values. It
 * covers bytes fields shown by length, header values, engine licences, fields and query parameters
 * named like secrets, the data-channel key, and secrets inside JSON string fields. Each test
 * builds a message, dumps it, and looks for substrings that must stay and substrings that must
 * vanish. The whole dump is streamed after every check, so a failure shows it. Some tests then
 * read the message back to show dumping left it unchanged.
 */
#include "common/protocol/messagedump.h"

#include "common/protocol/AgentMsg.pb.h"
#include "common/protocol/CoreMsg.pb.h"
#include "common/protocol/FrontendMsg.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <memory>

namespace {

using vrk::protocol::redactedDump;

// The payload holds an embedded NUL and a 0x01 byte, so a length count is the only thing the dump
// may reveal of it.
TEST(RedactedDump, BytesAppearAsTheirLength)
{
    vrk::protocol::AgentMsg msg;
    auto *result = msg.mutable_result();
    result->set_task_id("t-7");
    auto *body = result->mutable_send_file()->mutable_body();
    result->mutable_send_file()->set_result(true);
    body->set_last_chunk(true);
    // The length constructor is needed here: built from a plain literal the string would stop at
    // the NUL and hold 14 bytes, not the 16 the dump is expected to report.
    body->set_data(std::string("SECRET-CONTENT\0\x01", 16));

    // qPrintable after each check prints the whole dump when the check fails, which shows what was
    // kept or hidden.
    const QString text = redactedDump(msg);
    // The task id is no secret and stays readable next to the hidden payload.
    EXPECT_TRUE(text.contains("t-7")) << qPrintable(text);
    EXPECT_TRUE(text.contains("<16 bytes>")) << qPrintable(text);
    EXPECT_FALSE(text.contains("SECRET-CONTENT")) << qPrintable(text);
    // The message itself is left as it was.
    EXPECT_EQ(body->data().size(), 16u);
}

// A header pair keeps its key but loses its value, and an engine licence is hidden while the
// engine id next to it stays.
TEST(RedactedDump, HeaderValuesAndLicencesAreHidden)
{
    vrk::protocol::FrontendMsg front;
    auto *head = front.mutable_head();
    // Method, url and source are filled as in a complete head; only the header pair is under test.
    head->set_method(vrk::protocol::FrontendMsg_Head_Method(0));
    head->set_url("/file");
    head->set_source("127.0.0.1");
    auto *pair = head->add_headers();
    pair->set_key("Authorization");
    pair->set_value("Bearer abc.def");
    const QString headText = redactedDump(front);
    EXPECT_TRUE(headText.contains("Authorization")) << qPrintable(headText);
    EXPECT_FALSE(headText.contains("abc.def")) << qPrintable(headText);
    // *** is the mark that stands where a hidden value was.
    EXPECT_TRUE(headText.contains("***")) << qPrintable(headText);

    vrk::protocol::CoreMsg core;
    auto *task = core.add_task();
    task->set_task_id("t-1");
    auto *engineTask = task->mutable_engine_task();
    // The enum is set from its first number only so the task carries a type; the licence field is
    // what is checked.
    engineTask->set_type(vrk::protocol::CoreMsg_Task_EngineTask_EngineTaskType(0));
    engineTask->set_engine_id("avx_1_linux");
    engineTask->set_engine_license("LIC-1234-5678");
    const QString coreText = redactedDump(core);
    EXPECT_TRUE(coreText.contains("avx_1_linux")) << qPrintable(coreText);
    EXPECT_FALSE(coreText.contains("LIC-1234-5678")) << qPrintable(coreText);
}

// No schema of ours has these fields yet; a message built at run time
// shows that any field so named is hidden.
TEST(RedactedDump, FieldsNamedAsSecretsAreHidden)
{
    // A file descriptor is assembled by hand with one optional string field per name, so the
    // hiding is shown to follow field names and not any generated type.
    google::protobuf::FileDescriptorProto file;
    file.set_name("probe.proto");
    file.set_package("probe");
    auto *type = file.add_message_type();
    type->set_name("Login");
    // user is the control: it is not named like a secret, so its value must stay visible.
    const char *const names[] = {"pass", "pwd", "apikey", "credentials", "user"};
    int number = 0;
    for (const char *name : names) {
        auto *field = type->add_field();
        field->set_name(name);
        // Preincrement numbers the fields 1 to 5; protobuf rejects field number 0, so BuildFile
        // would fail if counting began at 0.
        field->set_number(++number);
        field->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
        field->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
    }
    google::protobuf::DescriptorPool pool;
    // BuildFile gives null for a descriptor it cannot accept; ASSERT ends the test there, since
    // the lookups below would then find nothing.
    ASSERT_TRUE(pool.BuildFile(file));
    const google::protobuf::Descriptor *login = pool.FindMessageTypeByName("probe.Login");
    ASSERT_TRUE(login);
    // The factory reads types from the pool, so it is declared after it; locals are destroyed in
    // reverse, msg first, then factory, then pool.
    google::protobuf::DynamicMessageFactory factory(&pool);
    std::unique_ptr<google::protobuf::Message> msg(factory.GetPrototype(login)->New());
    for (const char *name : names)
        msg->GetReflection()->SetString(msg.get(), login->FindFieldByName(name), std::string("value-of-") + name);

    // The dynamic message goes through the same reflection path as a generated one.
    const QString text = redactedDump(*msg);
    for (const char *name : {"pass", "pwd", "apikey", "credentials"}) {
        // A hidden string prints in text-format shape with quotes, name: "***", and that exact
        // form is expected.
        EXPECT_TRUE(text.contains(QStringLiteral("%1: \"***\"").arg(QLatin1String(name)))) << qPrintable(text);
        EXPECT_FALSE(text.contains(QStringLiteral("value-of-%1").arg(QLatin1String(name)))) << qPrintable(text);
    }
    // The unhidden field keeps its whole value.
    EXPECT_TRUE(text.contains("value-of-user")) << qPrintable(text);
}

// Pair keys are names: a query parameter named like a secret hides its
// value, never its name; other parameters stay as they are.
TEST(RedactedDump, QueryParameterNamedAsASecretHidesItsValue)
{
    // Two query parameters are set side by side, so the test shows that a secret-named key hides
    // only its own value.
    vrk::protocol::FrontendMsg front;
    auto *head = front.mutable_head();
    head->set_method(vrk::protocol::FrontendMsg_Head_Method(0));
    head->set_url("/file");
    head->set_source("127.0.0.1");
    auto *apikey = head->add_query_parameters();
    apikey->set_key("apikey");
    apikey->set_value("q-secret-1");
    auto *page = head->add_query_parameters();
    page->set_key("page");
    page->set_value("page-two");

    const QString text = redactedDump(front);
    // The key is a name and stays in the dump even though its value is hidden.
    EXPECT_TRUE(text.contains("apikey")) << qPrintable(text);
    EXPECT_FALSE(text.contains("q-secret-1")) << qPrintable(text);
    // The ordinary parameter keeps its value.
    EXPECT_TRUE(text.contains("page-two")) << qPrintable(text);
}

// A task that opens a data channel uses the same text as its task id and its workflow; that text
// is hidden wherever it appears, while another task's id stays.
TEST(RedactedDump, DataChannelKeyIsHiddenOtherTaskIdsAreNot)
{
    vrk::protocol::CoreMsg core;
    auto *open = core.add_task();
    open->set_task_id("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    open->mutable_open_data_channel()->set_workflow("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    auto *other = core.add_task();
    other->set_task_id("t-2");
    other->mutable_engine_task()->set_engine_id("avx_1_linux");

    const QString text = redactedDump(core);
    EXPECT_FALSE(text.contains("0f1e2d3c4b5a69788796a5b4c3d2e1f0")) << qPrintable(text);
    EXPECT_TRUE(text.contains("t-2")) << qPrintable(text);
    // The dump works on its own view of the message, so the stored task id is still intact
    // afterwards.
    EXPECT_EQ(core.task(0).task_id(), "0f1e2d3c4b5a69788796a5b4c3d2e1f0");
}

} // namespace

namespace {

// String fields that hold JSON are parsed, and values under secret-named keys are hidden inside
// them; text that is not JSON, or JSON without secrets, passes through.
TEST(RedactedDump, SecretsInsideJsonTextsAreHidden)
{
    vrk::protocol::CoreMsg core;
    auto *task = core.add_task();
    task->set_task_id("HandleScanPref_a_ds_1_linux_config");
    auto *pref = task->mutable_handle_scan_pref();
    pref->set_engine_id("ds_1_linux");
    pref->set_pref_schema_version("0");
    // The canary sits under a key containing api_key, next to an ordinary key that must survive.
    pref->set_pref_in(R"({"7": {"advanced_setting.x": 1, "yvdotcom.hash_lookup.api_key": "CANARY-IN"}})");
    const QString taskText = redactedDump(core);
    EXPECT_FALSE(taskText.contains("CANARY-IN")) << qPrintable(taskText);
    EXPECT_TRUE(taskText.contains("advanced_setting.x")) << qPrintable(taskText);

    vrk::protocol::AgentMsg agent;
    auto *result = agent.mutable_result();
    result->set_task_id("t-9");
    auto *converted = result->mutable_handle_scan_pref_result();
    // The return code and schema are set from plain values only to fill the result; pref_out is
    // what is checked.
    converted->set_result(vrk::protocol::EngineMsg_HandleScanPref_HandleScanPrefResult_ReturnCode(0));
    converted->set_schema("");
    // Each item's preferences are a JSON text inside the JSON answer.
    converted->set_pref_out(R"({"7": "{\"password\": \"CANARY-OUT\", \"level\": 2}", "8": ["x", {"token": "CANARY-LIST"}]})");
    const QString resultText = redactedDump(agent);
    EXPECT_FALSE(resultText.contains("CANARY-OUT")) << qPrintable(resultText);
    EXPECT_FALSE(resultText.contains("CANARY-LIST")) << qPrintable(resultText);
    // The ordinary key inside the nested JSON text stays, so hiding is per value and does not drop
    // the whole text.
    EXPECT_TRUE(resultText.contains("level")) << qPrintable(resultText);

    // Texts that are no JSON, or JSON without secrets, stay as they were.
    pref->set_pref_in("{not json, api_key: CANARY-RAW");
    // The broken JSON is printed raw, canary and all, because it cannot be parsed to find keys.
    EXPECT_TRUE(redactedDump(core).contains("CANARY-RAW"));
    pref->set_pref_in(R"({"a":1})");
    // The kept JSON appears with its quotes backslash-escaped, as text format prints a string
    // field.
    EXPECT_TRUE(redactedDump(core).contains(R"({\"a\":1})")) << qPrintable(redactedDump(core));
}

} // namespace
