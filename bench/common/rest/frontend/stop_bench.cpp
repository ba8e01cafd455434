// A stop of the front end (a real nginx) while clients are still sending:
// 16 clients each send a POST's head and half its body, the stop begins,
// and 200 ms later each sends the other half, which nginx forwards to the
// back end during its quit. Each round stops once beside an idle process of
// 1,000 threads holding 1,000 descriptors (what the stop's look for copies
// of the REST port's socket meets at its worst) and once without it, in
// alternating order. Printed side by side: the stop's duration (from the
// quit to the thread's end), the delay of each answer (from the second
// half sent to the whole answer), and how many clients had no answer.
// Goal: beside the idle process, the stop and the answers take no longer
// than 1.5x what they take without it.
#include "common/base/coreapplication.h"
#include "common/base/exception.h"
#include "common/protocol/FrontendMsg.pb.h"
#include "common/communication/basechannel.h"
#include "common/rest/frontend/restbackend.h"
#include "common/workflow/baseworkflowblock.h"
#include "common/workflow/workflowcontext.h"
#include "common/workflow/workflowfactory.h"
#include "common/workflow/workflowmanager.h"
#include "platform/nginx/nginxworkeraccount.h"
#include "platform/system/cryptoatexit.h"
#include "support/idle_process.h"
#include "support/loopback_rest_settings.h"
#include "support/paired_timing.h"
#include "support/percentiles.h"
#include "support/smoke.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using vrk::workflow::BaseWorkflowBlock;

// Each round opens this many connections and adds each one to Side::requests, so a round adds 16
// requests to its side.
constexpr int kClients = 16;
// Bytes in each half of a body. The head announces 2 * kHalf = 8192 bytes, and ReadBodyBlock
// answers with that count in decimal, so a whole answer carries "8192".
constexpr int kHalf = 4096;
// Waiting this long after the quit makes the second halves reach nginx while it is already
// stopping, not before.
constexpr int kSecondHalfAfterMs = 200;
// The size of the idle process, passed to IdleProcess::start on the rounds run beside it.
const int kThreads = vrk::bench::rounds(1000, 100);
const int kDescriptors = vrk::bench::rounds(1000, 100);
// The number of benchmark iterations. Each iteration runs two rounds, one beside the idle process
// and one without it.
const int kRounds = vrk::bench::rounds(5, 1);

// A POST to /upload starts a single block of type "ReadBody", the name prepare registers for
// ReadBodyBlock.
const char kDefinition[] = R"({
  "triggers": {"rest": {"method": "POST", "url": "/upload"}},
  "blocks": {"start": {"type": "ReadBody", "options": {}, "transition": {}}}
})";

// Answers once the whole body has come.
class ReadBodyBlock : public BaseWorkflowBlock
{
public:
    using BaseWorkflowBlock::BaseWorkflowBlock;

    // Takes body chunks from the "rest" channel and adds up their sizes until one is marked last.
    // An empty take waits up to 50 ms, and the loop runs at most 600 times. Without a channel the
    // loop never runs and the answer is "0".
    bool execute() override
    {
        auto *channel = qobject_cast<vrk::communication::BaseChannel *>(
            m_context->objects.value(QStringLiteral("rest")));
        qint64 size = 0;
        bool last = false;
        for (int round = 0; round < 600 && !last && channel; ++round) {
            // The taken message is owned here and freed at the end of each pass.
            std::unique_ptr<google::protobuf::Message> message(channel->takeMessage());
            if (!message) {
                channel->waitForReadyRead(50);
                continue;
            }
            const auto &chunk = static_cast<vrk::protocol::FrontendMsg *>(message.get())->body();
            size += qint64(chunk.data().size());
            last = chunk.last_chunk();
        }
        // Answers 200 with the counted size as the body, for example "8192" when both 4096-byte
        // halves arrived.
        return fillRestResponse(200, QByteArray::number(size), true, {});
    }
};

// One client's request: the head and half the body, then, once let go,
// the other half; its answer's delay in ms, or -1 without a whole answer.
class Client
{
public:
    // Connects to nginx, sends the head and 4096 'a' bytes, and keeps the socket in m_fd for
    // finish. Returns false on any failure; the destructor then closes whatever was opened.
    bool sendFirstHalf(quint16 port)
    {
        // SOCK_CLOEXEC keeps this descriptor out of any process started by exec, such as nginx
        // launched by the back end.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return false;
        // A 60 s receive timeout bounds the read loop in finish when no answer ever comes.
        const timeval limit{60, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
            return false;
        // "Connection: close" makes nginx close the connection after its answer, and that end of
        // stream is what ends the read loop in finish.
        const std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
                                 "Connection: close\r\nContent-Length: "
            + std::to_string(2 * kHalf) + "\r\n\r\n";
        return sendAll(head) && sendAll(std::string(kHalf, 'a'));
    }

    // The timer starts before the second half is sent, so the delay covers sending it plus the
    // whole answer. A failed send leaves delayMs at -1.
    void finish()
    {
        QElapsedTimer timer;
        timer.start();
        if (!sendAll(std::string(kHalf, 'b')))
            return;
        std::string answer;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            answer.append(buffer, size_t(n));
        }
        // As a client does once answered: nginx waits for that close.
        ::close(m_fd);
        m_fd = -1;
        // Chunked, its last chunk closing it: "...\r\n\r\n4\r\n8192\r\n0\r\n\r\n".
        const std::string body = "\r\n" + std::to_string(2 * kHalf) + "\r\n0\r\n\r\n";
        // rfind at position 0 tests for a prefix. Any other status, or an answer cut short before
        // its last chunk, leaves delayMs at -1, and round counts that client as unanswered.
        if (answer.rfind("HTTP/1.1 200", 0) == 0 && answer.size() >= body.size()
            && answer.compare(answer.size() - body.size(), body.size(), body) == 0)
            delayMs = double(timer.nsecsElapsed()) / 1e6;
    }

    ~Client()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Stays -1 unless finish saw a whole 200 answer. round() reads it after joining the client's
    // thread.
    double delayMs = -1;

private:
    // Loops over partial sends. MSG_NOSIGNAL turns a reset connection into an error return instead
    // of a SIGPIPE that would end the process.
    bool sendAll(const std::string &bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += size_t(n);
        }
        return true;
    }

    int m_fd = -1;
};

// Binds port 0 so the kernel picks a free loopback port, reads the port back, then closes the
// socket so the back end can bind it. Returns 0 if any step fails.
quint16 freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    quint16 port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// Runs this thread's events until done holds or ms have passed.
template <class Done>
bool serveUntil(Done done, int ms)
{
    // Keeps this thread's events moving while waiting: 10 ms of event processing plus a 0.5 ms
    // sleep per pass. Returns false once more than ms milliseconds have gone by.
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::usleep(500);
    }
    return true;
}

// The samples of one condition across all rounds: one stopMs per round, and one delay per client
// that got a whole answer.
struct Side
{
    std::vector<double> stopMs;
    std::vector<double> delaysMs;
    int unanswered = 0;
    int requests = 0;
};

// Holds the temporary prefix, the workflow factory and the manager that every round's back end
// shares. prepare must succeed before any round runs.
struct Bench
{
    QTemporaryDir root;
    vrk::workflow::BlockCreators creators;
    std::unique_ptr<vrk::workflow::WorkflowFactory> factory;
    std::unique_ptr<vrk::workflow::WorkflowManager> manager;
    QString error;
    Side beside;
    Side without;

    // Creates the folder layout, writes the definition, registers ReadBodyBlock and builds the
    // factory and manager. Returns false with error set when writing or building fails.
    bool prepare()
    {
        const QDir dir(root.path());
        for (const char *folder : {"prefix", "lib", "run", "conf", "data/logs"})
            dir.mkpath(QString::fromLatin1(folder));
        // As root the workers run as nginx's unprivileged account.
        QFile::setPermissions(root.path(),
                              QFile::permissions(root.path()) | QFileDevice::ExeOther | QFileDevice::ReadOther);
        const QString definition = dir.filePath(QStringLiteral("upload.workflow"));
        QFile file(definition);
        if (!file.open(QIODevice::WriteOnly) || file.write(kDefinition) != qint64(sizeof kDefinition - 1)) {
            error = QStringLiteral("cannot write the definition");
            return false;
        }
        file.close();
        // The name here must match the block "type" in kDefinition, or the factory cannot build
        // the workflow.
        creators.insert(QStringLiteral("ReadBody"),
                        [](vrk::workflow::WorkflowContext *c) { return new ReadBodyBlock(c); });
        try {
            factory = std::make_unique<vrk::workflow::WorkflowFactory>(creators, nullptr, QStringList{definition});
        } catch (const vrk::Exception &e) {
            error = e.message();
            return false;
        }
        manager = std::make_unique<vrk::workflow::WorkflowManager>(factory.get());
        return true;
    }

    ~Bench()
    {
        // The account a root back end makes for the workers of this prefix
        // goes with the folder.
        const vrk::platform::NginxWorkerAccount workers = vrk::platform::NginxWorkerAccount::forWorkers(
            QDir(root.path()).filePath(QStringLiteral("prefix")), vrk::platform::NginxWorkerAccount::Resolve);
        // The account is removed only when it was made and resolves to a valid, non-root uid, so
        // uid 0 is never deleted.
        if (workers.isActive() && workers.uid() != 0 && workers.isValid()) {
            QProcess::execute(QStringLiteral("/usr/sbin/userdel"), {QStringLiteral("--force"), workers.name()});
            QFile::remove(vrk::platform::NginxAccountHold::pathFor(workers.name()));
        }
    }

    // One start and stop with the clients; false with error set where the
    // round could not be run.
    bool round(Side &side)
    {
        const QDir dir(root.path());
        // Each round gets a fresh port and a new back end, so no round reuses another's nginx.
        const quint16 port = freePort();
        test::LoopbackRestSettings settings(root.path(), port);
        vrk::rest::RestBackend backend(settings, dir.filePath(QStringLiteral("conf")),
                                       dir.filePath(QStringLiteral("data")), manager.get(), nullptr, nullptr);
        backend.start();
        // Polls for up to 20 s. It stops early when the back end's thread has already ended, which
        // the next check reports as a failure.
        const bool serving = serveUntil(
            [&] { return backend.isFinished() || answers(port); },
            20000);
        if (!serving || backend.isFinished()) {
            error = backend.failure() ? backend.failure()->message() : QStringLiteral("nginx does not serve");
            backend.quit();
            backend.wait();
            return false;
        }
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<Client>());
            if (!clients.back()->sendFirstHalf(port)) {
                error = QStringLiteral("a client could not send its first half");
                backend.quit();
                backend.wait();
                return false;
            }
        }
        // The stop is timed from just before quit() until after wait() returns, which is the stop
        // duration recorded in stopMs.
        QElapsedTimer stop;
        stop.start();
        backend.quit();
        serveUntil([] { return false; }, kSecondHalfAfterMs);
        std::vector<std::thread> finishing;
        // Each client finishes on its own thread, so all 16 second halves go out together and
        // their reads block in parallel while this thread keeps serving events.
        for (auto &client : clients)
            finishing.emplace_back([&client] { client->finish(); });
        // Serves events for up to 120 s while the back end stops; wait() then blocks until its
        // thread has fully ended.
        serveUntil([&] { return backend.isFinished(); }, 120000);
        backend.wait();
        side.stopMs.push_back(double(stop.nsecsElapsed()) / 1e6);
        // The clients are joined only after stopMs is recorded, so reads still running after the
        // stop do not lengthen the stop duration.
        for (std::thread &thread : finishing)
            thread.join();
        for (const auto &client : clients) {
            ++side.requests;
            if (client->delayMs < 0)
                ++side.unanswered;
            else
                side.delaysMs.push_back(client->delayMs);
        }
        return true;
    }

    // Whether nginx answers on port yet: the listening socket is the core's
    // from before nginx starts, so a connection alone proves nothing.
    static bool answers(quint16 port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        const timeval limit{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        static const char request[] = "GET /nothing HTTP/1.0\r\n\r\n";
        char answer[16] = {};
        const bool answered = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0
            && ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == ssize_t(sizeof request - 1)
            && ::read(fd, answer, sizeof answer - 1) > 5 && std::string(answer).rfind("HTTP/", 0) == 0;
        ::close(fd);
        return answered;
    }
};

// Set by main before the benchmarks run; stop_with_clients reads through it.
Bench *g_bench = nullptr;

void stop_with_clients(benchmark::State &state)
{
    Bench &bench = *g_bench;
    bool besideFirst = true;
    // Each iteration runs both sides, alternating their order: beside then without, then without
    // then beside, and so on. The recorded iteration time covers both rounds together.
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        for (int side = 0; side < 2; ++side) {
            // For example, with besideFirst true, side 0 gives beside = true and side 1 gives
            // false.
            const bool beside = (side == 0) == besideFirst;
            // A fresh IdleProcess per side; it is started only for the beside round.
            vrk::bench::IdleProcess idle;
            if (beside && !idle.start(kThreads, kDescriptors)) {
                state.SkipWithError("the idle process did not start");
                return;
            }
            if (!bench.round(beside ? bench.beside : bench.without)) {
                state.SkipWithError(qPrintable(bench.error));
                return;
            }
        }
        besideFirst = !besideFirst;
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
}

BENCHMARK(stop_with_clients)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRounds);

void printSides(const Bench &bench)
{
    // A figure without samples is "-": every answer was missing.
    const auto figure = [](const std::vector<double> &samples, double value) {
        char text[32];
        if (samples.empty())
            std::snprintf(text, sizeof text, "%10s   ", "-");
        else
            std::snprintf(text, sizeof text, "%10.1f ms", value);
        return std::string(text);
    };
    const auto line = [&](const char *name, const std::vector<double> &beside, double besideValue,
                          const std::vector<double> &without, double withoutValue, double goal) {
        std::printf("%-32s %s %s", name, figure(beside, besideValue).c_str(), figure(without, withoutValue).c_str());
        // The ratio is printed only when both sides have samples and the without figure is above
        // zero, which avoids dividing by zero.
        if (!beside.empty() && !without.empty() && withoutValue > 0)
            std::printf(" %6.2fx", besideValue / withoutValue);
        // A goal of 0 prints no goal; the 99th percentile line passes 0.
        if (goal > 0)
            std::printf("  (goal <= %.2fx)", goal);
        std::printf("\n");
    };
    std::printf("\na stop with %d clients sending across it, beside an idle process of %d threads and %d "
                "descriptors against none; %d rounds\n",
                kClients, kThreads, kDescriptors, int(bench.beside.stopMs.size()));
    vrk::bench::printSmokeNote();
    std::printf("%-32s %13s %13s %7s\n", "", "beside it", "without", "ratio");
    line("stop duration, median", bench.beside.stopMs, vrk::bench::median(bench.beside.stopMs), bench.without.stopMs,
         vrk::bench::median(bench.without.stopMs), 1.5);
    const vrk::bench::Percentiles besideDelay = vrk::bench::percentiles(bench.beside.delaysMs);
    const vrk::bench::Percentiles withoutDelay = vrk::bench::percentiles(bench.without.delaysMs);
    line("answer delay, median", bench.beside.delaysMs, besideDelay.p50, bench.without.delaysMs, withoutDelay.p50,
         1.5);
    line("answer delay, 99th percentile", bench.beside.delaysMs, besideDelay.p99, bench.without.delaysMs,
         withoutDelay.p99, 0);
    std::printf("%-32s %7d of %-3d %7d of %-3d\n", "requests without a whole answer", bench.beside.unanswered,
                bench.beside.requests, bench.without.unanswered, bench.without.requests);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    // Set before CoreApplication is constructed, because Qt picks its event dispatcher when the
    // application object is created.
    qputenv("QT_NO_GLIB", "1");
    vrk::CoreApplication app(argc, argv);
    if (!QFile::exists(QStringLiteral("/usr/sbin/nginx"))) {
        std::printf("stop_bench skipped: nginx is not installed\n");
        // Exits with 77 after printing "skipped", which sets a missing nginx apart from a failure
        // (status 1).
        return 77;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Lives for the whole run, so its destructor removes the worker account only after every round
    // and the printout.
    Bench bench;
    if (!bench.prepare()) {
        std::printf("stop_bench: %s\n", qPrintable(bench.error));
        return 1;
    }
    g_bench = &bench;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Printed after all benchmarks have run, so each side holds the samples of every round.
    printSides(bench);
    return 0;
}
