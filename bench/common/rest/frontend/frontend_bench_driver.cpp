// Serves the four targets of the front end's throughput comparison from one
// nginx, then waits until its standard input closes:
//   /bench/static  a location that nginx answers itself;
//   /bench/run     a one-block workflow through Lua, the back end and a run;
//   /bench/echo    the same Lua handler talking to a bare framed server that
//                  sends one canned reply, the floor of that round trip;
//   /admin/config/zone/1  the production item route: the session check of a
//                  real user's API key (a role that may read zones) on the
//                  dbpg module over a throwaway PostgreSQL, then the item
//                  read from the configuration store on its own thread.
// Prints "port <n>" and "apikey <key>" once nginx serves, or "error <text>"
// and exits 1.
#include "common/base/assetregistry.h"
#include "common/base/coreapplication.h"
#include "common/base/exception.h"
#include "common/rest/frontend/restbackend.h"
#include "common/rest/users/localusers_pg_fixture.h"
#include "common/schemaconfig/import_fixture.h"
#include "platform/nginx/nginxworkeraccount.h"
#include "platform/system/cryptoatexit.h"
#include "support/dbpg_reference.h"
#include "common/workflow/workflowcontext.h"
#include "common/workflow/workflowfactory.h"
#include "common/workflow/workflowmanager.h"
#include "extensions/workflowblocks/workflowblocks.h"
#include "support/loopback_rest_settings.h"
#include "support/plain_http_get.h"

#include "common/protocol/BackendMsg.pb.h"
#include "common/protocol/FrontendMsg.pb.h"

#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

const char kDefinition[] = R"({
  "triggers": {"rest": {"method": "GET", "url": "/bench/run"}},
  "blocks": {"start": {"type": "RestResponse",
                       "options": {"response.code": 200, "response.body": {}},
                       "transition": {}}}
})";

// The production template with two locations of our own beside the routes.
class BenchBackend : public vrk::rest::RestBackend
{
public:
    using RestBackend::RestBackend;

    QString readConfigTemplate() override
    {
        QString text = RestBackend::readConfigTemplate();
        const QString extra = QStringLiteral(
            "location = /bench/static {\n\t\t\tdefault_type application/json;\n\t\t\treturn 200 '{}';\n\t\t}\n"
            "\t\tlocation = /bench/echo {\n\t\t\tcontent_by_lua_file %1resource/benchecho.raw;\n\t\t}\n"
            "\t\t%RESOURCES%");
        text.replace(QStringLiteral("%RESOURCES%"), extra.arg(nginxPrefix));
        return text;
    }
};

bool readFull(int fd, char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Answers every request with one canned reply once its last body chunk is
// in; each thread serves one connection at a time.
class EchoServer
{
public:
    bool listen()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_fd < 0)
            return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(m_fd, 128) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return false;
        m_port = ntohs(address.sin_port);

        vrk::protocol::BackendMsg reply;
        reply.mutable_response()->set_code(200);
        reply.mutable_response()->set_body("{}");
        const std::string bytes = reply.SerializePartialAsString();
        m_reply.resize(4);
        qToLittleEndian<quint32>(quint32(bytes.size()), m_reply.data());
        m_reply.append(bytes.data(), int(bytes.size()));

        for (int i = 0; i < 8; ++i)
            m_threads.emplace_back([this] { serve(); });
        return true;
    }

    ~EchoServer()
    {
        m_stop = true;
        if (m_fd >= 0)
            ::shutdown(m_fd, SHUT_RDWR);
        for (std::thread &thread : m_threads)
            thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }

    quint16 port() const { return m_port; }

private:
    void serve()
    {
        while (!m_stop) {
            const int peer = ::accept(m_fd, nullptr, nullptr);
            if (peer < 0)
                return;
            const int on = 1;
            ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            answer(peer);
            ::close(peer);
        }
    }

    void answer(int peer)
    {
        std::vector<char> payload;
        for (;;) {
            char header[4];
            if (!readFull(peer, header, sizeof header))
                return;
            const quint32 size = qFromLittleEndian<quint32>(header);
            if (size > 64u * 1024 * 1024)
                return;
            payload.resize(size);
            if (!readFull(peer, payload.data(), size))
                return;
            vrk::protocol::FrontendMsg message;
            if (!message.ParsePartialFromArray(payload.data(), int(size)))
                return;
            if (message.has_body() && message.body().last_chunk())
                break;
        }
        const char *data = m_reply.constData();
        qint64 left = m_reply.size();
        while (left > 0) {
            const ssize_t n = ::write(peer, data, size_t(left));
            if (n <= 0)
                return;
            data += n;
            left -= n;
        }
    }

    int m_fd = -1;
    quint16 m_port = 0;
    QByteArray m_reply;
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

// The users of the item route on the real dbpg module, and the
// configuration store with its zones on a thread of its own, as the core
// keeps them.
struct ItemRoute
{
    static constexpr const char *kDatabase = "frontend";

    ItemRoute() : extensions(QStringLiteral(VRK_INSTALL_ROOT)) {}

    ~ItemRoute()
    {
        if (storeThread.isRunning()) {
            QThread *home = QThread::currentThread();
            QMetaObject::invokeMethod(
                &store, [this, home] { store.moveToThread(home); }, Qt::BlockingQueuedConnection);
        }
        storeThread.quit();
        storeThread.wait();
    }

    // The API key of a user whose only role may read zones; empty on failure
    // (error says why).
    QString start(QString *error)
    {
        if (!configDirectory.isValid() || !vrk::bench::startCluster(pg, QLatin1String(kDatabase))) {
            *error = QStringLiteral("PostgreSQL does not start: ") + pg.lastError();
            return QString();
        }
        const bool built = vrk::bench::setupDbpg(extensions, pg, QLatin1String(kDatabase), [&] {
            users = std::make_unique<test::LocalUsersStart>(&extensions, configDirectory.path(),
                                                            test::readerTable({"rule", "zone"}));
        });
        if (!built) {
            *error = QStringLiteral("the dbpg module or the users do not start");
            return QString();
        }
        const quint64 role = users->roles.addRole(QStringLiteral("zonereader"), QStringLiteral("Zone reader"),
                                                  {{QStringLiteral("zone"), QStringList{QStringLiteral("read")}}},
                                                  *error);
        const QString key = vrk::rest::UserFeature::generateApiKey(36);
        const vrk::rest::User user(QStringLiteral("bench"), QStringLiteral("Bench"), {QString::number(role)}, {},
                                   {{QStringLiteral("api_key"), key}}, 0, 1, vrk::rest::DirectoryLocal, 1);
        if (role == 0 || users->users.addUser(user, *error) == 0)
            return QString();

        store.setUpgrader(chain.get());
        if (!store.loadNewConfigurationVariant_slot(test::importDocument())) {
            *error = QStringLiteral("the configuration store refuses its document");
            return QString();
        }
        store.moveToThread(&storeThread);
        storeThread.start();
        vrk::registerAsset<vrk::schemaconfig::SchemaConfig>(users->assets, &store);
        return key;
    }

    test::PgCluster pg;
    QTemporaryDir configDirectory;
    vrk::Extension::ExtensionManager extensions;
    std::unique_ptr<test::LocalUsersStart> users;
    std::unique_ptr<vrk::schemaconfig::SchemaConfigUpgrader> chain = test::renameChain();
    test::ImportStore store{test::importDocument()};
    QThread storeThread;
};

quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

int failWith(const QString &text)
{
    std::printf("error %s\n", qPrintable(text));
    std::fflush(stdout);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    // The back end runs as a server process does: on Qt's own Unix event
    // loop. glib's loop spends several more system calls per request on
    // every socket it registers and every event it posts.
    qputenv("QT_NO_GLIB", "1");
    vrk::CoreApplication app(argc, argv);
    QTemporaryDir root;
    const QDir dir(root.path());
    for (const char *folder : {"prefix", "lib", "run", "conf", "data/logs"})
        if (!dir.mkpath(QString::fromLatin1(folder)))
            return failWith(QStringLiteral("cannot create %1").arg(QString::fromLatin1(folder)));
    // As root the workers run as nginx's unprivileged account.
    QFile::setPermissions(root.path(), QFile::permissions(root.path()) | QFileDevice::ExeOther | QFileDevice::ReadOther);
    // The account a root back end makes for the workers of this prefix
    // goes with the folder.
    struct RemoveWorkersAccount
    {
        QString prefix;
        ~RemoveWorkersAccount()
        {
            const vrk::platform::NginxWorkerAccount workers =
                vrk::platform::NginxWorkerAccount::forWorkers(prefix, vrk::platform::NginxWorkerAccount::Resolve);
            if (!workers.isActive() || workers.uid() == 0 || !workers.isValid())
                return;
            QProcess::execute(QStringLiteral("/usr/sbin/userdel"), {QStringLiteral("--force"), workers.name()});
            QFile::remove(vrk::platform::NginxAccountHold::pathFor(workers.name()));
        }
    } removeWorkersAccount{dir.filePath(QStringLiteral("prefix"))};

    const QString definition = dir.filePath(QStringLiteral("bench.workflow"));
    {
        QFile file(definition);
        if (!file.open(QIODevice::WriteOnly) || file.write(kDefinition) != qint64(sizeof kDefinition - 1))
            return failWith(QStringLiteral("cannot write the definition"));
    }

    EchoServer echo;
    if (!echo.listen())
        return failWith(QStringLiteral("echo server cannot listen"));

    ItemRoute items;
    QString error;
    const QString apiKey = items.start(&error);
    if (apiKey.isEmpty())
        return failWith(QStringLiteral("item route: ") + error);

    vrk::workflow::BlockCreators creators;
    vrk::workflowblocks::registerBlocks(creators);
    std::unique_ptr<vrk::workflow::WorkflowFactory> factory;
    try {
        factory = std::make_unique<vrk::workflow::WorkflowFactory>(
            creators, &items.users->assets, QStringList{definition, QStringLiteral(":/workflows/crud_get.workflow")});
    } catch (const vrk::Exception &error) {
        return failWith(error.message());
    }
    vrk::workflow::WorkflowManager manager(factory.get());

    const quint16 port = freePort();
    test::LoopbackRestSettings settings(root.path(), port);
    BenchBackend backend(settings, dir.filePath(QStringLiteral("conf")), dir.filePath(QStringLiteral("data")), &manager,
                         nullptr, nullptr);

    // The echo location runs the production handler with the echo server's
    // port in place of the back end's.
    QFile handler(QStringLiteral(":/resource/resourcehandler.raw"));
    if (!handler.open(QIODevice::ReadOnly))
        return failWith(QStringLiteral("no request handler resource"));
    QByteArray echoHandler = handler.readAll();
    const QByteArray lookup = "os.getenv(\"BACKEND_REST_SOCKET_PORT\")";
    if (!echoHandler.contains(lookup))
        return failWith(QStringLiteral("the request handler no longer reads its port from the environment"));
    echoHandler.replace(lookup, '"' + QByteArray::number(echo.port()) + '"');

    backend.start();
    bool ready = false;
    for (int i = 0; i < 200 && !ready && backend.isRunning(); ++i) {
        ready = test::plainGetAnswers200(port, "/bench/static");
        if (!ready)
            QThread::msleep(50);
    }
    if (!ready) {
        backend.quit();
        backend.wait();
        return failWith(backend.failure() ? backend.failure()->message() : QStringLiteral("nginx does not serve"));
    }
    {
        QFile file(backend.nginxPrefix + QStringLiteral("resource/benchecho.raw"));
        if (!file.open(QIODevice::WriteOnly) || file.write(echoHandler) != echoHandler.size())
            return failWith(QStringLiteral("cannot write the echo handler"));
        file.setPermissions(file.permissions() | QFileDevice::ReadOther | QFileDevice::ReadGroup);
    }

    std::printf("apikey %s\n", qPrintable(apiKey));
    std::printf("port %u\n", unsigned(port));
    std::fflush(stdout);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            app.quit();
    });
    QObject::connect(&backend, &QThread::finished, &app, &QCoreApplication::quit);
    app.exec();

    const bool failed = backend.failure() != nullptr;
    if (failed)
        std::printf("error %s\n", qPrintable(backend.failure()->message()));
    backend.quit();
    backend.wait();
    return failed ? 1 : 0;
}
