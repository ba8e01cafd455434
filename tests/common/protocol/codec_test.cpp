// The binary form as channels use it: empty envelopes, malformed bytes,
// values and fields the receiver does not know, and the runtime's own
// complaints kept off standard error.

#include "common/protocol/AgentMsg.pb.h"
#include "common/protocol/BackendMsg.pb.h"
#include "common/protocol/CoreMsg.pb.h"
#include "common/protocol/EngineMsg.pb.h"
#include "common/protocol/FrontendMsg.pb.h"
#include "common/protocol/messagecodec.h"
#include "common/protocol/messagefactory.h"
#include "support/log_capture.h"

#include <google/protobuf/unknown_field_set.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

namespace pb = google::protobuf;
using namespace vrk::protocol;

QByteArray encoded(const pb::Message &message)
{
    QByteArray payload;
    EXPECT_TRUE(encodeMessage(message, payload));
    return payload;
}

TEST(ProtocolCodecTest, FactoriesMakeFreshEmptyEnvelopesOfTheirType)
{
    struct Case
    {
        const char *name;
        MessageFactory factory;
        const pb::Descriptor *type;
    };
    const std::vector<Case> cases{
        {"agent", agentMsgFactory(), AgentMsg::descriptor()},
        {"frontend", frontendMsgFactory(), FrontendMsg::descriptor()},
        {"core", envelopeFactory<CoreMsg>(), CoreMsg::descriptor()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<pb::Message> first(c.factory());
        std::unique_ptr<pb::Message> second(c.factory());
        ASSERT_NE(first, nullptr);
        EXPECT_NE(first.get(), second.get());
        EXPECT_EQ(first->GetDescriptor(), c.type);
        EXPECT_EQ(first->ByteSizeLong(), 0u);
    }
}

// An empty envelope is valid, is zero bytes long and prints as nothing; zero
// bytes decode back to an empty envelope of whatever type the factory makes.
TEST(ProtocolCodecTest, EmptyEnvelopeIsZeroBytesBothWays)
{
    const std::vector<MessageFactory> factories{
        envelopeFactory<CoreMsg>(), agentMsgFactory(), envelopeFactory<EngineMsg>(),
        frontendMsgFactory(), envelopeFactory<BackendMsg>(),
    };
    for (const MessageFactory &factory : factories) {
        std::unique_ptr<pb::Message> empty(factory());
        SCOPED_TRACE(empty->GetTypeName());
        QByteArray payload("stale");
        ASSERT_TRUE(encodeMessage(*empty, payload));
        EXPECT_TRUE(payload.isEmpty());
        EXPECT_EQ(empty->DebugString(), "");

        std::unique_ptr<pb::Message> received(factory());
        EXPECT_TRUE(decodeMessage(QByteArray(), *received));
        EXPECT_EQ(received->ByteSizeLong(), 0u);
    }
}

TEST(ProtocolCodecTest, DecodingClearsWhatTheTargetHeld)
{
    CoreMsg held;
    held.mutable_update()->set_timestamp(5);
    held.add_task()->set_task_id("old");

    CoreMsg sent;
    sent.set_data_id("new");
    ASSERT_TRUE(decodeMessage(encoded(sent), held));
    EXPECT_FALSE(held.has_update());
    EXPECT_EQ(held.task_size(), 0);
    EXPECT_EQ(held.data_id(), "new");
}

TEST(ProtocolCodecTest, MalformedBytesFailToDecode)
{
    CoreMsg sent;
    sent.add_task()->set_task_id("task-1");
    sent.mutable_update()->set_timestamp(1700000000000);
    const QByteArray good = encoded(sent);

    struct Case
    {
        const char *name;
        QByteArray bytes;
    };
    const std::vector<Case> cases{
        {"ends inside a field", good.left(good.size() - 1)},
        {"ends inside a varint", QByteArray("\x20\xff", 2)},
        {"length beyond the end", QByteArray("\x12\x7f\x22", 3)},
        {"wire type 7", QByteArray("\x0f\x00", 2)},
        {"field number 0", QByteArray("\x00\x01", 2)},
        {"end group without start", QByteArray("\x0c", 1)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CoreMsg received;
        EXPECT_FALSE(decodeMessage(c.bytes, received));
    }
    CoreMsg received;
    ASSERT_TRUE(decodeMessage(good, received));
    EXPECT_EQ(received.task(0).task_id(), "task-1");
}

// A number the receiving enum does not list leaves the field unset, reading
// its default, and goes back out unchanged when the message is re-encoded.
TEST(ProtocolCodecTest, UnknownEnumValueIsKeptThroughReencoding)
{
    struct Case
    {
        int code;
        bool listed;
    };
    const std::vector<Case> cases{
        {0, true}, {11, false}, {254, false}, {255, true}, {1000, false}, {1011, true}, {1012, false}, {-1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        AgentMsg sent;
        auto *result = sent.mutable_result();
        result->set_task_id("t");
        auto *scan = result->mutable_scan();
        auto *id = scan->mutable_id();
        id->set_data("d");
        id->set_block("b");
        id->set_file("f");
        id->set_engine("e");
        scan->mutable_verdict()->mutable_unknown_fields()->AddVarint(1, uint64_t(int64_t(c.code)));
        const QByteArray payload = encoded(sent);

        AgentMsg received;
        ASSERT_TRUE(decodeMessage(payload, received));
        const auto &verdict = received.result().scan().verdict();
        EXPECT_EQ(verdict.has_result(), c.listed);
        EXPECT_EQ(int(verdict.result()), c.listed ? c.code : int(EngineMsg_AVMsg_ScanFileResult_Verdict::CLEAN));
        EXPECT_EQ(verdict.unknown_fields().field_count(), c.listed ? 0 : 1);
        EXPECT_EQ(encoded(received), payload);
    }

    EngineMsg dlp;
    dlp.mutable_dlp()->set_task_id("t");
    dlp.mutable_dlp()->mutable_unknown_fields()->AddVarint(6, 5);
    EngineMsg received;
    ASSERT_TRUE(decodeMessage(encoded(dlp), received));
    EXPECT_FALSE(received.dlp().has_result());
    EXPECT_EQ(received.dlp().result(), EngineMsg_DLPMsg::FAILED);
    EXPECT_EQ(encoded(received), encoded(dlp));
}

// Bytes from a peer whose schema has more fields decode without error, and
// the extra fields, at any depth, are written back as they came.
TEST(ProtocolCodecTest, UnknownFieldIsKeptThroughReencoding)
{
    CoreMsg sent;
    auto *task = sent.add_task();
    task->set_task_id("CancelScan_agent_data");
    task->mutable_skip()->set_data_id("data");
    task->mutable_skip()->mutable_unknown_fields()->AddLengthDelimited(7, "from a newer peer");
    QByteArray payload = encoded(sent);
    // Field 40 as a varint (7) and field 41 as a fixed64, appended as a
    // newer encoder would write them after the known fields.
    payload.append(QByteArray("\xc0\x02\x07", 3));
    payload.append(QByteArray("\xc9\x02\x01\x02\x03\x04\x05\x06\x07\x08", 10));

    CoreMsg received;
    ASSERT_TRUE(decodeMessage(payload, received));
    EXPECT_EQ(received.task(0).skip().data_id(), "data");
    ASSERT_EQ(received.unknown_fields().field_count(), 2);
    EXPECT_EQ(received.unknown_fields().field(0).number(), 40);
    EXPECT_EQ(received.unknown_fields().field(0).varint(), 7u);
    EXPECT_EQ(received.unknown_fields().field(1).number(), 41);
    ASSERT_EQ(received.task(0).skip().unknown_fields().field_count(), 1);
    EXPECT_EQ(received.task(0).skip().unknown_fields().field(0).length_delimited(), "from a newer peer");

    EXPECT_EQ(encoded(received), payload);
}

// The runtime's own checked parse complains about missing fields; that
// complaint goes to our logger, never to standard error.
TEST(ProtocolCodecTest, RuntimeLogLinesReachTheLoggerNotStandardError)
{
    CoreMsg sent;
    sent.add_task()->mutable_skip()->set_data_id("d");
    const QByteArray payload = encoded(sent);

    test::LogCapture capture;
    testing::internal::CaptureStderr();
    CoreMsg received;
    const bool parsed = received.ParseFromArray(payload.constData(), payload.size());
    const std::string stderrText = testing::internal::GetCapturedStderr();

    EXPECT_FALSE(parsed);
    EXPECT_EQ(stderrText, "");
    const auto entry = capture.find(3120);
    ASSERT_TRUE(entry.has_value()) << capture.joined().toStdString();
    EXPECT_EQ(entry->level, Log::LevelError);
    EXPECT_EQ(entry->category, "common.protocol");
    EXPECT_TRUE(entry->field("text").contains("task[0].task_id")) << entry->field("text").toStdString();
    EXPECT_FALSE(entry->field("file").isEmpty());
}

} // namespace
