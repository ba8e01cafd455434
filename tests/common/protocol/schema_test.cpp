// What the compiled schemas must hold as a whole: which types live in which
// file, what unset fields read, and which missing field sinks a message.

#include "common/protocol/AgentMsg.pb.h"
#include "common/protocol/BackendMsg.pb.h"
#include "common/protocol/CoreMsg.pb.h"
#include "common/protocol/EngineMsg.pb.h"
#include "common/protocol/FrontendMsg.pb.h"
#include "common/protocol/messagecodec.h"
#include "common/protocol/messagefactory.h"
#include "support/log_capture.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

namespace pb = google::protobuf;
using namespace vrk::protocol;

// Generated classes join the nesting path with underscores and keep the
// nested alias; every one is a full (not lite) message.
static_assert(std::is_same<CoreMsg::Task::ScanFile::ScanId, CoreMsg_Task_ScanFile_ScanId>::value, "");
// Nested enums follow the same rule: the nested name is an alias of the underscore-joined type.
static_assert(std::is_same<EngineMsg::AVMsg::ScanFileResult::Verdict, EngineMsg_AVMsg_ScanFileResult_Verdict>::value, "");
// Even deeply nested messages derive from pb::Message, so the reflection and descriptor calls used
// below apply to them.
static_assert(std::is_base_of<pb::Message, AgentMsg_TaskResult_ExtractResult_ExtractFails>::value, "");
static_assert(std::is_base_of<pb::Message, BackendMsg_RestResponse_ResponseHeader>::value, "");

// The five top-level envelope types, one per protocol file; later tests walk the nested types of
// each.
const pb::Descriptor *const kEnvelopes[] = {
    CoreMsg::descriptor(), AgentMsg::descriptor(), EngineMsg::descriptor(),
    FrontendMsg::descriptor(), BackendMsg::descriptor(),
};

// Counts a message and, recursively, every message nested in it, adding the enums declared inside
// each. For an envelope with two nested messages and one enum, messages grows by 3 and enums by 1.
// File-level enums are not seen here, which is why the test checks separately that files declare
// none.
void countTypes(const pb::Descriptor *message, int &messages, int &enums)
{
    ++messages;
    enums += message->enum_type_count();
    for (int i = 0; i < message->nested_type_count(); ++i)
        countTypes(message->nested_type(i), messages, enums);
}

// Pre-order walk: a message first, then its nested messages in declaration order. visit is copied
// into each recursive call, so a lambda must capture its results by reference, as the caller does.
template <class Visit>
void forEachMessage(const pb::Descriptor *message, Visit visit)
{
    visit(message);
    for (int i = 0; i < message->nested_type_count(); ++i)
        forEachMessage(message->nested_type(i), visit);
}

// Pins each protocol file's layout. It checks the package, proto2 syntax, a single top-level
// message that is the envelope, no file-level enums, the nested type counts, and the imports in
// their declared order.
TEST(ProtocolSchemaTest, EachFileHoldsOneEnvelopeWithItsTypesAndImports)
{
    // messages counts the envelope itself: FrontendMsg.proto holds the envelope plus three nested
    // messages.
    struct Case
    {
        const char *file;
        const char *envelope;
        int messages;
        int enums;
        std::vector<std::string> imports;
    };
    const std::vector<Case> cases{
        {"CoreMsg.proto", "vrk.protocol.CoreMsg", 31, 3, {"FrontendMsg.proto"}},
        {"AgentMsg.proto", "vrk.protocol.AgentMsg", 27, 3, {"EngineMsg.proto", "FrontendMsg.proto"}},
        {"EngineMsg.proto", "vrk.protocol.EngineMsg", 33, 7, {"CoreMsg.proto"}},
        {"FrontendMsg.proto", "vrk.protocol.FrontendMsg", 4, 1, {}},
        {"BackendMsg.proto", "vrk.protocol.BackendMsg", 4, 0, {}},
    };
    int allMessages = 0;
    int allEnums = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        // The generated pool holds the descriptors compiled into the binary, looked up by the file
        // name the schema was compiled under.
        const pb::FileDescriptor *file = pb::DescriptorPool::generated_pool()->FindFileByName(c.file);
        // ASSERT leaves the whole test, so later files go unchecked once one is missing.
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->package(), "vrk.protocol");
        EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO2);
        // ASSERT rather than EXPECT, because message_type(0) below would be out of range on a file
        // without messages.
        ASSERT_EQ(file->message_type_count(), 1);
        EXPECT_EQ(file->enum_type_count(), 0);
        EXPECT_EQ(file->message_type(0)->full_name(), c.envelope);

        int messages = 0;
        int enums = 0;
        countTypes(file->message_type(0), messages, enums);
        EXPECT_EQ(messages, c.messages);
        EXPECT_EQ(enums, c.enums);
        allMessages += messages;
        allEnums += enums;

        // Dependencies come back in the order of the import lines, so each expected list is
        // ordered the same way.
        std::vector<std::string> imports;
        for (int i = 0; i < file->dependency_count(); ++i)
            imports.push_back(file->dependency(i)->name());
        EXPECT_EQ(imports, c.imports);
    }
    // The sums tie the rows together: 31+27+33+4+4 gives 99 messages and 3+3+7+1+0 gives 14 enums.
    EXPECT_EQ(allMessages, 99);
    EXPECT_EQ(allEnums, 14);
}

// proto2 without the later features: no oneofs, maps, extensions, packed
// fields or options beyond the one deprecated field; envelopes carry no
// required field, so an empty one is valid.
TEST(ProtocolSchemaTest, UsesPlainProto2AndDeprecatesOnlyTheStatusFileList)
{
    // Full names of deprecated fields found across all five envelopes.
    std::vector<std::string> deprecated;
    for (const pb::Descriptor *envelope : kEnvelopes) {
        SCOPED_TRACE(envelope->full_name());
        // Serialized file options of size zero mean the file sets no file-level option at all.
        EXPECT_EQ(envelope->file()->options().ByteSizeLong(), 0u);
        // Only the envelope's own fields are tested for required; nested messages do carry
        // required fields, which the last test relies on.
        for (int i = 0; i < envelope->field_count(); ++i)
            EXPECT_FALSE(envelope->field(i)->is_required()) << envelope->field(i)->name();
        forEachMessage(envelope, [&](const pb::Descriptor *message) {
            EXPECT_EQ(message->oneof_decl_count(), 0) << message->full_name();
            EXPECT_EQ(message->extension_range_count(), 0) << message->full_name();
            EXPECT_EQ(message->extension_count(), 0) << message->full_name();
            // Zero-size message options mean no option is set on the message.
            EXPECT_EQ(message->options().ByteSizeLong(), 0u) << message->full_name();
            for (int i = 0; i < message->field_count(); ++i) {
                const pb::FieldDescriptor *field = message->field(i);
                EXPECT_FALSE(field->is_map()) << field->full_name();
                // In proto2 a repeated scalar is packed only when declared so, so this catches any
                // packed option.
                EXPECT_FALSE(field->is_packed()) << field->full_name();
                if (field->options().deprecated())
                    deprecated.push_back(field->full_name());
            }
        });
    }
    // Exactly one field in all five files is marked deprecated.
    EXPECT_EQ(deprecated, std::vector<std::string>{"vrk.protocol.AgentMsg.Status.file"});
}

// Prints a field as read from the generated default instance, where nothing is set, in text
// format; index -1 is used for a singular field. Strings come back in quotes and enums as their
// value name, so the expected texts below are written that way.
std::string unsetValue(const pb::FieldDescriptor *field)
{
    const pb::Message *prototype = pb::MessageFactory::generated_factory()->GetPrototype(field->containing_type());
    std::string text;
    pb::TextFormat::PrintFieldValueToString(*prototype, field, -1, &text);
    return text;
}

// Each case gives the text an unset field reads and whether the schema declares an explicit
// default. Where it does not, the value is the type's implicit one: empty string, zero, false, or
// for an enum its first listed value.
TEST(ProtocolSchemaTest, UnsetFieldsReadTheirDefaults)
{
    struct Case
    {
        const char *message;
        const char *field;
        const char *reads;
        bool defaultClause;
    };
    // Message names are dotted paths below the package; the loop adds the package prefix.
    const std::vector<Case> cases{
        {"CoreMsg", "data_id", "\"\"", true},
        {"CoreMsg.Task", "front_of_queue", "false", true},
        {"CoreMsg.Task", "root_data_id", "\"\"", false},
        {"CoreMsg.Task.ScanFile", "timeout", "1", true},
        {"CoreMsg.Task.FileType", "timeout", "1", true},
        {"CoreMsg.Task.SanitizeFile.SanitizeParameters", "workflow_id", "-1", true},
        {"CoreMsg.Task.SanitizeArchive.CreateArchive", "timeout", "5", true},
        {"CoreMsg.Task.SanitizeArchive.CreateArchive", "format", "\"zip\"", true},
        {"CoreMsg.Task.SanitizeArchive.CreateArchive", "is_encryption", "false", true},
        {"CoreMsg.Task.Vulnerability", "severity_threshold", "\"LOW\"", true},
        {"CoreMsg.Task.OpenResourceFile", "size", "0", true},
        {"CoreMsg.Task.DLP", "preferences", "\"\"", false},
        {"CoreMsg.Task.SandboxFile", "taskType", "SUBMIT", false},
        {"CoreMsg.Task.EngineTask", "type", "INSTALL", false},
        {"FrontendMsg.Head", "method", "HTTP_GET", false},
        {"FrontendMsg.DataChunk", "send_ack", "true", true},
        {"FrontendMsg.DataChunk", "aborted", "false", true},
        {"BackendMsg.RestResponse", "code", "0", false},
        {"BackendMsg.RestResponse", "last", "true", true},
        {"BackendMsg.BodyRequest", "size", "1", true},
        {"AgentMsg.Engine", "def_time", "0", false},
        {"AgentMsg.Issue", "severity", "WARNING", false},
        {"AgentMsg.TaskResult", "compress_error", "\"\"", true},
        {"AgentMsg.TaskResult.ExternalResult", "duration", "1", true},
        {"AgentMsg.TaskResult.VulnerabilityResult", "duration", "0", true},
        {"AgentMsg.TaskResult.ExtractResult", "progress", "IN_PROGRESS", false},
        {"EngineMsg.Hello", "api_version", "-1", true},
        {"EngineMsg.Init", "success", "false", true},
        {"EngineMsg.RPCMsg", "type", "QUERY", true},
        {"EngineMsg.AVMsg.ScanFileResult", "duration", "0", false},
        {"EngineMsg.AVMsg.ScanFileResult.Verdict", "result", "CLEAN", true},
        {"EngineMsg.AVMsg.ScanFileResult.Verdict", "description", "\"\"", true},
        {"EngineMsg.DLPMsg", "timeout", "5", true},
        {"EngineMsg.DLPMsg", "result", "FAILED", true},
        {"EngineMsg.YaraMsg", "timeout", "0", false},
        {"EngineMsg.YaraMsg", "preferences", "\"\"", false},
        {"EngineMsg.YaraMsg", "result", "FAILED", true},
        {"EngineMsg.SandboxMsg", "taskType", "SUBMIT", false},
        {"EngineMsg.CloudMsg", "timeout", "5", true},
        {"EngineMsg.ArchiveMsg.ExtractTask", "timeout", "10", true},
        {"EngineMsg.ArchiveMsg.ExtractResult", "result_code", "1", true},
        {"EngineMsg.ArchiveMsg.ExtractResult", "open", "false", false},
        {"EngineMsg.ArchiveMsg.CompressTask", "timeout", "5", true},
        {"EngineMsg.SanitizeMsg.SanitizeResult", "sanitized", "SUCCESSFUL", false},
        {"EngineMsg.HandleScanPref.HandleScanPrefResult", "error_msg", "\"\"", true},
    };
    for (const Case &c : cases) {
        const std::string name = std::string("vrk.protocol.") + c.message;
        SCOPED_TRACE(name + "." + c.field);
        const pb::Descriptor *message = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
        ASSERT_NE(message, nullptr);
        // Field names are looked up as the schema writes them, so taskType keeps its case.
        const pb::FieldDescriptor *field = message->FindFieldByName(c.field);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(unsetValue(field), c.reads);
        // A case can read a value equal to the implicit default and still declare it explicitly,
        // as front_of_queue reads false with a default clause.
        EXPECT_EQ(field->has_default_value(), c.defaultClause);
    }
}

// A sub-message whose field number 1 carries a value its enum does not list;
// the runtime keeps it aside and the enum field counts as unset.
void putUnknownEnum(pb::Message *message, int number, int value)
{
    // Adds a varint under the given field number to the unknown-field set, so encoding writes it
    // as if the enum field held that value. The cast through int64 sign-extends a negative value
    // to 64 bits; for the values used here, 2 to 12, it is just the number.
    message->GetReflection()->MutableUnknownFields(message)->AddVarint(number, uint64_t(int64_t(value)));
}

// One required-field case: an envelope factory and a filler. Every case must decode when built
// complete and fail to decode when the named field is left out.
struct RequiredCase
{
    const char *name;
    // Called once for the sent envelope and once for the received one; the test owns each result
    // through a unique_ptr.
    MessageFactory factory;
    // Builds the envelope complete, or lacking the one field the case is about.
    std::function<void(pb::Message *, bool complete)> fill;
};

// Fills the engine as the cases treat it, complete, and returns it so a case can clear one field
// afterwards.
AgentMsg_Engine *fillEngine(AgentMsg_Engine *engine)
{
    engine->set_id("avengine_1_linux");
    engine->set_engine_version("1.0");
    engine->set_engine_name("avengine");
    engine->set_def_time(1);
    engine->set_database_version("5");
    engine->set_type(1);
    return engine;
}

// Fills the status as complete; the uptime case clears one field again after this.
void fillStatus(AgentMsg_Status *status)
{
    status->set_cpu(1);
    status->set_ram(2);
    status->set_load(3);
    status->set_freespace(4);
    status->set_os("linux");
    status->set_available_ram(5);
    status->set_total_disk_space(6);
    status->set_uptime(7);
}

// With complete false the engine part is left unset, which makes the id, and the envelope holding
// it, incomplete.
void fillScanId(CoreMsg_Task_ScanFile_ScanId *id, bool complete = true)
{
    id->set_data("d");
    id->set_block("b");
    id->set_file("f");
    if (complete)
        id->set_engine("e");
}

// Wraps a filler typed on the concrete envelope into the pb::Message form RequiredCase stores. The
// static_cast holds only because each case pairs it with the factory for the same envelope type.
template <class Envelope>
std::function<void(pb::Message *, bool)> on(std::function<void(Envelope &, bool)> fill)
{
    return [fill](pb::Message *m, bool complete) { fill(*static_cast<Envelope *>(m), complete); };
}

// Built once on first call and kept for the rest of the run; each name says what the incomplete
// build lacks.
const std::vector<RequiredCase> &requiredCases()
{
    static const std::vector<RequiredCase> cases{
        {"task without task_id", envelopeFactory<CoreMsg>(), on<CoreMsg>([](CoreMsg &m, bool complete) {
             auto *task = m.add_task();
             if (complete)
                 task->set_task_id("CancelScan_a_b");
             // The skip body is set in both builds, so only the task id differs between them.
             task->mutable_skip()->set_data_id("b");
         })},
        {"file type task without its defaulted timeout", envelopeFactory<CoreMsg>(),
         on<CoreMsg>([](CoreMsg &m, bool complete) {
             auto *task = m.add_task();
             task->set_task_id("t");
             task->mutable_file_type()->set_file("f");
             // The timeout has a default, yet a default is not a value: left unset, the field
             // still counts as missing.
             if (complete)
                 task->mutable_file_type()->set_timeout(1);
         })},
        {"create archive without is_encryption", envelopeFactory<CoreMsg>(),
         on<CoreMsg>([](CoreMsg &m, bool complete) {
             auto *task = m.add_task();
             task->set_task_id("t");
             auto *create = task->mutable_sanitize_archive()->mutable_create();
             create->set_archive("a");
             // Setting false explicitly makes the field present, though false is also its default.
             if (complete)
                 create->set_is_encryption(false);
         })},
        {"sandbox task type outside its enum", envelopeFactory<CoreMsg>(),
         on<CoreMsg>([](CoreMsg &m, bool complete) {
             auto *task = m.add_task();
             task->set_task_id("t");
             auto *sandbox = task->mutable_sandbox_file();
             sandbox->set_engine("e");
             sandbox->set_timeout(5);
             if (complete)
                 sandbox->set_tasktype(CoreMsg_Task_SandboxFile::LOOKUP);
             else
                 putUnknownEnum(sandbox, 1, 2);
         })},
        {"scan id without engine", envelopeFactory<CoreMsg>(), on<CoreMsg>([](CoreMsg &m, bool complete) {
             auto *task = m.add_task();
             task->set_task_id("t");
             fillScanId(task->mutable_scan_file()->mutable_id(), complete);
         })},
        {"second task incomplete", envelopeFactory<CoreMsg>(), on<CoreMsg>([](CoreMsg &m, bool complete) {
             // The update and the first task are complete, so one incomplete task among good ones
             // is enough to sink the envelope.
             m.mutable_update()->set_timestamp(1);
             m.add_task()->set_task_id("t1");
             auto *second = m.add_task();
             second->set_task_id("t2");
             second->mutable_handle_scan_pref()->set_engine_id("e");
             second->mutable_handle_scan_pref()->set_pref_schema_version("1");
             if (complete)
                 second->mutable_handle_scan_pref()->set_pref_in("{}");
         })},
        {"head without source", frontendMsgFactory(), on<FrontendMsg>([](FrontendMsg &m, bool complete) {
             m.mutable_head()->set_method(FrontendMsg_Head::HTTP_POST);
             m.mutable_head()->set_url("/file");
             if (complete)
                 m.mutable_head()->set_source("127.0.0.1");
         })},
        {"method outside 0 to 4", frontendMsgFactory(), on<FrontendMsg>([](FrontendMsg &m, bool complete) {
             m.mutable_head()->set_url("/file");
             m.mutable_head()->set_source("127.0.0.1");
             if (complete)
                 m.mutable_head()->set_method(FrontendMsg_Head::HTTP_HEAD);
             else
                 putUnknownEnum(m.mutable_head(), 1, 5);
         })},
        {"query parameter without value", frontendMsgFactory(),
         on<FrontendMsg>([](FrontendMsg &m, bool complete) {
             m.mutable_head()->set_method(FrontendMsg_Head::HTTP_GET);
             m.mutable_head()->set_url("/file");
             m.mutable_head()->set_source("127.0.0.1");
             auto *pair = m.mutable_head()->add_query_parameters();
             pair->set_key("k");
             if (complete)
                 pair->set_value("v");
         })},
        {"chunk without last_chunk", frontendMsgFactory(), on<FrontendMsg>([](FrontendMsg &m, bool complete) {
             m.mutable_body()->set_data("abc");
             if (complete)
                 m.mutable_body()->set_last_chunk(true);
         })},
        {"response header without key", envelopeFactory<BackendMsg>(),
         on<BackendMsg>([](BackendMsg &m, bool complete) {
             m.mutable_response()->set_code(408);
             auto *header = m.mutable_response()->add_headers();
             header->set_value("v");
             if (complete)
                 header->set_key("k");
         })},
        {"status engine without def_time sinks the hello too", agentMsgFactory(),
         on<AgentMsg>([](AgentMsg &m, bool complete) {
             // The hello part is only created, empty; the envelope, hello included, fails because
             // of the status engine's missing def_time.
             m.mutable_hello()->mutable_control();
             fillStatus(m.mutable_status());
             auto *engine = fillEngine(m.mutable_status()->add_engine());
             // The engine is first filled complete, then one field is cleared, so the field set is
             // the same in both builds but for def_time.
             if (!complete)
                 engine->clear_def_time();
         })},
        {"status without uptime", agentMsgFactory(), on<AgentMsg>([](AgentMsg &m, bool complete) {
             fillStatus(m.mutable_status());
             if (!complete)
                 m.mutable_status()->clear_uptime();
         })},
        {"issue severity 2", agentMsgFactory(), on<AgentMsg>([](AgentMsg &m, bool complete) {
             fillStatus(m.mutable_status());
             auto *issue = m.mutable_status()->add_issue();
             issue->set_description("disk");
             if (complete)
                 issue->set_severity(AgentMsg_Issue::FATAL);
             else
                 putUnknownEnum(issue, 1, 2);
         })},
        {"result without task_id", agentMsgFactory(), on<AgentMsg>([](AgentMsg &m, bool complete) {
             m.mutable_result()->mutable_skip()->set_success(true);
             if (complete)
                 m.mutable_result()->set_task_id("t");
         })},
        {"extract progress 12", agentMsgFactory(), on<AgentMsg>([](AgentMsg &m, bool complete) {
             m.mutable_result()->set_task_id("t");
             auto *extract = m.mutable_result()->mutable_extract();
             if (complete)
                 extract->set_progress(AgentMsg_TaskResult_ExtractResult::OTHER_ERRORS);
             else
                 putUnknownEnum(extract, 1, 12);
         })},
        {"verdict engine without name", agentMsgFactory(), on<AgentMsg>([](AgentMsg &m, bool complete) {
             m.mutable_result()->set_task_id("t");
             auto *scan = m.mutable_result()->mutable_scan();
             fillScanId(scan->mutable_id());
             auto *engine = scan->mutable_verdict()->mutable_engine();
             engine->set_version("1");
             engine->set_type(1);
             if (complete)
                 engine->set_name("av");
         })},
        {"failed scan-preference result without pref_out", agentMsgFactory(),
         on<AgentMsg>([](AgentMsg &m, bool complete) {
             m.mutable_result()->set_task_id("HandleScanPref_a_e_p");
             auto *pref = m.mutable_result()->mutable_handle_scan_pref_result();
             pref->set_result(EngineMsg_HandleScanPref_HandleScanPrefResult::FAILED);
             pref->set_schema("");
             pref->set_error_msg("no schema");
             // An empty pref_out still counts as set; a failed result must carry the field anyway.
             if (complete)
                 pref->set_pref_out("");
         })},
        {"sanitize result 3", agentMsgFactory(), on<AgentMsg>([](AgentMsg &m, bool complete) {
             m.mutable_result()->set_task_id("t");
             auto *sanitize = m.mutable_result()->mutable_sanitize();
             if (complete)
                 sanitize->set_sanitized(EngineMsg_SanitizeMsg_SanitizeResult::TIMEOUT);
             else
                 putUnknownEnum(sanitize, 1, 3);
         })},
        {"timed-out event without engine_id", agentMsgFactory(), on<AgentMsg>([](AgentMsg &m, bool complete) {
             auto *timedout = m.mutable_event()->mutable_engine_timedout();
             if (complete)
                 timedout->set_engine_id("e");
         })},
        {"rpc without its defaulted type", envelopeFactory<EngineMsg>(),
         on<EngineMsg>([](EngineMsg &m, bool complete) {
             m.mutable_rpc()->set_command("status");
             if (complete)
                 m.mutable_rpc()->set_type(EngineMsg_RPCMsg::QUERY);
         })},
        {"rpc type 5", envelopeFactory<EngineMsg>(), on<EngineMsg>([](EngineMsg &m, bool complete) {
             if (complete)
                 m.mutable_rpc()->set_type(EngineMsg_RPCMsg::RESULT);
             else
                 putUnknownEnum(m.mutable_rpc(), 6, 5);
         })},
        {"compress file without name", envelopeFactory<EngineMsg>(),
         on<EngineMsg>([](EngineMsg &m, bool complete) {
             auto *archive = m.mutable_archive_msg();
             archive->set_task_id("t");
             auto *compress = archive->mutable_compress_task();
             compress->set_dest("out.zip");
             compress->set_format("zip");
             compress->set_is_encryption(false);
             auto *file = compress->add_files();
             file->set_path("/tmp/x");
             if (complete)
                 file->set_name("x");
         })},
        {"file type message without timeout", envelopeFactory<EngineMsg>(),
         on<EngineMsg>([](EngineMsg &m, bool complete) {
             auto *ft = m.mutable_ft_msg();
             ft->set_task_id("t");
             fillScanId(ft->mutable_scan_id());
             ft->set_file("f");
             if (complete)
                 ft->set_timeout(1);
         })},
    };
    return cases;
}

// Encoding never checks required fields; the receiver refuses the whole
// envelope, and says nothing itself about why.
TEST(ProtocolSchemaTest, MissingRequiredFieldFailsTheWholeEnvelope)
{
    // Log output is captured across all cases; the last check needs it to stay empty.
    test::LogCapture capture;
    for (const RequiredCase &c : requiredCases()) {
        SCOPED_TRACE(c.name);
        // Both builds of a case get fresh envelopes from the factory, complete first and then
        // incomplete.
        for (bool complete : {true, false}) {
            std::unique_ptr<pb::Message> sent(c.factory());
            c.fill(sent.get(), complete);
            QByteArray payload;
            // Encoding succeeds and yields bytes even when a required field is missing.
            ASSERT_TRUE(encodeMessage(*sent, payload));
            ASSERT_FALSE(payload.isEmpty());
            std::unique_ptr<pb::Message> received(c.factory());
            // A fresh receiver parses the bytes; decoding must return true just for the complete
            // build.
            EXPECT_EQ(decodeMessage(payload, *received), complete) << (complete ? "complete" : "incomplete");
        }
    }
    // Failed decodes must leave nothing in the log; the joined entries are printed if they do not.
    EXPECT_TRUE(capture.entries().isEmpty()) << capture.joined().toStdString();
}

} // namespace
