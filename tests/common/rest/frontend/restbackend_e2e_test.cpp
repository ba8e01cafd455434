// The embedded definitions end to end: curl through a real nginx, the Lua
// handler and the front-end manager to the real blocks, with the users and
// roles on the dbpg module over a throwaway PostgreSQL, an admin's API key
// and a real configuration store on its own thread.

#include "common/base/assetregistry.h"
#include "common/rest/frontend/frontend_fixture.h"
#include "common/rest/frontend/restbackend.h"
#include "common/rest/users/localusers_pg_fixture.h"
#include "common/schemaconfig/import_fixture.h"
#include "common/workflow/workflow_fixture.h"
#include "common/workflow/workflowfactory.h"
#include "common/workflow/workflowmanager.h"
#include "extensions/workflowblocks/workflowblocks.h"
#include "support/free_port.h"
#include "support/loopback_rest_settings.h"
#include "support/product_folder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QThread>

#include <memory>
#include <sys/stat.h>

namespace {

using test::HttpReply;
using vrk::rest::RestBackend;
using vrk::workflow::WorkflowFactory;
using vrk::workflow::WorkflowManager;

// Upper bound for joining the manager and store threads in TearDown, 20000 ms or 20 seconds; the
// backend gets its own, longer 60000 ms wait.
constexpr int kBoundedWaitMs = 20000;

// Registered for alice as an admin in SetUp; kReaderKey goes to bob as a reader, while kUnknownKey
// is never registered, so it must be refused like a missing key.
const QString kAdminKey = QStringLiteral("A11CE0000000000000000000000000AA");
const QString kReaderKey = QStringLiteral("B0B0000000000000000000000000000B");
const QString kUnknownKey = QStringLiteral("D0000000000000000000000000000000");

// Each test gets its own product folder, users database, configuration store on its own thread,
// workflow manager on another thread and a front end on a free loopback port, torn down in the
// reverse order.
class RestBackendE2eTest : public test::UsersPgFixture
{
protected:
    RestBackendE2eTest() : UsersPgFixture(QStringLiteral("restbackend_e2e")) {}

    void SetUp() override
    {
        // Stops SetUp at once if the base fixture failed, so nothing below runs against a
        // half-built database.
        ASSERT_NO_FATAL_FAILURE(UsersPgFixture::SetUp());
        ASSERT_TRUE(m_dir.isValid());
        // As root nginx's workers run unprivileged and must reach the
        // handler files through this folder.
        ::chmod(QFile::encodeName(m_dir.path()).constData(), 0755);
        // Every front-end path is taken relative to this root, so the subfolders below must exist
        // before the backend starts.
        m_settings.root = m_dir.path();
        for (const char *folder : {"prefix", "lib", "run", "config", "data/logs"})
            ASSERT_TRUE(QDir(m_dir.path()).mkpath(QLatin1String(folder)));

        m_core = std::make_unique<test::LocalUsersStart>(&manager, configDirectory.path(),
                                                         test::readerTable({"rule", "zone", "general", "missing"}));
        m_core->addLocalUser(QStringLiteral("alice"), QStringLiteral("admin"), kAdminKey);
        m_core->addLocalUser(QStringLiteral("bob"), QStringLiteral("reader"), kReaderKey);

        // The upgrader is set before the load so the document can be passed through the chain
        // while loading.
        m_store.setUpgrader(m_chain.get());
        ASSERT_TRUE(m_store.loadNewConfigurationVariant_slot(test::importDocument()));
        // The database side of a publish: always saved.
        QObject::connect(&m_store, &vrk::schemaconfig::SchemaConfig::newConfiguration_signal,
                         [](const QString &, bool *success) { *success = true; });
        // Loading and connecting happen before the move, on the test thread; the lambda has no
        // context object, so it runs on whichever thread emits the signal.
        m_store.moveToThread(&m_storeThread);
        m_storeThread.start();
        // Registered under the core's assets, which the factory below is given, so blocks it
        // creates can look the store up.
        vrk::registerAsset<vrk::schemaconfig::SchemaConfig>(m_core->assets, &m_store);

        vrk::workflowblocks::registerBlocks(m_creators);
        m_factory = std::make_unique<WorkflowFactory>(m_creators, &m_core->assets);
        // Held as a raw pointer because it must be deleted on its own thread, which TearDown does
        // explicitly.
        m_workflowManager = new WorkflowManager(m_factory.get());
        m_workflowManager->moveToThread(&m_managerThread);
        m_managerThread.start();

        m_settings.port = quint16(test::freeLoopbackPort());
        // A port of 0 is treated as no free port found, and SetUp stops.
        ASSERT_NE(m_settings.port, 0);
        m_backend = std::make_unique<RestBackend>(m_settings, path(QStringLiteral("config")),
                                                  path(QStringLiteral("data")), m_workflowManager, nullptr,
                                                  &m_core->db);
        // On failure the message carries the front end's diagnostics from failure().
        ASSERT_TRUE(test::startFrontEnd(*m_backend, m_settings.root, m_settings.port)) << failure().toStdString();
    }

    void TearDown() override
    {
        // The backend is stopped first, because it holds the workflow manager pointer and the
        // database handed to it.
        if (m_backend && m_backend->isRunning()) {
            m_backend->quit();
            EXPECT_TRUE(m_backend->wait(60000));
        }
        m_backend.reset();
        if (m_workflowManager) {
            WorkflowManager *workflowManager = m_workflowManager;
            // A blocking queued call runs the delete on the manager's thread and waits; it must
            // come before quit(), since a blocking call to a stopped thread would never return.
            QMetaObject::invokeMethod(
                workflowManager, [workflowManager] { delete workflowManager; }, Qt::BlockingQueuedConnection);
        }
        m_managerThread.quit();
        EXPECT_TRUE(m_managerThread.wait(kBoundedWaitMs));
        // Guarded, for the same reason as above: a blocking call to a thread that is not running
        // would hang.
        if (m_storeThread.isRunning()) {
            // Back home, so the store is destroyed on the thread it lives on.
            QThread *home = QThread::currentThread();
            QMetaObject::invokeMethod(
                &m_store, [this, home] { m_store.moveToThread(home); }, Qt::BlockingQueuedConnection);
        }
        m_storeThread.quit();
        EXPECT_TRUE(m_storeThread.wait(kBoundedWaitMs));
    }

    QString path(const QString &relative) const { return m_dir.filePath(relative); }

    QString failure() { return test::frontEndFailure(m_settings.root, m_backend.get()); }

    // A null key or body leaves out its header, but an empty, non-null key would still send an
    // empty "apikey" header; a null body is sent as an empty one.
    HttpReply request(const QByteArray &method, const QString &target, const QString &apiKey, const QByteArray &body)
    {
        QStringList headers;
        if (!apiKey.isNull())
            headers << QStringLiteral("apikey: ") + apiKey;
        if (!body.isNull())
            headers << QStringLiteral("Content-Type: application/json");
        return test::curlRequest(m_settings.root, m_settings.port, method, target, headers, body);
    }

    test::ProductFolder m_dir;
    test::LoopbackRestSettings m_settings;
    std::unique_ptr<test::LocalUsersStart> m_core;
    std::unique_ptr<vrk::schemaconfig::SchemaConfigUpgrader> m_chain = test::renameChain();
    test::ImportStore m_store{test::importDocument()};
    QThread m_storeThread;
    vrk::workflow::BlockCreators m_creators;
    std::unique_ptr<WorkflowFactory> m_factory;
    WorkflowManager *m_workflowManager = nullptr;
    QThread m_managerThread;
    std::unique_ptr<RestBackend> m_backend;
};

// Covers passes when test::covers accepts the expected JSON against the answer, Exact needs equal
// JSON values, and NoBody needs an empty body or, for HEAD, the header text.
enum Match { Covers, Exact, NoBody };

struct Row
{
    const char *name;
    QByteArray method;
    const char *target;
    QString key;              // null: no "apikey" header
    const QByteArray *body;   // null: none
    int code;
    const char *expected;     // JSON the answer must cover or equal
    Match match;
    QByteArray *keep = nullptr; // receives the answer's body
};

// The rows run in order on one store: each sees the changes of those before.
TEST_F(RestBackendE2eTest, AdminKeyDrivesEveryRouteThroughNginx)
{
    const QByteArray created = R"({"name": "R4", "priority": 4, "active": true})";
    const QByteArray sameValues = R"({"name": "R4", "priority": 4})";
    const QByteArray pageWithStars = R"({"level": 6, "flag": 1, "proxy_password": "***"})";
    // Filled by the "export" row through its keep pointer and then sent by both import rows, so
    // those rows must stay after it.
    QByteArray exported;
    // A null QString, so rows using it send no "apikey" header at all.
    const QString none;
    const char *const denied = R"({"err": "Access denied"})";

    // Order matters: the create row gets id 4 because R1 to R3 exist, the delete and 404 rows
    // depend on it, and the page PUT changes level from 5 to 6 for the check after the loop.
    const Row rows[] = {
        {"list, no key", "GET", "/admin/config/rule", none, nullptr, 401, denied, Exact},
        {"list, unknown key", "GET", "/admin/config/rule", kUnknownKey, nullptr, 401, denied, Exact},
        {"export, key of a user who is not an admin", "GET", "/admin/export", kReaderKey, nullptr, 403, denied,
         Exact},

        {"list in order", "GET", "/admin/config/rule", kAdminKey, nullptr, 200,
         R"([{"id": 2, "name": "R2"}, {"id": 1, "name": "R1"}, {"id": 3, "name": "R3"}])", Covers},
        {"create", "POST", "/admin/config/rule", kAdminKey, &created, 200,
         R"({"id": 4, "name": "R4", "priority": 4, "active": true})", Covers},
        {"create, listed", "GET", "/admin/config/rule?keys=id", kAdminKey, nullptr, 200,
         R"([{"id": 2}, {"id": 1}, {"id": 3}, {"id": 4}])", Exact},
        {"modify, same values", "PUT", "/admin/config/rule/4", kAdminKey, &sameValues, 400,
         R"({"err": "No modification detected"})", Exact},
        {"delete", "DELETE", "/admin/config/rule/4", kAdminKey, nullptr, 200, R"({"result": "Success"})", Exact},
        {"delete, gone", "GET", "/admin/config/rule/4", kAdminKey, nullptr, 404, R"({"err": "Item not found"})",
         Exact},

        {"export", "GET", "/admin/export", kAdminKey, nullptr, 200,
         R"({"schema-version": 9, "config": {"policy.rule.rule": {"order": [2, 1, 3]},
             "page.general": {"values": {"level": 5}}}})",
         Covers, &exported},
        {"export, HEAD", "HEAD", "/admin/export", kAdminKey, nullptr, 200, nullptr, NoBody},
        // Export leaves out inactive items, so the first import still
        // changes the configuration; only the second changes nothing.
        {"import of the exported document", "POST", "/admin/import", kAdminKey, &exported, 200,
         R"({"result": "Successfully imported"})", Exact},
        {"import of it again", "POST", "/admin/import", kAdminKey, &exported, 304, nullptr, NoBody},

        // Reads show stored secrets as the export does, to every reader,
        // the administrator too.
        {"item read hides its secrets", "GET", "/admin/config/zone/1", kAdminKey, nullptr, 200,
         R"({"name": "Z1", "option_values": {"lookup.api_key": "***", "lookup.enabled": true,
             "proxy": {"user": "u", "password": "***"}}})",
         Covers},
        {"list hides them too", "GET", "/admin/config/zone?keys=option_values", kAdminKey, nullptr, 200,
         R"([{"option_values": {"lookup.api_key": "***", "lookup.enabled": true,
              "proxy": {"user": "u", "password": "***"}}}, {}])",
         Exact},
        {"page read hides them", "GET", "/admin/page/general", kAdminKey, nullptr, 200,
         R"({"level": 5, "flag": 1, "proxy_password": "***"})", Exact},
        {"page change sending the stars back", "PUT", "/admin/page/general", kAdminKey, &pageWithStars, 200,
         R"({"level": 6, "flag": 1, "proxy_password": "***"})", Exact},
        {"page that does not exist", "PUT", "/admin/page/missing", kAdminKey, &pageWithStars, 404,
         R"({"err": "Item not found"})", Exact},

        {"unknown path", "GET", "/admin/nothing", kAdminKey, nullptr, 404, R"({"err": "Not found"})", Exact},
    };
    for (const Row &row : rows) {
        // Names the row in any failure, since one test covers every route.
        SCOPED_TRACE(row.name);
        // A row with no body sends a null QByteArray, so request() adds no Content-Type header.
        const HttpReply reply = request(row.method, QString::fromUtf8(row.target), row.key,
                                        row.body ? *row.body : QByteArray());
        EXPECT_EQ(reply.code, row.code) << reply.body.toStdString() << failure().toStdString();
        // Kept before any comparison, so a wrong body still reaches the later rows and their
        // failures show it.
        if (row.keep)
            *row.keep = reply.body;
        if (row.match == NoBody) {
            // curl writes a HEAD reply's header lines where the body would go.
            EXPECT_EQ(reply.body, row.method == "HEAD" ? reply.headerText : QByteArray());
            continue;
        }
        const QJsonValue actual = test::parseJsonValue(reply.body);
        const QJsonValue expected = test::parseJsonValue(row.expected);
        // An ASSERT here ends the whole test, not just this row, when the expected text yields no
        // value.
        ASSERT_FALSE(expected.isUndefined());
        // Exact compares whole JSON values, so extra or missing fields fail; the order of list
        // elements is checked too.
        if (row.match == Exact)
            EXPECT_EQ(actual, expected) << reply.body.toStdString();
        else
            EXPECT_TRUE(test::covers(actual, expected)) << reply.body.toStdString();
    }
    // The stars kept the stored secret.
    QVariantMap page;
    // Read straight from the store, past the REST layer: the PUT with "***" must have kept the
    // stored secret while still saving level 6.
    m_store.getPage(QStringLiteral("general"), &page);
    EXPECT_EQ(page.value(QStringLiteral("proxy_password")), QStringLiteral("pw-1"));
    EXPECT_EQ(page.value(QStringLiteral("level")).toInt(), 6);
}

} // namespace
