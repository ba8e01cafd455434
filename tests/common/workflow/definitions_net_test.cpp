// The embedded definitions end to end: each request goes through the
// manager over a real loopback channel to the real blocks and a real
// configuration store, and the peer decodes the reply and sees the close.
// Only the session check is scripted: the request's key says how it ends.

#include "common/communication/basechannel.h"
#include "common/communication/socketpair.h"
#include "common/protocol/BackendMsg.pb.h"
#include "common/protocol/FrontendMsg.pb.h"
#include "common/schemaconfig/import_fixture.h"
#include "common/workflow/workflow_fixture.h"
#include "common/workflow/baseworkflowblock.h"
#include "common/workflow/workflowfactory.h"
#include "common/workflow/workflowmanager.h"
#include "extensions/workflowblocks/workflowblocks.h"

#include <QJsonDocument>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

using namespace vrk::workflow;
using vrk::protocol::BackendMsg;
using vrk::protocol::FrontendMsg;

// Bound, in milliseconds, on every wait for the runs to end or for a connection to close.
constexpr int kWaitMs = 15000;

// The session check as the definitions use it. Key "pass" passes; "user"
// passes unless the definition asks for a role (then 403); a number fails
// with that status, anything else with 401. Where any user may pass, every
// refusal but 503 is 403; 503 comes with "Service unavailable".
class ScriptedSession : public BaseWorkflowBlock
{
public:
    // Declares the options the definitions pass to the check, so their options are accepted: the
    // key as a secret reference, the rights as a map or a list, the role, and the name of the
    // value that receives the user.
    explicit ScriptedSession(WorkflowContext *context) : BaseWorkflowBlock(context)
    {
        declaredOptions.insert("session_id", {"", 1, OptionReference | OptionSecret, TypeText});
        declaredOptions.insert("rights", {"", 0, OptionLiteral, TypeMap | TypeList});
        declaredOptions.insert("role", {"", 1, OptionLiteral, TypeText});
        declaredOptions.insert("user_name", {"", 1, OptionLiteral, TypeText});
    }

    bool execute() override
    {
        const QVariant rights = option("rights");
        // Only a list that is exactly ["*"] means any user may pass; per-resource rights come as a
        // map and never count, whatever they hold.
        const bool anyUser = rights.userType() != QMetaType::QVariantMap && rights.toStringList() == QStringList{"*"};
        const QString key = option("session_id").toString();
        const bool roleAsked = !option("role").toString().isEmpty();
        // The check passes on "pass" always, and on "user" only when the definition asks for no
        // role.
        if (key != QLatin1String("pass") && !(key == QLatin1String("user") && !roleAsked)) {
            // Worked cases: keys "abc" and "" convert to 0 and stay 401, "404" becomes 404, and
            // "user" with a role becomes 403. With rights ["*"], the 404 and the 401 both turn
            // into 403, while "503" stays 503; the "schema, unknown key" row shows this, with key
            // 401 answered 403.
            int status = 401;
            if (key == QLatin1String("user") || key.toInt() != 0)
                status = key == QLatin1String("user") ? 403 : key.toInt();
            if (anyUser && status != 503)
                status = 403;
            // The refusal is left in the run's values; the rows' answers show the definitions
            // answer with this status and error text.
            m_context->values.insert("_validation.statuscode", status);
            m_context->values.insert("_validation.error", status == 503 ? "Service unavailable" : "Access denied");
            return false;
        }
        const QString userKey = option("user_name").toString();
        // Puts the user under the key the definition names, if it names one.
        if (!userKey.isEmpty())
            m_context->values.insert(userKey, "tester");
        return true;
    }
};

// What the peer got for one request: every decoded reply, and whether it saw the connection close.
struct Answer
{
    QList<BackendMsg> replies;
    bool closed = false;

    // Gives -1 unless exactly one reply came, so a doubled answer fails the code check as well as
    // the count.
    int code() const { return replies.size() == 1 ? replies.first().response().code() : -1; }
    QByteArray body() const
    {
        return replies.isEmpty() ? QByteArray() : QByteArray::fromStdString(replies.first().response().body());
    }
};

QByteArray compact(const QVariantMap &map)
{
    // Compact JSON text of a document, used as a request body.
    return QJsonDocument::fromVariant(map).toJson(QJsonDocument::Compact);
}

// The default document holds R3 immutable: a built-in, which the later
// rows try to change.
QVariantMap builtInR3()
{
    QVariantMap defaults = test::importDocument();
    // The item is picked by its position, "2", in the rule items.
    test::setPath(defaults, {"config", "policy.rule.rule", "items", "2", "mutable"}, false);
    return defaults;
}

class DefinitionsNet : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Registers the real blocks first; the assert makes sure the session check about to be
        // replaced exists, so the scripted check cannot go unused.
        vrk::workflowblocks::registerBlocks(m_creators);
        ASSERT_TRUE(m_creators.contains("ValidateSession"));
        // Only the check's creator is replaced; every other block the definitions use stays the
        // real one.
        m_creators.insert("ValidateSession", [](WorkflowContext *context) { return new ScriptedSession(context); });

        // The store gets the rename chain for upgrades, the stop flag, and a callback that reads
        // whether a failed save may still have been stored. Each row sets these flags before its
        // request.
        m_store.setUpgrader(m_chain.get());
        m_store.setChangeStop(&m_stopped);
        m_store.setSaveUnknown([this] { return m_unknown.load(); });
        // Loads the import document as the running configuration; the defaults given at
        // construction stay the variant that holds R3 immutable.
        ASSERT_TRUE(m_store.loadNewConfigurationVariant_slot(test::importDocument()));
        // Answers each published change through *success with the current m_saves, so a row can
        // make the save fail.
        QObject::connect(&m_store, &vrk::schemaconfig::SchemaConfig::newConfiguration_signal,
                         [this](const QString &, bool *success) { *success = m_saves.load(); });
        // Makes the store reachable by the blocks through the asset map.
        vrk::registerAsset<vrk::schemaconfig::SchemaConfig>(m_assets, &m_store);

        // Built without definition paths, so the rows reach the embedded definitions.
        m_factory = std::make_unique<WorkflowFactory>(m_creators, &m_assets);
        m_manager = new WorkflowManager(m_factory.get());
        // The manager lives on its own thread, so runs and replies go on while the test thread
        // waits for the peer.
        m_manager->moveToThread(&m_managerThread);
        m_managerThread.start();
    }

    void TearDown() override
    {
        if (m_manager) {
            // Waits for the runs to end, then deletes the manager on the thread it was moved to.
            // The blocking call returns only once the delete is done, before that thread is
            // stopped.
            test::waitUntil([this] { return m_manager->runningCount() == 0; }, kWaitMs);
            WorkflowManager *manager = m_manager;
            QMetaObject::invokeMethod(manager, [manager] { delete manager; }, Qt::BlockingQueuedConnection);
        }
        m_managerThread.quit();
        m_managerThread.wait(kWaitMs);
    }

    // One request as the front end sends it: the head to the manager, then
    // the body as one last chunk; waits, bounded, for the close.
    Answer exchange(int method, const QString &target, const QString &key, const QByteArray &body)
    {
        // A fresh TCP socket pair for each request, so each row's close is seen apart from the
        // others.
        test::SocketPair pair = test::SocketPair::open(test::Transport::Tcp);
        EXPECT_TRUE(pair.ok());
        if (!pair.ok())
            return {};
        test::FrameCollector frames(pair.client.get());

        FrontendMsg request;
        auto *head = request.mutable_head();
        head->set_method(FrontendMsg::Head::Method(method));
        // The target splits at the first '?': "/admin/config/zone?keys=name" gives url
        // "/admin/config/zone" and one query pair, keys=name. Without a '?', indexOf gives -1 and
        // left(-1) keeps the whole target.
        const int question = target.indexOf('?');
        head->set_url(target.left(question).toStdString());
        head->set_source("127.0.0.1");
        if (question >= 0) {
            for (const QString &pairText : target.mid(question + 1).split('&')) {
                auto *query = head->add_query_parameters();
                query->set_key(pairText.section('=', 0, 0).toStdString());
                // section('=', 1) keeps everything after the first '=', so a value may itself hold
                // '='; a pair without '=' gets an empty value.
                query->set_value(pairText.section('=', 1).toStdString());
            }
        }
        // An empty key sends no apikey header at all, which is how the "no key" row reaches the
        // check with an empty key.
        if (!key.isEmpty()) {
            auto *header = head->add_headers();
            header->set_key("apikey");
            header->set_value(key.toStdString());
        }
        // Only the head goes with the channel; the body follows as a frame on the socket.
        m_manager->handleRestRequest(pair.makeChannel([] { return new FrontendMsg; }), &request);

        FrontendMsg chunk;
        // The whole body goes as one last chunk, even the body of about 256 KiB.
        chunk.mutable_body()->set_last_chunk(true);
        chunk.mutable_body()->set_data(body.toStdString());
        pair.send(test::frameOf(test::encode(chunk)));

        Answer answer;
        auto take = [&] {
            for (const QByteArray &frame : frames.take()) {
                BackendMsg message;
                EXPECT_TRUE(message.ParsePartialFromArray(frame.constData(), frame.size()));
                answer.replies.append(message);
            }
        };
        // Frames are drained on every poll and once more after the wait, so replies sent just
        // before the close are not lost.
        test::waitUntil(
            [&] {
                take();
                return !pair.clientConnected();
            },
            kWaitMs);
        take();
        // Recorded rather than asserted, so the caller reports a missing close next to the row's
        // name.
        answer.closed = !pair.clientConnected();
        return answer;
    }

    BlockCreators m_creators;
    vrk::AssetMap m_assets;
    // The upgrade chain used by the "upgrade" rows: there the older document's old_name comes back
    // as name.
    std::unique_ptr<vrk::schemaconfig::SchemaConfigUpgrader> m_chain = test::renameChain();
    // Starts with the defaults that hold R3 immutable.
    test::ImportStore m_store{builtInR3()};
    // What the database side answers when the store publishes a change.
    std::atomic<bool> m_saves{true};
    // Whether the stop has cut the changes off; whether a failed save may
    // still have been stored.
    std::atomic<bool> m_stopped{false};
    // Read by the store's save-unknown callback set in SetUp.
    std::atomic<bool> m_unknown{false};
    std::unique_ptr<WorkflowFactory> m_factory;
    WorkflowManager *m_manager = nullptr;
    QThread m_managerThread;
};

// Passed as a raw number into the head's method enum, so these values must follow its numbering.
enum Method { Get = 0, Post = 1, Put = 2, Delete = 3, Head = 4 };
// NotSaved: the save fails; Stopped: the change stop has come, nothing
// begins; InDoubt: the save fails, and whether it was stored is unknown.
enum Saves { Saved, NotSaved, Stopped, InDoubt };
// Covers: the answer must contain the expected JSON, and extra fields are allowed; Exact: the two
// must be equal.
enum Match { Covers, Exact };

// One request and what it must get back, under the save behaviour picked by its saves field.
struct Row
{
    const char *name;
    Method method;
    const char *target;
    const char *key;
    QByteArray body;
    int code;
    const char *expected; // JSON the answer must cover; null: not looked at
    Match match = Covers;
    Saves saves = Saved;
};

// The rows run in order on one store: each sees the changes of those before.
TEST_F(DefinitionsNet, EachDefinitionAnswersWithItsCodes)
{
    // Older: version 8, with the fourth zone item holding old_name instead of name. The upgrade
    // row expects it back at version 9 with name "Z4 before".
    QVariantMap older = test::importNextDocument();
    older.insert("schema-version", 8);
    test::setPath(older, {"config", "policy.zone.zone", "items", "3", "old_name"}, "Z4 before");
    test::removePath(older, {"config", "policy.zone.zone", "items", "3", "name"});
    // Nameless: version 8, with the fourth zone item's name removed and no old_name, which the
    // upgrade refuses with "Every item needs a name".
    QVariantMap nameless = test::importNextDocument();
    nameless.insert("schema-version", 8);
    test::removePath(nameless, {"config", "policy.zone.zone", "items", "3", "name"});
    // Refused: the next document with level 500, which import answers with 400 and the vpack route
    // with 406.
    QVariantMap refused = test::importNextDocument();
    test::setPath(refused, {"config", "page.general", "values", "level"}, 500);
    const QVariantMap nextDocument = test::importNextDocument();
    const QByteArray next = compact(nextDocument);
    // Changed differs from next only in having level 9, so importing it after next has been stored
    // is a real change and reaches the save.
    QVariantMap changed = nextDocument;
    test::setPath(changed, {"config", "page.general", "values", "level"}, 9);

    const char *const denied = R"({"err":"Access denied"})";
    const char *const notFound = R"({"err":"Item not found"})";
    const char *const notJson = R"({"err":"Unable to parse JSON body"})";
    // Every change a stop cut off before it began, as every request the
    // stop refuses.
    const char *const unavailable = R"({"err":"Service unavailable"})";
    // Past the size up to which no body is refused, with a tree many times its size.
    QByteArray manyEmptyObjects = "[{}";
    // "[{}" and each ",{}" are 3 bytes, so the loop stops at 262,146 bytes, and the closing ']'
    // makes 262,147 bytes: about 87,000 empty objects.
    while (manyEmptyObjects.size() < 256 * 1024)
        manyEmptyObjects += ",{}";
    manyEmptyObjects += "]";
    // The order matters. "modify, same values" repeats the priority 7 that "modify" stored,
    // "reorder, order moved" sees the reorder before it, and "delete, gone" sees the delete before
    // it. The ids 1 to 4 in the moved order also show that none of the failed "R5" creates left an
    // item behind.
    const Row rows[] = {
        // The session check's refusals: its status where rights are per
        // resource, 403 where any user may pass.
        {"list, unknown key", Get, "/admin/config/rule", "401", {}, 401, denied, Exact},
        {"list, right missing", Get, "/admin/config/rule", "403", {}, 403, denied, Exact},
        {"list, no key", Get, "/admin/config/rule", "", {}, 401, denied, Exact},
        {"schema, unknown key", Get, "/admin/schema", "401", {}, 403, denied, Exact},
        // Users that cannot be read: no wrong key, on either kind of route.
        {"list, users unreadable", Get, "/admin/config/rule", "503", {}, 503, R"({"err":"Service unavailable"})",
         Exact},
        {"schema, users unreadable", Get, "/admin/schema", "503", {}, 503, R"({"err":"Service unavailable"})",
         Exact},
        {"export, not an admin", Get, "/admin/export", "user", {}, 403, denied, Exact},
        {"import, not an admin", Post, "/admin/import", "user", next, 403, denied, Exact},

        {"list in order", Get, "/admin/config/rule", "user", {}, 200,
         R"([{"id": 2, "name": "R2"}, {"id": 1, "name": "R1"}, {"id": 3, "name": "R3"}])"},
        {"list, kept keys", Get, "/admin/config/zone?keys=name", "pass", {}, 200,
         R"([{"name": "Z1"}, {"name": "Z3"}])", Exact},
        {"list, unknown type", Get, "/admin/config/nothing", "pass", {}, 400, R"({"err":"Failed to list items"})",
         Exact},
        {"get", Get, "/admin/config/rule/1", "pass", {}, 200, R"({"id": 1, "name": "R1", "priority": 1})"},
        {"get, missing id", Get, "/admin/config/rule/99", "pass", {}, 404, notFound, Exact},

        {"create", Post, "/admin/config/rule", "pass", R"({"name": "R4", "priority": 4, "active": true})", 200,
         R"({"id": 4, "name": "R4", "priority": 4})"},
        {"create, body not JSON", Post, "/admin/config/rule", "pass", "{\"name\":", 400,
         R"({"err":"Failed to create item"})", Exact},
        {"create, body too complex", Post, "/admin/config/rule", "pass", manyEmptyObjects, 400,
         R"({"err":"Failed to create item"})", Exact},
        {"create, field refused", Post, "/admin/config/rule", "pass", R"({"name": "R5", "priority": -1})", 400,
         R"({"err":"Failed to validate field: priority"})", Exact},
        {"create, not saved", Post, "/admin/config/rule", "pass", R"({"name": "R5", "priority": 5})", 500,
         R"({"err":"Failed to create item: unable to save configuration"})", Exact, NotSaved},
        {"create, stopped", Post, "/admin/config/rule", "pass", R"({"name": "R5", "priority": 5})", 503, unavailable,
         Exact, Stopped},
        {"create, outcome unknown", Post, "/admin/config/rule", "pass", R"({"name": "R5", "priority": 5})", 500,
         R"({"err":"Creating the item was cut short by a stop: whether it was saved is unknown"})", Exact, InDoubt},

        {"modify", Put, "/admin/config/rule/1", "pass", R"({"priority": 7})", 200, R"({"id": 1, "priority": 7})"},
        {"modify, same values", Put, "/admin/config/rule/1", "pass", R"({"priority": 7})", 400,
         R"({"err":"No modification detected"})", Exact},
        {"modify, missing id", Put, "/admin/config/rule/99", "pass", R"({"priority": 7})", 404, notFound, Exact},
        {"modify, not saved", Put, "/admin/config/rule/1", "pass", R"({"priority": 8})", 500,
         R"({"err":"Failed to modify item: unable to save configuration"})", Exact, NotSaved},
        {"modify, stopped", Put, "/admin/config/rule/1", "pass", R"({"priority": 8})", 503, unavailable, Exact, Stopped},
        {"modify, outcome unknown", Put, "/admin/config/rule/1", "pass", R"({"priority": 8})", 500,
         R"({"err":"Modifying the item was cut short by a stop: whether it was saved is unknown"})", Exact, InDoubt},
        {"modify, body not JSON", Put, "/admin/config/rule/1", "pass", "{", 400, R"({"err":"Failed to modify item"})",
         Exact},

        {"reorder", Put, "/admin/config/rule", "pass", R"({"id": 2, "delta": 1})", 200,
         R"({"result":"Success"})", Exact},
        {"reorder, order moved", Get, "/admin/config/rule?keys=id", "pass", {}, 200,
         R"([{"id": 1}, {"id": 2}, {"id": 3}, {"id": 4}])", Exact},
        {"reorder, unordered type", Put, "/admin/config/zone", "pass", R"({"id": 1, "delta": 1})", 400,
         R"({"err":"Item is not orderable"})", Exact},
        {"reorder, missing id", Put, "/admin/config/rule", "pass", R"({"id": 99, "delta": 1})", 404, notFound, Exact},
        {"reorder, body not JSON", Put, "/admin/config/rule", "pass", "x", 400, R"({"err":"Failed to reorder items"})",
         Exact},
        // Rules keep an order whatever the body says: a wrong body is no
        // "Item is not orderable".
        {"reorder, body not an object", Put, "/admin/config/rule", "pass", "[2, 1]", 400,
         R"({"err":"Failed to reorder items"})", Exact},
        {"reorder, id as text", Put, "/admin/config/rule", "pass", R"({"id": "2", "delta": 1})", 400,
         R"({"err":"Failed to reorder items"})", Exact},
        {"reorder, delta missing", Put, "/admin/config/rule", "pass", R"({"id": 2})", 400,
         R"({"err":"Failed to reorder items"})", Exact},
        {"reorder, not saved", Put, "/admin/config/rule", "pass", R"({"id": 2, "delta": 1})", 500,
         R"({"err":"Failed to modify item: unable to save configuration"})", Exact, NotSaved},
        {"reorder, stopped", Put, "/admin/config/rule", "pass", R"({"id": 2, "delta": 1})", 503, unavailable, Exact,
         Stopped},
        {"reorder, outcome unknown", Put, "/admin/config/rule", "pass", R"({"id": 2, "delta": 1})", 500,
         R"({"err":"Modifying the item was cut short by a stop: whether it was saved is unknown"})", Exact, InDoubt},

        {"delete", Delete, "/admin/config/rule/2", "pass", {}, 200, R"({"result":"Success"})", Exact},
        {"delete, gone", Get, "/admin/config/rule/2", "pass", {}, 404, notFound, Exact},
        {"delete, missing id", Delete, "/admin/config/rule/99", "pass", {}, 404, notFound, Exact},
        {"delete, not saved", Delete, "/admin/config/rule/1", "pass", {}, 500,
         R"({"err":"Failed to delete item: unable to save configuration"})", Exact, NotSaved},
        {"delete, stopped", Delete, "/admin/config/rule/1", "pass", {}, 503, unavailable, Exact, Stopped},
        {"delete, outcome unknown", Delete, "/admin/config/rule/1", "pass", {}, 500,
         R"({"err":"Deleting the item was cut short by a stop: whether it was saved is unknown"})", Exact, InDoubt},

        {"page get", Get, "/admin/page/general", "pass", {}, 200, R"({"level": 5, "flag": 1})"},
        {"page get, unknown page", Get, "/admin/page/nothing", "pass", {}, 404, notFound, Exact},
        {"page modify", Put, "/admin/page/general", "pass", R"({"level": 6, "flag": 1})", 200,
         R"({"level": 6, "flag": 1})"},
        {"page modify, body not JSON", Put, "/admin/page/general", "pass", "[", 400,
         R"({"err":"Failed to modify settings"})", Exact},
        {"page modify, not saved", Put, "/admin/page/general", "pass", R"({"level": 7, "flag": 1})", 500,
         R"({"err":"Failed to modify settings: unable to save configuration"})", Exact, NotSaved},
        {"page modify, stopped", Put, "/admin/page/general", "pass", R"({"level": 7, "flag": 1})", 503, unavailable,
         Exact, Stopped},
        {"page modify, outcome unknown", Put, "/admin/page/general", "pass", R"({"level": 7, "flag": 1})", 500,
         R"({"err":"Modifying the settings was cut short by a stop: whether it was saved is unknown"})", Exact,
         InDoubt},

        {"schema", Get, "/admin/schema", "pass", {}, 200, R"({"schema-version": 9, "config": {}})"},
        {"schema, configuration part", Get, "/admin/schema/config", "pass", {}, 200,
         R"({"config": {"page.general": {}}})"},
        {"schema serial", Get, "/admin/schema/serial", "pass", {}, 200, R"({"serial": 3})", Exact},
        {"default configuration", Get, "/admin/schema/default", "pass", {}, 200,
         R"({"config": {"page.general": {"values": {"level": 5}}}})"},

        {"export", Get, "/admin/export", "pass", {}, 200,
         R"({"schema-version": 9, "config": {"page.general": {"values": {"level": 6}}}})"},
        {"export, HEAD", Head, "/admin/export", "pass", {}, 200, "{}", Exact},
        {"import", Post, "/admin/import", "pass", next, 200, R"({"result":"Successfully imported"})", Exact},
        {"import, same document", Post, "/admin/import", "pass", next, 304, "{}", Exact},
        {"modify, immutable", Put, "/admin/config/rule/3", "pass", R"({"priority": 9})", 400,
         R"({"err":"Item cannot be changed"})", Exact},
        {"delete, immutable", Delete, "/admin/config/rule/3", "pass", {}, 400, R"({"err":"Item cannot be changed"})",
         Exact},
        {"import, not saved", Post, "/admin/import", "pass", compact(changed), 500,
         R"({"err":"Unable to save new configuration"})", Exact, NotSaved},
        {"import, stopped", Post, "/admin/import", "pass", compact(changed), 503, unavailable, Exact, Stopped},
        {"import, outcome unknown", Post, "/admin/import", "pass", compact(changed), 500,
         R"({"err":"Saving the new configuration was cut short by a stop: whether it was saved is unknown"})", Exact,
         InDoubt},
        {"import, body not JSON", Post, "/admin/import", "pass", "nope", 400, notJson, Exact},
        {"import, body too complex", Post, "/admin/import", "pass", manyEmptyObjects, 400, notJson, Exact},
        {"import, field refused", Post, "/admin/import", "pass", compact(refused), 400, nullptr},

        {"upgrade", Post, "/admin/schema/upgrade", "pass", compact(older), 200,
         R"({"schema-version": 9, "config": {"policy.zone.zone": {"items": [{"name": "Z3"}, {"name": "Z4 before"}]}}})"},
        {"upgrade, body not JSON", Post, "/admin/schema/upgrade", "pass", "{", 400, notJson, Exact},
        {"upgrade, rule broken", Post, "/admin/schema/upgrade", "pass", compact(nameless), 400,
         R"({"err":"Every item needs a name"})", Exact},

        {"vpack schema", Get, "/vpack-config/1/config", "pass", {}, 200, R"({"schema-version": 9})"},
        {"vpack schema, PUT", Put, "/vpack-config/1/config", "pass", {}, 200, "{}", Exact},
        {"vpack export", Get, "/vpack-config/2/config", "pass", {}, 200,
         R"({"config": {"policy.rule.rule": {"order": [3, 1, 4]}}})"},
        {"vpack export, not an admin", Get, "/vpack-config/2/config", "user", {}, 403, denied, Exact},
        {"vpack import, same document", Put, "/vpack-config/2/config", "pass", next, 304, "{}", Exact},
        {"vpack import, field refused", Put, "/vpack-config/2/config", "pass", compact(refused), 406, nullptr},
        {"vpack import, body not JSON", Put, "/vpack-config/2/config", "pass", "]", 400, notJson, Exact},
        {"vpack import, not saved", Put, "/vpack-config/2/config", "pass", compact(changed), 500,
         R"({"err":"Unable to save new configuration"})", Exact, NotSaved},
        {"vpack import, stopped", Put, "/vpack-config/2/config", "pass", compact(changed), 503, unavailable, Exact,
         Stopped},
        {"vpack import, outcome unknown", Put, "/vpack-config/2/config", "pass", compact(changed), 500,
         R"({"err":"Saving the new configuration was cut short by a stop: whether it was saved is unknown"})", Exact,
         InDoubt},

        // No definition takes these: the fallback answers.
        {"method without a route", Delete, "/admin/page/general", "pass", {}, 404, R"({"err":"Not found"})", Exact},
        {"path without a route", Get, "/admin/configuration", "pass", {}, 404, R"({"err":"Not found"})", Exact},
        {"longer path", Get, "/admin/config/rule/1/x", "pass", {}, 404, R"({"err":"Not found"})", Exact},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Saved lets the save succeed, while NotSaved, Stopped and InDoubt all make it fail.
        // Stopped also raises the stop, and InDoubt marks the outcome as unknown.
        m_saves = row.saves == Saved;
        m_stopped = row.saves == Stopped;
        m_unknown = row.saves == InDoubt;
        const Answer answer = exchange(row.method, QString::fromUtf8(row.target), QString::fromUtf8(row.key), row.body);
        EXPECT_TRUE(answer.closed);
        // An assert, not an expect: the rows after this one depend on the store state this one
        // leaves, and the checks below read the first reply.
        ASSERT_EQ(answer.replies.size(), 1);
        EXPECT_TRUE(answer.replies.first().response().last());
        EXPECT_EQ(answer.code(), row.code) << answer.body().toStdString();
        // A null expected skips the body, so only the code is checked.
        if (!row.expected)
            continue;
        const QJsonValue actual = test::parseJsonValue(answer.body());
        const QJsonValue expected = test::parseJsonValue(row.expected);
        // Fails on a row whose own expected text is not valid JSON.
        ASSERT_FALSE(expected.isUndefined());
        if (row.match == Exact)
            EXPECT_EQ(actual, expected) << answer.body().toStdString();
        else
            EXPECT_TRUE(test::covers(actual, expected)) << answer.body().toStdString();
    }
}

} // namespace
