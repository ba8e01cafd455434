// The embedded definitions end to end: curl through a real nginx, the Lua
// handler and the front-end manager to the real blocks, with the users and
// roles on the dbpg module over a throwaway PostgreSQL, an admin's API key
// and a real configuration store on its own thread.

#include "common/base/assetregistry.h"
#include "common/base/exception.h"
#include "common/config/restconfiguration.h"
#include "common/rest/restbackend.h"
#include "common/rest/users/usermanager.h"
#include "common/rest/users/users_pg_fixture.h"
#include "common/schemaconfig/import_fixture.h"
#include "common/workflow/workflowfactory.h"
#include "common/workflow/workflowmanager.h"
#include "extensions/workflowblocks/workflowblocks.h"
#include "support/free_port.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <memory>
#include <sys/stat.h>

namespace {

using vrk::rest::RestBackend;
using vrk::workflow::WorkflowFactory;
using vrk::workflow::WorkflowManager;

// Bound in milliseconds for each thread wait in TearDown and for startBackend, which polls every
// 100 ms and so makes up to 200 attempts before it gives up.
constexpr int kBoundedWaitMs = 20000;

// Keys sent in the "apikey" header: SetUp stores the first on a user with the admin role and the
// second on one with the reader role, while the third is stored on no user, so the backend cannot
// know it.
const QString kAdminKey = QStringLiteral("A11CE0000000000000000000000000AA");
const QString kReaderKey = QStringLiteral("B0B0000000000000000000000000000B");
const QString kUnknownKey = QStringLiteral("D0000000000000000000000000000000");

// Puts every nginx path under the temporary folder held in root and listens on localhost at the
// port that SetUp picks, with log rotation turned off.
class Settings : public vrk::config::RestConfiguration
{
public:
    // Base folder for every path below; SetUp fills it in before the backend is built from these
    // settings.
    QString root;
    // Stays zero until SetUp picks a free loopback port.
    quint16 port = 0;

    QHostAddress restAddress() const override { return QHostAddress(QHostAddress::LocalHost); }
    quint16 restPort() const override { return port; }
    QString restSocketName() const override { return QStringLiteral("rest.sock"); }
    QString nginxPrefix() const override { return root + QStringLiteral("/prefix/"); }
    QString nginxLibraryPath() const override { return root + QStringLiteral("/lib"); }
    QString runtimeDirectory() const override { return root + QStringLiteral("/run"); }
    QString includedRestConfig() const override { return root + QStringLiteral("/lib/none-*.conf"); }
    QString staticContentDirectory() const override { return root + QStringLiteral("/static"); }
    bool nginxLogRotation() const override { return false; }
};

// Adds the resources "rule" and "zone" and one role, reader, which may only read rules.
// addLocalUser also asserts that a role named "admin" is among the stored roles, although this
// table does not define it.
vrk::rest::PermissionDefaults permissionTable()
{
    vrk::rest::PermissionDefaults table;
    for (const char *name : {"rule", "zone"})
        table.resources << vrk::rest::PermissionResource{QLatin1String(name), QLatin1String(name), "Group"};
    table.roles << vrk::rest::DefaultRole{"reader", "Reader", {{"rule", QStringList{"read"}}}};
    return table;
}

// What request() gathers from one curl run. code stays 0 when curl was killed or printed no
// status, and either byte array stays empty when its file could not be read.
struct HttpReply
{
    int code = 0;
    QByteArray headerText;
    QByteArray body;
};

// True when every key of an expected object is in the actual one with a
// covered value, lists have the same length and covered elements, and
// other values are equal.
bool covers(const QJsonValue &actual, const QJsonValue &expected)
{
    // Extra keys on the actual side are allowed. For example, {"id": 4, "name": "R4", "extra": 1}
    // covers {"id": 4}, but {"name": "R4"} does not, because "id" is missing.
    if (expected.isObject()) {
        if (!actual.isObject())
            return false;
        const QJsonObject want = expected.toObject();
        const QJsonObject have = actual.toObject();
        for (auto it = want.begin(); it != want.end(); ++it)
            if (!have.contains(it.key()) || !covers(have.value(it.key()), it.value()))
                return false;
        return true;
    }
    // Elements are matched by position and no extra elements are allowed, so order counts: [{"id":
    // 2}, {"id": 1}] does not cover [{"id": 1}, {"id": 2}].
    if (expected.isArray()) {
        const QJsonArray want = expected.toArray();
        const QJsonArray have = actual.toArray();
        // toArray() on a non-array gives an empty array, so only the isArray check stops a
        // non-array actual from passing against an expected [].
        if (!actual.isArray() || have.size() != want.size())
            return false;
        for (int i = 0; i < want.size(); ++i)
            if (!covers(have.at(i), want.at(i)))
                return false;
        return true;
    }
    // Scalars, null and undefined use QJsonValue equality, so an undefined actual (a body that did
    // not parse) covers nothing except an undefined expected.
    return actual == expected;
}

// Gives the single JSON value in text, or Undefined otherwise. For example, an empty text becomes
// "[]" with size 0, and "1,2" becomes "[1,2]" with size 2, so both give Undefined.
QJsonValue jsonValue(const QByteArray &text)
{
    // Wrapped, so that a bare number or text parses too.
    const QJsonDocument document = QJsonDocument::fromJson("[" + text + "]");
    return document.isArray() && document.array().size() == 1 ? document.array().at(0)
                                                              : QJsonValue(QJsonValue::Undefined);
}

// Each test gets the fixture's PostgreSQL users, a configuration store on its own thread, a
// workflow manager on another thread, and the REST backend with nginx on a free loopback port.
class RestBackendE2eTest : public test::UsersPgFixture
{
protected:
    RestBackendE2eTest() : UsersPgFixture(QStringLiteral("restbackend_e2e")) {}

    void SetUp() override
    {
        // The fixture must be set up before manager or configDirectory is used below.
        ASSERT_NO_FATAL_FAILURE(UsersPgFixture::SetUp());
        ASSERT_TRUE(m_dir.isValid());
        // As root nginx's workers run unprivileged and must reach the
        // handler files through this folder.
        ::chmod(QFile::encodeName(m_dir.path()).constData(), 0755);
        m_settings.root = m_dir.path();
        // "data/logs" is where failure() looks for the nginx log.
        for (const char *folder : {"prefix", "lib", "run", "config", "data/logs"})
            ASSERT_TRUE(QDir(m_dir.path()).mkpath(QLatin1String(folder)));

        // m_core supplies the database, assets, directories, roles and users that the user manager
        // and addLocalUser use; the backend later gets its database too.
        m_core = std::make_unique<test::UsersStart>(&manager, configDirectory.path(), permissionTable());
        m_userManager.setup(&m_core->db);
        vrk::registerAsset(m_core->assets, &m_userManager);
        // Must come after m_core exists, because addLocalUser reads its directories and roles.
        addLocalUser(QStringLiteral("alice"), QStringLiteral("admin"), kAdminKey);
        addLocalUser(QStringLiteral("bob"), QStringLiteral("reader"), kReaderKey);

        // The upgrader is set and the document loaded while the store still belongs to this
        // thread; once moveToThread has run, queued calls to the store run on m_storeThread.
        m_store.setUpgrader(m_chain.get());
        ASSERT_TRUE(m_store.loadNewConfigurationVariant_slot(test::importDocument()));
        // The database side of a publish: always saved.
        QObject::connect(&m_store, &vrk::schemaconfig::SchemaConfig::newConfiguration_signal,
                         [](const QString &, bool *success) { *success = true; });
        m_store.moveToThread(&m_storeThread);
        m_storeThread.start();
        vrk::registerAsset<vrk::schemaconfig::SchemaConfig>(m_core->assets, &m_store);

        // The blocks go into m_creators before the factory is built from them.
        vrk::workflowblocks::registerBlocks(m_creators);
        m_factory = std::make_unique<WorkflowFactory>(m_creators, &m_core->assets);
        // Kept as a raw pointer because TearDown deletes it on m_managerThread instead of leaving
        // it to an owner on this thread.
        m_workflowManager = new WorkflowManager(m_factory.get());
        m_workflowManager->moveToThread(&m_managerThread);
        m_managerThread.start();

        // Zero means no free port was found; the port must be in the settings before the backend
        // is constructed from them.
        m_settings.port = quint16(test::freeLoopbackPort());
        ASSERT_NE(m_settings.port, 0);
        m_backend = std::make_unique<RestBackend>(m_settings, path(QStringLiteral("config")),
                                                  path(QStringLiteral("data")), m_workflowManager, nullptr,
                                                  &m_core->db);
        // On failure the message carries the backend's stored exception and the tail of the nginx
        // log.
        ASSERT_TRUE(startBackend()) << failure().toStdString();
    }

    // Undoes SetUp in reverse order: the backend, then the workflow manager and its thread, then
    // the store's thread.
    void TearDown() override
    {
        // A backend that never started or has already finished needs no quit; its wait gets a
        // longer bound than the other threads.
        if (m_backend && m_backend->isRunning()) {
            m_backend->quit();
            EXPECT_TRUE(m_backend->wait(60000));
        }
        m_backend.reset();
        if (m_workflowManager) {
            // The pointer is copied so that the lambda does not capture this.
            // BlockingQueuedConnection runs the delete on m_managerThread and returns once it is
            // done, which needs that thread still running, so quit only comes afterwards.
            WorkflowManager *workflowManager = m_workflowManager;
            QMetaObject::invokeMethod(
                workflowManager, [workflowManager] { delete workflowManager; }, Qt::BlockingQueuedConnection);
        }
        m_managerThread.quit();
        EXPECT_TRUE(m_managerThread.wait(kBoundedWaitMs));
        // m_store is a member and is destroyed on this thread after TearDown. moveToThread must be
        // called from the thread the object lives on, so the move runs on m_storeThread itself.
        if (m_storeThread.isRunning()) {
            // Back home, so the store is destroyed on the thread it lives on.
            QThread *home = QThread::currentThread();
            QMetaObject::invokeMethod(
                &m_store, [this, home] { m_store.moveToThread(home); }, Qt::BlockingQueuedConnection);
        }
        // The quit follows the move because the move needs the store thread's event loop to run.
        m_storeThread.quit();
        EXPECT_TRUE(m_storeThread.wait(kBoundedWaitMs));
    }

    // Adds a local user with the given role name and API key. If several local directories are
    // listed, the last one wins; if there is none, localId stays 0. The test fails if the role is
    // unknown or if addUser returns id 0.
    void addLocalUser(const QString &name, const QString &role, const QString &apiKey)
    {
        quint64 localId = 0;
        for (const vrk::rest::UserDirectory &directory : m_core->directories.listAllDirectories())
            if (directory.directoryType == vrk::rest::DirectoryLocal)
                localId = directory.id;
        QString roleId;
        for (const vrk::rest::Role &each : m_core->roles.getAllRoles())
            if (each.name == role)
                roleId = QString::number(each.id);
        ASSERT_FALSE(roleId.isEmpty()) << role.toStdString();
        QString error;
        // The API key is passed as the "api_key" attribute of the user.
        const vrk::rest::User user(name, name, {roleId}, {}, {{QStringLiteral("api_key"), apiKey}}, 0, localId,
                                   vrk::rest::DirectoryLocal, 1);
        ASSERT_NE(m_core->users.addUser(user, error), 0u) << error.toStdString();
    }

    QString path(const QString &relative) const { return m_dir.filePath(relative); }

    // Starts the manager and waits until nginx answers.
    bool startBackend()
    {
        m_backend->start();
        // A finished backend thread means start-up failed, so polling stops early. Success needs a
        // 404 for an unknown path, which shows that nginx answers HTTP rather than merely
        // accepting the connection.
        for (int attempt = 0; attempt < kBoundedWaitMs / 100; ++attempt) {
            if (m_backend->isFinished())
                return false;
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, m_settings.port);
            if (probe.waitForConnected(100) && request("GET", "/nothing", QString(), QByteArray()).code == 404)
                return true;
            QThread::msleep(100);
        }
        return false;
    }

    // Text for assertion messages: the backend's exception message, if any, then the last 2000
    // bytes of the nginx log. When the log cannot be opened, only the first part is given.
    QString failure()
    {
        QFile log(path(QStringLiteral("data/logs/nginx.log")));
        const QString tail = log.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(log.readAll().right(2000)) : "";
        const vrk::Exception *error = m_backend ? m_backend->failure() : nullptr;
        return (error ? error->message() + QLatin1Char('\n') : QString()) + tail;
    }

    // One curl request; this thread's event loop keeps running meanwhile, so
    // whatever lives here can still answer a call from the runs.
    HttpReply request(const QByteArray &method, const QString &target, const QString &apiKey, const QByteArray &body)
    {
        // -D and -o send the headers and the body to separate files, and -w prints only the status
        // code, so stdout holds nothing but the code.
        QStringList args{QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("30"),
                         QStringLiteral("-D"), path(QStringLiteral("reply.headers")), QStringLiteral("-o"),
                         path(QStringLiteral("reply.body")), QStringLiteral("-w"), QStringLiteral("%{http_code}")};
        // -X HEAD would only change the method text, so curl would still wait for a body; -I makes
        // it expect none.
        if (method == "HEAD")
            args << QStringLiteral("-I");
        else
            args << QStringLiteral("-X") << QString::fromLatin1(method);
        // A null key sends no header at all, whereas an empty but non-null key would send the
        // header with no value.
        if (!apiKey.isNull())
            args << QStringLiteral("-H") << QStringLiteral("apikey: ") + apiKey;
        // The body is written to a file and sent with --data-binary @file, so its bytes go out
        // unchanged.
        if (!body.isNull()) {
            QFile file(path(QStringLiteral("request.body")));
            EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(body);
            file.close();
            args << QStringLiteral("-H") << QStringLiteral("Content-Type: application/json")
                 << QStringLiteral("--data-binary") << QStringLiteral("@") + file.fileName();
        }
        args << QStringLiteral("http://127.0.0.1:%1%2").arg(m_settings.port).arg(target);
        // Removed first, so that a run which writes nothing does not leave the previous request's
        // bytes to be read.
        QFile::remove(path(QStringLiteral("reply.headers")));
        QFile::remove(path(QStringLiteral("reply.body")));

        QProcess curl;
        // A local event loop instead of waitForFinished keeps this thread's events served. It ends
        // when curl exits, when curl cannot start, or after 40 s, which is longer than curl's own
        // 30 s limit.
        QEventLoop loop;
        QObject::connect(&curl, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), &loop, &QEventLoop::quit);
        QObject::connect(&curl, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
        QTimer::singleShot(40000, &loop, &QEventLoop::quit);
        curl.start(QStringLiteral("curl"), args);
        loop.exec();
        HttpReply reply;
        // Still running means the 40 s timer fired: curl is killed and an empty reply with code 0
        // is returned.
        if (curl.state() != QProcess::NotRunning) {
            curl.kill();
            curl.waitForFinished(5000);
            return reply;
        }
        // When curl could not start, stdout is empty and toInt() gives 0.
        reply.code = curl.readAllStandardOutput().toInt();
        QFile headerFile(path(QStringLiteral("reply.headers")));
        if (headerFile.open(QIODevice::ReadOnly))
            reply.headerText = headerFile.readAll();
        QFile bodyFile(path(QStringLiteral("reply.body")));
        if (bodyFile.open(QIODevice::ReadOnly))
            reply.body = bodyFile.readAll();
        return reply;
    }

    // Members are destroyed in reverse order: m_backend first, then the threads and the factory,
    // then the store before the upgrader it was given, and the temporary folder last.
    QTemporaryDir m_dir;
    Settings m_settings;
    std::unique_ptr<test::UsersStart> m_core;
    vrk::rest::UserManager m_userManager;
    std::unique_ptr<vrk::schemaconfig::SchemaConfigUpgrader> m_chain = test::renameChain();
    test::ImportStore m_store{test::importDocument()};
    QThread m_storeThread;
    vrk::workflow::BlockCreators m_creators;
    std::unique_ptr<WorkflowFactory> m_factory;
    WorkflowManager *m_workflowManager = nullptr;
    QThread m_managerThread;
    std::unique_ptr<RestBackend> m_backend;
};

// Covers checks the body with covers(), Exact checks it by JSON equality, and NoBody skips the
// JSON check.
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
    // Body for the create row; sameValues repeats two of its values, so the PUT of it changes
    // nothing and gets 400.
    const QByteArray created = R"({"name": "R4", "priority": 4, "active": true})";
    const QByteArray sameValues = R"({"name": "R4", "priority": 4})";
    QByteArray exported;
    // A null QString, so rows that use it send no apikey header.
    const QString none;
    const char *const denied = R"({"err": "Access denied"})";

    // Three refused requests come first, then rule 4 is created, listed, left unchanged, deleted
    // and looked up. After that come export and import, and finally an unknown path. The list
    // expects stored order 2, 1, 3, not id order.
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

        {"unknown path", "GET", "/admin/nothing", kAdminKey, nullptr, 404, R"({"err": "Not found"})", Exact},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A null body pointer becomes a null QByteArray, which request() treats as no body.
        const HttpReply reply = request(row.method, QString::fromUtf8(row.target), row.key,
                                        row.body ? *row.body : QByteArray());
        // EXPECT rather than ASSERT, so that a wrong status still lets the later rows report.
        EXPECT_EQ(reply.code, row.code) << reply.body.toStdString() << failure().toStdString();
        // The export row fills exported here. The import rows point at exported and only read it
        // when they run, which works because rows run in array order.
        if (row.keep)
            *row.keep = reply.body;
        if (row.match == NoBody) {
            // curl writes a HEAD reply's header lines where the body would go.
            EXPECT_EQ(reply.body, row.method == "HEAD" ? reply.headerText : QByteArray());
            continue;
        }
        // Undefined when the body is not exactly one JSON value; such a body then matches neither
        // Exact nor Covers, since the next check rules out an undefined expected.
        const QJsonValue actual = jsonValue(reply.body);
        const QJsonValue expected = jsonValue(row.expected);
        // Stops the test when the table itself holds malformed expected JSON.
        ASSERT_FALSE(expected.isUndefined());
        if (row.match == Exact)
            EXPECT_EQ(actual, expected) << reply.body.toStdString();
        else
            EXPECT_TRUE(covers(actual, expected)) << reply.body.toStdString();
    }
}

} // namespace
