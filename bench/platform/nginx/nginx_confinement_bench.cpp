// nginx under its seccomp filter (NginxConfinement) beside the same nginx
// without it, from one run: two masters of one worker each, started as the
// core starts its own (NginxProcess), and a client here that takes turns
// between them, so that a busy machine slows both alike.
//   keep-alive:  requests on one connection for a location nginx answers
//                itself (epoll_wait, recvfrom, writev: calls the filter
//                passes by its rules of no argument);
//   connections: one request per connection for a static file (accept4,
//                setsockopt, openat, fstat, sendfile, close: calls whose
//                arguments the filter reads).
// The filter should cost at most a few per cent of either.
#include "platform/nginx/nginxconfinement.h"
#include "platform/nginx/nginxprocess.h"
#include "platform/nginx/nginxworkeraccount.h"
#include "support/paired_timing.h"
#include "support/smoke.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using vrk::platform::NginxConfinement;
using vrk::platform::NginxProcess;
using vrk::platform::NginxWorkerAccount;

// Requests sent per round on a single kept-alive connection.
const int kKeepAliveRequests = vrk::bench::rounds(2000, 50);
// Connections opened per round, each carrying one request.
const int kConnections = vrk::bench::rounds(500, 20);
constexpr double kGoal = 1.05; // time with the filter over time without it

// Round times per side, filled inside compare's timed callbacks and read only by heading after all
// runs.
vrk::bench::Pairs pairs;
// Milliseconds of each side's rounds, for the rates beside the ratios.
struct Times
{
    std::vector<double> confined;
    std::vector<double> unconfined;
};
Times keepAliveMs;
Times connectionsMs;

// A blocking loopback connection to port; -1 when it cannot be made.
int connectTo(quint16 port)
{
    // SOCK_CLOEXEC keeps the client's sockets out of any process started afterwards.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Sends each small request at once instead of holding it back; a failure here is ignored and
    // only slows the client.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request and its whole answer, which must be a 200.
bool roundTrip(int fd, const std::string &request)
{
    // Loops over partial sends; MSG_NOSIGNAL turns a peer that has closed into an error return
    // rather than a SIGPIPE.
    for (size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    std::string answer;
    char buffer[4096];
    size_t headerEnd = std::string::npos;
    size_t length = 0;
    // Reads until the header end appears, checks the status and Content-Length once, then reads
    // until the body is complete.
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        answer.append(buffer, size_t(n));
        if (headerEnd == std::string::npos) {
            headerEnd = answer.find("\r\n\r\n");
            if (headerEnd == std::string::npos)
                continue;
            if (answer.compare(0, 12, "HTTP/1.1 200") != 0)
                return false;
            const size_t field = answer.find("Content-Length: ");
            // The length field must lie inside the header; an answer without it, or with it only
            // in the body, counts as a failure.
            if (field == std::string::npos || field > headerEnd)
                return false;
            // stoul stops at the first non-digit, so the trailing CR ends the number.
            length = std::stoul(answer.substr(field + 16));
            // From here headerEnd is the offset where the body starts.
            headerEnd += 4;
        }
        // The answer is good only when exactly header plus body arrived: for /answer with a
        // 150-byte header, headerEnd is 154 and Content-Length 2, so 156 bytes end it and any
        // extra byte fails.
        if (answer.size() >= headerEnd + length)
            return answer.size() == headerEnd + length;
    }
}

quint16 freePort()
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Ports are drawn from 20000 to 29999; the probe's listening socket is released when it
        // goes out of scope, and 0 comes back after 100 refused tries.
        const quint16 port = quint16(20000 + QRandomGenerator::global()->bounded(10000));
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, port))
            return port;
    }
    return 0;
}

// One nginx master with one worker, in a prefix folder of its own.
class Nginx
{
public:
    bool start(const NginxConfinement &confinement, const QString &userDirective, QString *error)
    {
        // The prefix ends in a slash so every relative path in the configuration (pid, logs, temp
        // folders, html/) lands in this folder.
        const QString prefix = m_dir.path() + QLatin1Char('/');
        // Root's workers run as the workers' account and must reach it.
        QFile::setPermissions(m_dir.path(), QFile::permissions(m_dir.path()) | QFileDevice::ExeOther
                                                | QFileDevice::ReadOther | QFileDevice::ExeGroup);
        QDir(m_dir.path()).mkpath(QStringLiteral("html"));
        QFile page(prefix + QStringLiteral("html/page.json"));
        // The 512-byte file the /static/ location serves through its alias.
        if (!page.open(QIODevice::WriteOnly) || page.write(QByteArray(512, 'x')) != 512) {
            *error = QStringLiteral("cannot write the static file");
            return false;
        }
        page.close();
        // Chosen before writing the configuration because it goes into the listen directive; 0 is
        // rejected below.
        m_port = freePort();
        // The user directive goes first, in the main context. daemon off keeps the master in the
        // foreground as NginxProcess's child, and keepalive_requests is set far above
        // kKeepAliveRequests so one round never loses its connection.
        const QByteArray config = userDirective.toUtf8() + "\n" + QByteArrayLiteral(
            "daemon off;\nworker_processes 1;\n"
            "pid nginx.pid;\nlock_file nginx.lock;\nerror_log error.log warn;\n"
            "events { worker_connections 1024; }\n"
            "http {\n"
            "  access_log off;\n  sendfile on;\n  keepalive_requests 1000000;\n"
            "  client_body_temp_path client-body;\n  proxy_temp_path proxy-temp;\n"
            "  fastcgi_temp_path fastcgi-temp;\n  uwsgi_temp_path uwsgi-temp;\n  scgi_temp_path scgi-temp;\n"
            "  server {\n    listen 127.0.0.1:") + QByteArray::number(m_port) + QByteArrayLiteral(";\n"
            "    location = /answer { default_type application/json; return 200 '{}'; }\n"
            "    location /static/ { alias html/; }\n"
            "  }\n}\n");
        QFile file(prefix + QStringLiteral("nginx.conf"));
        if (m_port == 0 || !file.open(QIODevice::WriteOnly) || file.write(config) != config.size()) {
            *error = QStringLiteral("cannot write nginx's configuration");
            return false;
        }
        file.close();
        m_process = std::make_unique<NginxProcess>(prefix);
        // The confinement is set before start so it applies to this nginx from its launch.
        m_process->setConfinement(confinement);
        m_process->setStandardOutputFile(QProcess::nullDevice());
        m_process->setStandardErrorFile(QProcess::nullDevice());
        m_process->start(QStringLiteral("/usr/sbin/nginx"),
                         {QStringLiteral("-p"), prefix, QStringLiteral("-c"), prefix + QStringLiteral("nginx.conf")});
        // Fails on either a launch that did not happen within 20 s or a failure NginxProcess
        // itself reports.
        if (!m_process->waitForStarted(20000) || !m_process->startFailure().isEmpty()) {
            *error = QStringLiteral("nginx does not start: ") + m_process->startFailure() + m_process->errorString();
            return false;
        }
        // Polls up to 200 times, 50 ms apart (about 10 s), until nginx answers /answer with a 200;
        // a started process may not yet be listening.
        for (int attempt = 0; attempt < 200; ++attempt) {
            const int fd = connectTo(m_port);
            const bool serves = fd >= 0 && roundTrip(fd, request("/answer", true));
            if (fd >= 0)
                ::close(fd);
            if (serves)
                return true;
            QThread::msleep(50);
        }
        // On timeout the last 500 bytes of nginx's error log go into the message.
        QFile log(prefix + QStringLiteral("error.log"));
        *error = QStringLiteral("nginx does not serve: ")
                 + (log.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(log.readAll().right(500)) : QString());
        return false;
    }

    // Stops nginx in the destructor body, before members are destroyed, so the temporary folder is
    // removed only after nginx has ended.
    ~Nginx()
    {
        if (m_process && m_process->state() != QProcess::NotRunning) {
            m_process->terminate();
            if (!m_process->waitForFinished(20000))
                m_process->kill();
            m_process->waitForFinished(5000);
        }
    }

    quint16 port() const { return m_port; }

    // Without "Connection: close" HTTP/1.1 keeps the connection open; with it nginx closes after
    // the answer, as the connections run needs.
    static std::string request(const char *path, bool keepAlive)
    {
        return std::string("GET ") + path + " HTTP/1.1\r\nHost: bench\r\n"
               + (keepAlive ? "" : "Connection: close\r\n") + "\r\n";
    }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<NginxProcess> m_process;
    quint16 m_port = 0;
};

// The account a root run makes for the workers, removed once both nginx
// have ended: declared before them, it is destroyed after them.
struct MadeAccount
{
    // Set only when this run made the account, so an account that already existed is never
    // removed.
    QString name;
    ~MadeAccount()
    {
        if (!name.isEmpty()
            && QProcess::execute(QStringLiteral("/usr/sbin/userdel"), {QStringLiteral("--force"), name}) != 0)
            std::fprintf(stderr, "the workers' account %s could not be removed\n", qPrintable(name));
    }
};

struct Fixture
{
    Fixture()
    {
        if (!QFile::exists(QStringLiteral("/usr/sbin/nginx"))) {
            error = QStringLiteral("nginx is not installed");
            return;
        }
        // As the core does under root: the workers run as an account of
        // their own, named for a folder of this run's.
        const NginxWorkerAccount workers = NginxWorkerAccount::forWorkers(accountFolder.path(), NginxWorkerAccount::Make);
        if (!workers.isValid()) {
            error = workers.error();
            return;
        }
        if (workers.isActive() && workers.wasMade())
            account.name = workers.name();
        // Both nginx run as the same workers' account; if the confined one fails, the unconfined
        // one is never started and error holds the first failure.
        if (!confined.start(NginxConfinement::build(), workers.directive(), &error)
            || !unconfined.start(NginxConfinement::none(), workers.directive(), &error))
            return;
    }

    // Declared first, so it is destroyed last, after both nginx and the account.
    QTemporaryDir accountFolder;
    MadeAccount account;
    Nginx confined;
    Nginx unconfined;
    QString error;
};

// Built lazily by theFixture and reset by main after the runs, so both nginx stop and the account
// goes before exit.
std::unique_ptr<Fixture> fixture;

Fixture &theFixture()
{
    if (!fixture)
        fixture = std::make_unique<Fixture>();
    return *fixture;
}

void keepAlive(benchmark::State &state)
{
    Fixture &f = theFixture();
    if (!f.error.isEmpty()) {
        state.SkipWithError(f.error.toStdString().c_str());
        return;
    }
    const std::string request = Nginx::request("/answer", true);
    // Runs every request on one connection and stops at the first failure.
    const auto run = [&](const Nginx &nginx) {
        const int fd = connectTo(nginx.port());
        bool ok = fd >= 0;
        for (int i = 0; ok && i < kKeepAliveRequests; ++i)
            ok = roundTrip(fd, request);
        if (fd >= 0)
            ::close(fd);
        if (!ok)
            state.SkipWithError("a request was not answered with 200");
    };
    // kGoal is already a time ratio, with the filter over without it, so it is passed unchanged.
    pairs.compare(
        state, "keep-alive: filter / none", kGoal,
        [&] { keepAliveMs.confined.push_back(vrk::bench::milliseconds([&] { run(f.confined); })); },
        [&] { keepAliveMs.unconfined.push_back(vrk::bench::milliseconds([&] { run(f.unconfined); })); });
}

void connections(benchmark::State &state)
{
    Fixture &f = theFixture();
    if (!f.error.isEmpty()) {
        state.SkipWithError(f.error.toStdString().c_str());
        return;
    }
    const std::string request = Nginx::request("/static/page.json", false);
    // Each request gets a connection of its own, so every round repeats accept, open, send and
    // close in the worker.
    const auto run = [&](const Nginx &nginx) {
        bool ok = true;
        for (int i = 0; ok && i < kConnections; ++i) {
            const int fd = connectTo(nginx.port());
            ok = fd >= 0 && roundTrip(fd, request);
            if (fd >= 0)
                ::close(fd);
        }
        if (!ok)
            state.SkipWithError("a request was not answered with 200");
    };
    pairs.compare(
        state, "connections: filter / none", kGoal,
        [&] { connectionsMs.confined.push_back(vrk::bench::milliseconds([&] { run(f.confined); })); },
        [&] { connectionsMs.unconfined.push_back(vrk::bench::milliseconds([&] { run(f.unconfined); })); });
}

BENCHMARK(keepAlive)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(vrk::bench::rounds(40, 3));
BENCHMARK(connections)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(vrk::bench::rounds(40, 3));

// Requests per second of the median round.
double rate(const std::vector<double> &ms, int requests)
{
    // For example, 2000 requests in a median round of 400 ms give 5000 requests/s; with no rounds
    // the median is taken as not positive and the rate is 0.
    const double median = vrk::bench::median(ms);
    return median > 0 ? requests * 1000.0 / median : 0;
}

std::string heading()
{
    // Each pair lists the side with the filter first, then the side without it.
    return QString::asprintf("keep-alive (%d requests on one connection): %.0f / %.0f requests/s\n"
                             "connections (%d of one request for a 512-byte file): %.0f / %.0f requests/s\n"
                             "nginx with its seccomp filter / without it, one worker each on loopback",
                             kKeepAliveRequests, rate(keepAliveMs.confined, kKeepAliveRequests),
                             rate(keepAliveMs.unconfined, kKeepAliveRequests), kConnections,
                             rate(connectionsMs.confined, kConnections), rate(connectionsMs.unconfined, kConnections))
        .toStdString();
}

} // namespace

int main(int argc, char **argv)
{
    // The callback drops the fixture, stopping both nginx and removing the workers' account.
    return vrk::bench::pairedMain(argc, argv, pairs, heading, [] { fixture.reset(); });
}
