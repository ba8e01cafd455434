// The request body read from a real loopback channel: the block runs on the
// thread that owns the channel, as in a run, while the peer writes frames.
#include "extensions/workflowblocks/parsejsonbody.h"

#include "common/communication/socketpair.h"
#include "common/protocol/FrontendMsg.pb.h"
#include "common/workflow/workflowcontext.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QThread>

#include <memory>
#include <vector>

using vrk::protocol::FrontendMsg;
using vrk::workflowblocks::ParseJsonBody;

namespace {

struct Chunk
{
    QByteArray data;
    bool last = false;
    bool aborted = false;
    bool headOnly = false; // a message without a body chunk
};

QByteArray frame(const Chunk &chunk)
{
    FrontendMsg message;
    if (chunk.headOnly) {
        message.mutable_head()->set_method(vrk::protocol::FrontendMsg_Head_Method_HTTP_POST);
        message.mutable_head()->set_url("/admin/import");
        message.mutable_head()->set_source("127.0.0.1");
    } else {
        auto *body = message.mutable_body();
        body->set_last_chunk(chunk.last);
        body->set_data(chunk.data.constData(), size_t(chunk.data.size()));
        if (chunk.aborted)
            body->set_aborted(true);
    }
    return test::frameOf(test::encode(message));
}

struct Outcome
{
    bool ok = false;
    QVariant value;
    QString error; // the block's failure as log 97 names it
};

// Runs ParseJsonBody on a thread of its own that owns the channel, while
// this thread writes the chunks and then, when asked, closes its end.
Outcome readBody(const std::vector<Chunk> &chunks, int waitMs, bool closeAfter = false)
{
    test::LogCapture capture(Log::LevelDebug);
    test::SocketPair pair = test::SocketPair::open(test::Transport::Tcp);
    if (!pair.ok()) {
        ADD_FAILURE() << "no loopback pair";
        return {};
    }
    auto *channel = pair.makeChannel([] { return new FrontendMsg; });

    Outcome outcome;
    std::unique_ptr<QThread> run(QThread::create([&] {
        vrk::workflow::WorkflowContext context;
        context.objects.insert("rest", channel);
        ParseJsonBody block(&context, waitMs);
        outcome.ok = block.run(QVariantMap{{"output", "item"}});
        outcome.value = context.values.value("item");
        delete channel;
    }));
    channel->moveToThread(run.get());
    run->start();

    for (const Chunk &chunk : chunks)
        pair.send(frame(chunk));
    if (closeAfter)
        pair.disconnectClient();
    // Far beyond every wait the cases give the block.
    EXPECT_TRUE(run->wait(120000));
    if (const auto failure = capture.find(97))
        outcome.error = failure->field("error");
    return outcome;
}

QJsonValue json(const QVariant &value)
{
    return value.isValid() ? QJsonValue::fromVariant(value) : QJsonValue(QJsonValue::Undefined);
}

QJsonValue json(const char *text)
{
    if (!text)
        return QJsonValue(QJsonValue::Undefined);
    return QJsonDocument::fromJson("[" + QByteArray(text) + "]").array().at(0);
}

struct BodyCase
{
    const char *name;
    std::vector<Chunk> chunks;
    int waitMs;
    bool closeAfter;
    const char *expected; // the stored JSON; nullptr: the block fails
    const char *error;    // the start of the failure's text
};

void PrintTo(const BodyCase &c, std::ostream *os)
{
    *os << c.name;
}

const BodyCase kCases[] = {
    {"SplitAcrossFrames", {{R"({"na)"}, {R"(me": "x", "list": [1,)"}, {R"( 2]})", true}}, 60000, false,
     R"({"name": "x", "list": [1, 2]})", nullptr},
    {"MessageWithoutBodySkipped", {{{}, false, false, true}, {"[1"}, {"]"}, {"", true}}, 60000, false, "[1]",
     nullptr},
    {"NotJson", {{R"({"a": )", true}}, 60000, false, nullptr, "Request body is not JSON"},
    {"EmptyBody", {{"", true}}, 60000, false, nullptr, "Request body is not JSON"},
    {"Aborted", {{R"({"a": 1)"}, {"", false, true}}, 60000, false, nullptr, "Request body aborted"},
    {"NeverFinished", {{R"({"a": 1})"}}, 300, false, nullptr, "Request body not complete in time"},
    {"PeerClosedFirst", {{R"({"a": 1})"}}, 60000, true, nullptr,
     "Request channel closed before the body was complete"},
};

class BodyCases : public ::testing::TestWithParam<BodyCase>
{
};

TEST_P(BodyCases, StoredOrFailed)
{
    const BodyCase &c = GetParam();
    const Outcome outcome = readBody(c.chunks, c.waitMs, c.closeAfter);
    EXPECT_EQ(outcome.ok, c.expected != nullptr);
    EXPECT_EQ(json(outcome.value), json(c.expected));
    if (c.error)
        EXPECT_TRUE(outcome.error.startsWith(c.error)) << outcome.error.toStdString();
    else
        EXPECT_TRUE(outcome.error.isEmpty()) << outcome.error.toStdString();
}

INSTANTIATE_TEST_SUITE_P(ParseJsonBody, BodyCases, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A body in 1 MiB chunks as the front end sends it.
std::vector<Chunk> chunksOf(const QByteArray &text)
{
    std::vector<Chunk> chunks;
    constexpr int kChunk = 1024 * 1024;
    for (int offset = 0; offset < text.size(); offset += kChunk)
        chunks.push_back({text.mid(offset, kChunk), offset + kChunk >= text.size()});
    return chunks;
}

// A JSON array of one text, exactly `size` bytes long.
std::vector<Chunk> bodyOfSize(qint64 size)
{
    return chunksOf("[\"" + QByteArray(int(size - 4), 'a') + "\"]");
}

// A JSON array of `item`s, at least `size` bytes long.
QByteArray listOf(const QByteArray &item, qint64 size)
{
    QByteArray text = "[" + item;
    while (text.size() < size)
        text += "," + item;
    return text + "]";
}

TEST(ParseJsonBodyLimit, TheLimitItselfPassesOneByteMoreFails)
{
    const Outcome atLimit = readBody(bodyOfSize(ParseJsonBody::kDefaultMaxBytes), 60000);
    EXPECT_TRUE(atLimit.ok) << atLimit.error.toStdString();
    EXPECT_EQ(atLimit.value.toList().value(0).toString().size(), ParseJsonBody::kDefaultMaxBytes - 4);

    const Outcome over = readBody(bodyOfSize(ParseJsonBody::kDefaultMaxBytes + 1), 60000);
    EXPECT_FALSE(over.ok);
    EXPECT_FALSE(over.value.isValid());
    EXPECT_EQ(over.error, "Request body too large");
}

// A body whose tree would take many times its size is refused whole, with
// nothing stored; records of the same size are stored as Qt parses them.
TEST(ParseJsonBodyLimit, TinyValuesRefusedRecordsStored)
{
    const Outcome tiny = readBody(chunksOf(listOf("{}", 3 * 1024 * 1024)), 60000);
    EXPECT_FALSE(tiny.ok);
    EXPECT_FALSE(tiny.value.isValid());
    EXPECT_EQ(tiny.error, "Request body too complex");

    const QByteArray records =
        listOf(R"({"id": 1234, "name": "Zone for the branch offices", "active": true, "priority": 12})",
               3 * 1024 * 1024);
    const Outcome stored = readBody(chunksOf(records), 60000);
    EXPECT_TRUE(stored.ok) << stored.error.toStdString();
    EXPECT_TRUE(stored.error.isEmpty()) << stored.error.toStdString();
    EXPECT_EQ(stored.value, QJsonDocument::fromJson(records).toVariant());
}

} // namespace
