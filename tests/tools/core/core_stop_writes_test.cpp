// A serving quorvex-core stopped while clients write through its REST
// front end (real nginx, a real cluster): the stop takes no new request
// (503, as while the database is down), lets the writes under way end, and
// cancels only what is left after internal/db_stop_wait_ms; a write it
// cancels is answered as the server says it ended, and one that had not
// begun by then never begins (503). nginx goes only once every request the
// core took is answered. So no write answered as failed is stored, none
// answered as done is lost, and no client is left without an answer.

#include "holder.h"
#include "installation.h"

#include <gtest/gtest.h>

#include <QHash>
#include <QMap>
#include <QJsonArray>
#include <QRandomGenerator>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace coreprogram;

const auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

const QString kZones = QStringLiteral("/admin/config/zone");

// One POST of a zone through the front end, from any thread: its status (0
// without an answer) and body.
Reply postZone(const Installation &install, const QStringList &admin, const QString &name)
{
    QStringList args{QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("60"), QStringLiteral("-o"),
                     QStringLiteral("-"), QStringLiteral("-w"), QStringLiteral("\n%{http_code}"),
                     QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
                     QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                     QStringLiteral(R"({"name": "%1", "networks": ["*"]})").arg(name)};
    for (const QString &header : admin)
        args << QStringLiteral("-H") << header;
    args << QStringLiteral("http://127.0.0.1:%1%2").arg(install.restPort()).arg(kZones);
    QProcess curl;
    const Installation::Outcome run = Installation::runToEnd(curl, QStringList{QStringLiteral("curl")} + args, 90000);
    Reply reply;
    if (run.exitCode < 0)
        return reply;
    const int cut = run.out.lastIndexOf(QLatin1Char('\n'));
    reply.code = run.out.mid(cut + 1).toInt();
    reply.body = run.out.left(qMax(0, cut)).toUtf8();
    return reply;
}

// One request as its client saw it: curl's exit code (0 with an answer, 7
// when the connection was refused, 52 or 56 when it was closed without an
// answer), and the answer's status and body.
struct Sent
{
    QString name;
    int curlExit = -1;
    int code = 0;
    QByteArray body;
};

constexpr int kCurlRefused = 7;
const QByteArray kUnavailable = R"({"err":"Service unavailable"})";

Sent sendZone(const Installation &install, const QStringList &admin, const QString &name)
{
    QStringList args{QStringLiteral("curl"), QStringLiteral("-s"), QStringLiteral("--max-time"),
                     QStringLiteral("60"), QStringLiteral("-o"), QStringLiteral("-"), QStringLiteral("-w"),
                     QStringLiteral("\n%{http_code}"), QStringLiteral("-X"), QStringLiteral("POST"),
                     QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
                     QStringLiteral("--data-binary"),
                     QStringLiteral(R"({"name": "%1", "networks": ["*"]})").arg(name)};
    for (const QString &header : admin)
        args << QStringLiteral("-H") << header;
    args << QStringLiteral("http://127.0.0.1:%1%2").arg(install.restPort()).arg(kZones);
    QProcess curl;
    const Installation::Outcome run = Installation::runToEnd(curl, args, 90000);
    Sent sent;
    sent.name = name;
    sent.curlExit = run.exitCode;
    const int cut = run.out.lastIndexOf(QLatin1Char('\n'));
    sent.code = run.out.mid(cut + 1).toInt();
    sent.body = run.out.left(qMax(0, cut)).toUtf8();
    return sent;
}

// Whether a connection to 127.0.0.1:port is refused at once: nothing
// listens there.
bool connectionRefused(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool refused =
        ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

// How many zones of each name the stored configuration holds.
QHash<QString, int> storedZones(const QString &dbname)
{
    QHash<QString, int> count;
    for (const QJsonValue &item :
         zoneItems(pg().query(dbname, QStringLiteral("SELECT config FROM setup.config")).value(0).value(0)))
        ++count[item.toObject().value(QStringLiteral("name")).toString()];
    return count;
}

// Whether a failed write's answer says that its outcome is unknown: such a
// write may or may not be stored.
bool saysUnknown(const Reply &reply)
{
    return reply.code >= 500 && reply.body.contains("unknown");
}

// Each write's answer against what was stored: a 2xx is stored exactly
// once, a failure that does not say its outcome is unknown is not stored,
// and with taken set every write got an answer (none of them came after
// nginx had gone).
void expectAnswersTellWhatWasStored(const QVector<QPair<QString, Reply>> &writes, const QHash<QString, int> &stored,
                                    bool taken)
{
    for (const auto &[name, reply] : writes) {
        SCOPED_TRACE(name.toStdString());
        if (taken) {
            EXPECT_NE(reply.code, 0) << "the connection was closed without an answer; stored "
                                     << stored.value(name) << " times";
        }
        if (reply.code >= 200 && reply.code < 300) {
            EXPECT_EQ(stored.value(name), 1) << reply.code;
        } else if (reply.code >= 400 && !saysUnknown(reply)) {
            EXPECT_EQ(stored.value(name), 0) << reply.code << " " << reply.body.toStdString();
        }
    }
}

// How many answers of each status.
QMap<int, int> byStatus(const QVector<QPair<QString, Reply>> &writes)
{
    QMap<int, int> answers;
    for (const auto &write : writes)
        ++answers[write.second.code];
    return answers;
}

std::string shown(const QMap<int, int> &answers)
{
    std::string text;
    for (auto it = answers.cbegin(); it != answers.cend(); ++it)
        text += " " + std::to_string(it.key()) + ": " + std::to_string(it.value());
    return text;
}

// From here on every save of the configuration takes a while on the server,
// in a statement the stop's cancel ends.
void slowSaves(const QString &dbname, int ms)
{
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("CREATE FUNCTION public.slow_save() RETURNS trigger LANGUAGE plpgsql"
                                                 " AS $$ BEGIN PERFORM pg_sleep(%1); RETURN NEW; END $$")
                                      .arg(ms / 1000.0)))
        << pg().lastError().toStdString();
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("CREATE TRIGGER slow_save BEFORE UPDATE ON setup.config"
                                                 " FOR EACH ROW EXECUTE FUNCTION public.slow_save()")))
        << pg().lastError().toStdString();
}

// A core serving its administrator (admin, the header that carries the
// key) on a fresh database, whose stop lets the writes under way run for
// stopWaitMs.
void serveWithStopWait(Installation &install, int stopWaitMs, QString &dbname, QStringList &admin)
{
    install.setSettings({{"internal/db_stop_wait_ms", stopWaitMs}});
    ASSERT_NO_FATAL_FAILURE(install.writeIgnitionFile());
    dbname = freshDatabase();
    ASSERT_NO_FATAL_FAILURE(firstSetUpServingAdmin(install, dbname, admin));
}

// Sessions of the core that wait now: for a lock, or for something else
// the server names (wait_event).
int coreSessionsWaiting(const QString &dbname, const char *waitEvent = nullptr)
{
    const QString sql = waitEvent
        ? QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE datname = '%1' AND application_name = 'dbpg'"
                         " AND wait_event = '%2'")
              .arg(dbname, QLatin1String(waitEvent))
        : QStringLiteral("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid"
                         " WHERE NOT l.granted AND a.datname = '%1' AND a.application_name = 'dbpg'")
              .arg(dbname);
    return pg().query(QStringLiteral("postgres"), sql).value(0).value(0).toInt();
}

// The write under way when the stop comes waits behind a row lock the test
// holds. The stop answers what comes after it 503 and runs none of it; once
// the test lets the row go, the write ends, is answered 200 and is stored,
// and the core ends with 0.
TEST(CoreStopWritesTest, AStopLetsTheWritesUnderWayEndAndAnswersNewRequests503)
{
    Installation install;
    QString dbname;
    QStringList admin;
    // Far beyond the test: the write, not the stop's wait, ends first.
    ASSERT_NO_FATAL_FAILURE(serveWithStopWait(install, 30000, dbname, admin));

    auto holder = std::make_unique<Holder>(dbname, "BEGIN; SELECT 1 FROM setup.config WHERE id = 1 FOR UPDATE");
    ASSERT_TRUE(holder->ok());
    std::future<Reply> underWay =
        std::async(std::launch::async, [&] { return postZone(install, admin, QStringLiteral("under-way")); });
    ASSERT_TRUE(waitFor([&] { return coreSessionsWaiting(dbname) == 1; }, kStartMs));

    ::kill(pid_t(install.pid()), SIGTERM);
    // Every request from the stop on: refused before it runs.
    ASSERT_TRUE(waitFor([&] { return install.get(kZones, admin).code == 503; }, kStopMs))
        << install.runLog().toStdString();
    const Reply after = postZone(install, admin, QStringLiteral("after-the-stop"));
    EXPECT_EQ(after.code, 503) << after.body.toStdString();
    EXPECT_EQ(after.body, QByteArray(R"({"err":"Service unavailable"})"));
    EXPECT_EQ(underWay.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    ASSERT_TRUE(holder->run("ROLLBACK"));
    const Reply written = underWay.get();
    EXPECT_EQ(written.code, 200) << written.body.toStdString() << install.runLog().toStdString();
    EXPECT_EQ(install.waitForExit(), 0) << install.runLog().toStdString();
    const QHash<QString, int> stored = storedZones(dbname);
    EXPECT_EQ(stored.value(QStringLiteral("under-way")), 1);
    EXPECT_EQ(stored.value(QStringLiteral("after-the-stop")), 0);
}

// A write whose commit has completed on the server when the stop's wait
// runs out (here it then waits for a standby that never answers, which the
// cancel ends with the commit kept) is answered as done, not as failed.
TEST(CoreStopWritesTest, AWriteCancelledAfterItsCommitIsAnsweredAsDone)
{
    Installation install;
    QString dbname;
    QStringList admin;
    ASSERT_NO_FATAL_FAILURE(serveWithStopWait(install, 300, dbname, admin));

    struct Restore
    {
        ~Restore()
        {
            for (const char *sql : {"ALTER SYSTEM RESET synchronous_standby_names",
                                    "ALTER SYSTEM RESET synchronous_commit", "SELECT pg_reload_conf()"})
                pg().exec(QStringLiteral("postgres"), QLatin1String(sql));
        }
    } restore;
    for (const char *sql : {"ALTER SYSTEM SET synchronous_standby_names = 'nobody'",
                            "ALTER SYSTEM SET synchronous_commit = 'on'", "SELECT pg_reload_conf()"})
        ASSERT_TRUE(pg().exec(QStringLiteral("postgres"), QLatin1String(sql))) << pg().lastError().toStdString();
    ASSERT_TRUE(waitFor(
        [] {
            return pg().query(QStringLiteral("postgres"),
                              QStringLiteral("SELECT current_setting('synchronous_commit') ||"
                                             " current_setting('synchronous_standby_names')"))
                       .value(0)
                       .value(0)
                   == QLatin1String("onnobody");
        },
        kStopMs));

    std::future<Reply> write =
        std::async(std::launch::async, [&] { return postZone(install, admin, QStringLiteral("committed")); });
    ASSERT_TRUE(waitFor([&] { return coreSessionsWaiting(dbname, "SyncRep") >= 1; }, kStartMs))
        << install.runLog().toStdString();

    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
    const Reply answered = write.get();
    EXPECT_EQ(answered.code, 200) << answered.body.toStdString() << install.runLog().toStdString();
    EXPECT_EQ(storedZones(dbname).value(QStringLiteral("committed")), 1);
}

// Eight clients write zones of names of their own until the core is gone;
// the stop comes at a moment of the test's choosing (a random one, named in
// the output). Whatever each write was answered, the stored zones agree: a
// write answered 2xx is stored once, one answered with a failure status is
// not stored.
TEST(CoreStopWritesTest, ClientsWritingThroughAStopAreToldWhatWasStored)
{
    Installation install;
    QString dbname;
    QStringList admin;
    ASSERT_NO_FATAL_FAILURE(serveWithStopWait(install, 1000, dbname, admin));

    constexpr int kClients = 8;
    constexpr int kRounds = 2;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            install.start();
            ASSERT_TRUE(waitFor([&] { return install.get(kZones, admin).code == 200; }, kStartMs))
                << install.runLog().toStdString();
        }
        std::atomic<bool> gone{false};
        std::vector<std::future<QVector<QPair<QString, Reply>>>> clients;
        for (int client = 0; client < kClients; ++client) {
            clients.push_back(std::async(std::launch::async, [&, client] {
                QVector<QPair<QString, Reply>> writes;
                // Bounded: a core that never ends ends the test anyway.
                for (int n = 0; n < 2000 && !gone.load(); ++n) {
                    const QString name = QStringLiteral("r%1-c%2-%3").arg(round).arg(client).arg(n);
                    const Reply reply = postZone(install, admin, name);
                    writes.append({name, reply});
                    if (reply.code == 0 || reply.code == 502)
                        break;
                }
                return writes;
            }));
        }
        const int stopAfterMs = 200 + int(QRandomGenerator::global()->bounded(1300));
        std::cout << "round " << round << ": the stop comes after " << stopAfterMs << " ms" << std::endl;
        QThread::msleep(stopAfterMs);
        EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
        gone = true;

        const QHash<QString, int> stored = storedZones(dbname);
        QVector<QPair<QString, Reply>> writes;
        for (auto &client : clients)
            writes += client.get();
        // A write sent once nginx had gone was never taken.
        expectAnswersTellWhatWasStored(writes, stored, false);
        std::cout << "round " << round << ", writes by answer:" << shown(byStatus(writes)) << std::endl;
    }
}

// Writes queued behind a row lock, all taken by the core, which the test
// lets go once the stop has begun: they then run one by one, each save
// slowed on the server, so that when the stop's wait ends one is under way
// and the rest have not begun. The one under way is cancelled and answered
// as it ended, the rest are answered 503 and never begin, and nginx stays
// until every one is answered: each client's answer says what was stored.
TEST(CoreStopWritesTest, WritesQueuedBehindALockAreAnsweredWithWhatWasStoredWhenTheWaitEnds)
{
    Installation install;
    QString dbname;
    QStringList admin;
    // The requests the core took are counted in its debug lines.
    install.setSettings({{"logger/loglevel", "debug"}});
    ASSERT_NO_FATAL_FAILURE(serveWithStopWait(install, 1500, dbname, admin));
    ASSERT_NO_FATAL_FAILURE(slowSaves(dbname, 300));

    constexpr int kWrites = 16;
    auto holder = std::make_unique<Holder>(dbname, "BEGIN; SELECT 1 FROM setup.config WHERE id = 1 FOR UPDATE");
    ASSERT_TRUE(holder->ok()) << holder->error().toStdString();
    install.markLog();
    std::vector<std::future<Reply>> posts;
    for (int n = 0; n < kWrites; ++n)
        posts.push_back(std::async(std::launch::async,
                                   [&, n] { return postZone(install, admin, QStringLiteral("queued-%1").arg(n)); }));
    ASSERT_TRUE(waitFor(
        [&] {
            return coreSessionsWaiting(dbname) == 1
                && install.runLog().count(QStringLiteral("WorkflowExecutor started")) == kWrites;
        },
        kStartMs))
        << install.runLog().toStdString();

    ::kill(pid_t(install.pid()), SIGTERM);
    ASSERT_TRUE(waitFor([&] { return install.runLog().contains(QStringLiteral("Stop signal received")); }, kStopMs));
    ASSERT_TRUE(holder->run("ROLLBACK"));

    QVector<QPair<QString, Reply>> writes;
    for (int n = 0; n < kWrites; ++n)
        writes.append({QStringLiteral("queued-%1").arg(n), posts[size_t(n)].get()});
    EXPECT_EQ(install.waitForExit(), 0) << install.runLog().toStdString();
    const QMap<int, int> answers = byStatus(writes);
    std::cout << "writes by answer:" << shown(answers) << std::endl;
    expectAnswersTellWhatWasStored(writes, storedZones(dbname), true);
    // Far more were queued than the wait could let through.
    EXPECT_GE(answers.value(503), 1) << shown(answers);
    for (const auto &[name, reply] : writes) {
        if (reply.code == 503) {
            EXPECT_EQ(reply.body, QByteArray(R"({"err":"Service unavailable"})")) << name.toStdString();
        }
    }
}

// A write whose server process is stopped (SIGSTOP) when the stop's wait
// ends: the cancel gets no answer, so whether the write took effect is
// unknown. The client is told just that, in a 5xx, once the wait for the
// cancel's answer is over; nginx is still there to bring it.
TEST(CoreStopWritesTest, AWriteWhoseServerDoesNotAnswerTheCancelIsAnsweredUnknown)
{
    Installation install;
    QString dbname;
    QStringList admin;
    // Longer than nginx's own graceful stop: a front end that went with the
    // wait would close the connection before the answer.
    ASSERT_NO_FATAL_FAILURE(serveWithStopWait(install, 4000, dbname, admin));

    auto holder = std::make_unique<Holder>(dbname, "BEGIN; SELECT 1 FROM setup.config WHERE id = 1 FOR UPDATE");
    ASSERT_TRUE(holder->ok()) << holder->error().toStdString();
    std::future<Reply> write =
        std::async(std::launch::async, [&] { return postZone(install, admin, QStringLiteral("in-doubt")); });
    ASSERT_TRUE(waitFor([&] { return coreSessionsWaiting(dbname) == 1; }, kStartMs)) << install.runLog().toStdString();
    const qint64 backend =
        pg().query(QStringLiteral("postgres"),
                   QStringLiteral("SELECT a.pid FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid"
                                  " WHERE NOT l.granted AND a.datname = '%1' AND a.application_name = 'dbpg'")
                       .arg(dbname))
            .value(0)
            .value(0)
            .toLongLong();
    ASSERT_GT(backend, 0);
    const test::SameProcess backendProcess(backend);
    if (::kill(pid_t(backend), SIGSTOP) != 0)
        GTEST_SKIP() << "the server's process cannot be stopped from here: " << std::strerror(errno);
    struct Resume
    {
        const test::SameProcess &process;
        ~Resume()
        {
            if (process.runs())
                ::kill(pid_t(process.pid), SIGCONT);
        }
    } resume{backendProcess};
    // Held only once it has taken the signal: the stop must find it so.
    ASSERT_TRUE(test::waitUntilStopped(backend, 10000)) << "harness: the server's process was not seen stopped";

    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
    const Reply answered = write.get();
    EXPECT_GE(answered.code, 500) << answered.body.toStdString() << install.runLog().toStdString();
    EXPECT_TRUE(saysUnknown(answered)) << answered.code << " " << answered.body.toStdString();
}

} // namespace

namespace {

// Eight clients post zones back to back, each request on a connection of
// its own, until their connection is refused; the core is stopped while
// they do, with nothing under way or with a write the stop waits for. Every
// request nginx took is answered: 2xx and stored once, or 503 {"err":
// "Service unavailable"} and not stored; none is closed without an answer
// and none gets 502, also those nginx still held as it quit. Once the core
// has ended, nginx has gone and connections to the port are refused.
TEST(CoreStopWritesTest, EveryRequestTakenAcrossAStopIsAnswered)
{
    Installation install;
    QString dbname;
    QStringList admin;
    // Far beyond the test: no write is cut short by the wait, each ends.
    ASSERT_NO_FATAL_FAILURE(serveWithStopWait(install, 30000, dbname, admin));

    struct Row
    {
        const char *name;
        // A write behind a row lock the test holds across the signal and
        // lets go once the clients are answered 503: the stop's wait then
        // ends with it, and the front end's stop follows.
        bool writeUnderWay;
    };
    const Row rows[] = {{"nothing under way", false}, {"a write under way", true}};
    constexpr int kClients = 8;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (!install.running()) {
            install.start();
            ASSERT_TRUE(waitFor([&] { return install.get(kZones, admin).code == 200; }, kStartMs))
                << install.runLog().toStdString();
        }
        const QString tag = QString::fromLatin1(row.writeUnderWay ? "w" : "n");

        // Destroyed in reverse: the lock goes before the write is waited for.
        std::future<Reply> underWay;
        std::unique_ptr<Holder> holder;
        if (row.writeUnderWay) {
            holder = std::make_unique<Holder>(dbname, "BEGIN; SELECT 1 FROM setup.config WHERE id = 1 FOR UPDATE");
            ASSERT_TRUE(holder->ok()) << holder->error().toStdString();
            underWay = std::async(std::launch::async,
                                  [&] { return postZone(install, admin, QStringLiteral("%1-under-way").arg(tag)); });
            ASSERT_TRUE(waitFor([&] { return coreSessionsWaiting(dbname) == 1; }, kStartMs))
                << install.runLog().toStdString();
            ::kill(pid_t(install.pid()), SIGTERM);
            ASSERT_TRUE(waitFor([&] { return install.runLog().contains(QStringLiteral("Stop signal received")); },
                                kStopMs));
        }

        std::atomic<int> unavailable{0};
        std::atomic<bool> givenUp{false};
        std::vector<std::future<QVector<Sent>>> clients;
        // A case that ends early stops its clients before it waits for them.
        struct GiveUp
        {
            std::atomic<bool> &flag;
            ~GiveUp() { flag = true; }
        } giveUp{givenUp};
        for (int client = 0; client < kClients; ++client) {
            clients.push_back(std::async(std::launch::async, [&, client] {
                QVector<Sent> sent;
                // Bounded: a port that never refuses ends the test anyway.
                for (int n = 0; n < 3000 && !givenUp; ++n) {
                    sent.append(sendZone(install, admin, QStringLiteral("%1-c%2-%3").arg(tag).arg(client).arg(n)));
                    if (sent.last().code == 503)
                        ++unavailable;
                    if (sent.last().curlExit != 0)
                        break;
                }
                return sent;
            }));
        }
        if (row.writeUnderWay) {
            ASSERT_TRUE(waitFor([&] { return unavailable.load() > 0; }, kStopMs))
                << install.runLog().toStdString();
            ASSERT_TRUE(holder->run("ROLLBACK")) << holder->error().toStdString();
        } else {
            // Some time of writing first, the test's own choice, named.
            const int stopAfterMs = 300 + int(QRandomGenerator::global()->bounded(700));
            std::cout << row.name << ": the stop comes after " << stopAfterMs << " ms" << std::endl;
            QThread::msleep(stopAfterMs);
            ::kill(pid_t(install.pid()), SIGTERM);
        }
        EXPECT_EQ(install.waitForExit(), 0) << install.runLog().toStdString();
        // The core has ended: nginx with it, and nobody listens any more.
        EXPECT_EQ(install.nginxProcesses(), QList<qint64>());
        EXPECT_TRUE(connectionRefused(install.restPort()));

        QVector<Sent> all;
        for (auto &client : clients) {
            const QVector<Sent> sent = client.get();
            ASSERT_FALSE(sent.isEmpty());
            // Each went on until the port was closed, so across the stop.
            EXPECT_EQ(sent.last().curlExit, kCurlRefused)
                << sent.last().name.toStdString() << ": " << sent.last().curlExit << " " << sent.last().code;
            all += sent;
        }
        const QHash<QString, int> stored = storedZones(dbname);
        QMap<int, int> byAnswer;
        for (const Sent &sent : all) {
            SCOPED_TRACE(sent.name.toStdString());
            ++byAnswer[sent.curlExit == 0 ? sent.code : -sent.curlExit];
            if (sent.curlExit == kCurlRefused) {
                EXPECT_EQ(stored.value(sent.name), 0);
                continue;
            }
            if (sent.curlExit != 0) {
                ADD_FAILURE() << "closed without an answer (curl's exit code " << sent.curlExit << ")";
                continue;
            }
            if (sent.code >= 200 && sent.code < 300) {
                EXPECT_EQ(stored.value(sent.name), 1) << sent.code;
            } else {
                EXPECT_EQ(sent.code, 503) << sent.body.toStdString();
                EXPECT_EQ(sent.body, kUnavailable);
                EXPECT_EQ(stored.value(sent.name), 0);
            }
        }
        if (row.writeUnderWay) {
            const Reply written = underWay.get();
            EXPECT_EQ(written.code, 200) << written.body.toStdString();
            EXPECT_EQ(stored.value(QStringLiteral("%1-under-way").arg(tag)), 1);
        }
        std::string shownAnswers;
        for (auto it = byAnswer.cbegin(); it != byAnswer.cend(); ++it)
            shownAnswers += " " + (it.key() < 0 ? "curl exit " + std::to_string(-it.key()) : std::to_string(it.key()))
                + ": " + std::to_string(it.value());
        std::cout << row.name << ", requests by answer:" << shownAnswers << std::endl;
    }
}

} // namespace

namespace {

// The lines of the run's log that say nginx was ended by force.
QStringList forcedEndLines(const Installation &install)
{
    QStringList found;
    for (const QString &line : install.runLog().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.contains(QStringLiteral("was ended by force")))
            found << line;
    }
    return found;
}

// The id of the item a creation answered, empty when it names none.
QString createdId(const Reply &reply)
{
    const QJsonValue id = QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("id"));
    return id.isDouble() ? QString::number(id.toInt()) : id.toString();
}

// nginx's only worker is frozen (SIGSTOP) right after some writes were
// answered: nginx can neither deliver nor quit, and the stop ends it by
// force. One line says so and names the writes answered shortly before,
// which nginx may not have delivered, and no secret of theirs; a write
// answered long before is not named. A stop of an nginx that quits says
// nothing of the kind.
TEST(CoreStopWritesTest, AFrontendEndedByForceNamesTheWritesAnsweredShortlyBefore)
{
    Installation install;
    QString dbname;
    QStringList admin;
    ASSERT_NO_FATAL_FAILURE(serveWithStopWait(install, 1000, dbname, admin));

    install.markLog();
    const Reply plain = postZone(install, admin, QStringLiteral("plain-stop"));
    ASSERT_EQ(plain.code, 200) << plain.body.toStdString();
    ASSERT_EQ(install.terminate(), 0) << install.runLog().toStdString();
    EXPECT_EQ(forcedEndLines(install), QStringList()) << install.runLog().toStdString();

    install.markLog();
    install.start();
    ASSERT_TRUE(waitFor([&] { return install.get(kZones, admin).code == 200; }, kStartMs))
        << install.runLog().toStdString();
    const Reply longBefore = postZone(install, admin, QStringLiteral("long-before"));
    ASSERT_EQ(longBefore.code, 200) << longBefore.body.toStdString();
    // Beyond the look back the line covers.
    QThread::msleep(11000);
    QStringList created;
    for (int n = 0; n < 3; ++n) {
        const Reply reply = postZone(install, admin, QStringLiteral("just-before-%1").arg(n));
        ASSERT_EQ(reply.code, 200) << reply.body.toStdString();
        created << createdId(reply);
    }

    const pid_t master = install.nginxMaster();
    ASSERT_NE(master, 0);
    QList<qint64> workers;
    for (qint64 pid : test::childProcesses(master)) {
        if (test::processTitle(pid).startsWith("nginx: worker process"))
            workers << pid;
    }
    ASSERT_EQ(workers.size(), 1) << "harness: nginx runs one worker";
    const test::SameProcess worker(workers.first());
    struct Release
    {
        const test::SameProcess &process;
        ~Release()
        {
            if (process.runs())
                ::kill(pid_t(process.pid), SIGKILL);
        }
    } release{worker};
    ASSERT_EQ(::kill(pid_t(worker.pid), SIGSTOP), 0) << std::strerror(errno);
    ASSERT_TRUE(test::waitUntilStopped(worker.pid, 10000)) << "harness: the worker was not seen stopped";

    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
    const QStringList lines = forcedEndLines(install);
    ASSERT_EQ(lines.size(), 1) << install.runLog().toStdString();
    const QString &line = lines.first();
    std::cout << line.toStdString() << std::endl;
    EXPECT_TRUE(line.contains(QStringLiteral("WARNING"))) << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral("7378"))) << line.toStdString();
    // The master and its worker, whether each had ended by the line or not.
    const QRegularExpressionMatch counted =
        QRegularExpression(QStringLiteral("processesEnded='(\\d+)(?: \\((\\d+) not yet\\))?'")).match(line);
    ASSERT_TRUE(counted.hasMatch()) << line.toStdString();
    EXPECT_EQ(counted.captured(1).toInt() + counted.captured(2).toInt(), 2) << line.toStdString();
    EXPECT_EQ(line.count(QStringLiteral("POST /admin/config/zone")), 3) << line.toStdString();
    for (const QString &id : created) {
        if (!id.isEmpty())
            EXPECT_TRUE(line.contains(QStringLiteral("item %1 answered 200").arg(id))) << line.toStdString();
    }
    const QString longBeforeId = createdId(longBefore);
    if (!longBeforeId.isEmpty())
        EXPECT_FALSE(line.contains(QStringLiteral("item %1 ").arg(longBeforeId))) << line.toStdString();
    for (const QString &header : admin)
        EXPECT_FALSE(line.contains(header.section(QLatin1Char(':'), 1).trimmed())) << line.toStdString();
    // Nothing of nginx outlives the core, the frozen worker included.
    EXPECT_FALSE(worker.runs());
    EXPECT_EQ(install.nginxProcesses(), QList<qint64>());
}

// Three writes with the core, held behind a row lock until the stop has
// begun, nginx's workers frozen, each save taking 6 s on the server, one
// after the other, and a stop wait long enough for all three: they are
// answered 6, 12 and 18 s into the stop, the first well over 10 s before
// nginx is asked to quit. nginx, frozen, delivers none
// and is ended by force: its one line names all three, however long the
// stop's wait for them took.
TEST(CoreStopWritesTest, AFrontendEndedByForceNamesTheWritesAnsweredDuringALongStop)
{
    Installation install;
    QString dbname;
    QStringList admin;
    // The requests the core took are counted in its debug lines.
    install.setSettings({{"logger/loglevel", "debug"}});
    ASSERT_NO_FATAL_FAILURE(serveWithStopWait(install, 30000, dbname, admin));
    ASSERT_NO_FATAL_FAILURE(slowSaves(dbname, 6000));
    constexpr int kWrites = 3;
    // Held until the stop has begun: the writes run only during its wait.
    auto holder = std::make_unique<Holder>(dbname, "BEGIN; SELECT 1 FROM setup.config WHERE id = 1 FOR UPDATE");
    ASSERT_TRUE(holder->ok()) << holder->error().toStdString();
    install.markLog();
    std::vector<std::future<Reply>> posts;
    for (int n = 0; n < kWrites; ++n)
        posts.push_back(
            std::async(std::launch::async, [&, n] { return postZone(install, admin, QStringLiteral("long-%1").arg(n)); }));
    ASSERT_TRUE(waitFor(
        [&] {
            return coreSessionsWaiting(dbname) == 1
                && install.runLog().count(QStringLiteral("WorkflowExecutor started")) == kWrites;
        },
        kStartMs))
        << "harness: the writes did not all reach the core: " << install.runLog().toStdString();

    // Every worker, one shutting down after a reload included: none can
    // deliver an answer.
    const pid_t master = install.nginxMaster();
    ASSERT_NE(master, 0);
    QList<test::SameProcess> workers;
    for (qint64 pid : test::childProcesses(master)) {
        if (test::processTitle(pid).startsWith("nginx: worker process"))
            workers << test::SameProcess(pid);
    }
    ASSERT_FALSE(workers.isEmpty()) << "harness: nginx runs no worker";
    struct Release
    {
        const QList<test::SameProcess> &processes;
        ~Release()
        {
            for (const test::SameProcess &process : processes) {
                if (process.runs())
                    ::kill(pid_t(process.pid), SIGKILL);
            }
        }
    } release{workers};
    for (const test::SameProcess &worker : workers) {
        ASSERT_EQ(::kill(pid_t(worker.pid), SIGSTOP), 0) << std::strerror(errno);
        ASSERT_TRUE(test::waitUntilStopped(worker.pid, 10000)) << "harness: a worker was not seen stopped";
    }

    ::kill(pid_t(install.pid()), SIGTERM);
    ASSERT_TRUE(waitFor([&] { return install.runLog().contains(QStringLiteral("Stop signal received")); }, kStopMs));
    ASSERT_TRUE(holder->run("ROLLBACK"));
    EXPECT_EQ(install.waitForExit(), 0) << install.runLog().toStdString();
    for (auto &post : posts)
        post.get();
    const QStringList lines = forcedEndLines(install);
    ASSERT_EQ(lines.size(), 1) << install.runLog().toStdString();
    const QString &line = lines.first();
    std::cout << line.toStdString() << std::endl;
    EXPECT_EQ(line.count(QStringLiteral("POST /admin/config/zone")), kWrites) << line.toStdString();
    const QHash<QString, int> stored = storedZones(dbname);
    for (int n = 0; n < kWrites; ++n)
        EXPECT_EQ(stored.value(QStringLiteral("long-%1").arg(n)), 1) << n;
    // The first was answered long before nginx's quit: the stop's wait held it.
    double longest = 0;
    QRegularExpressionMatchIterator before =
        QRegularExpression(QStringLiteral("answered 200, ([0-9.]+) s before the stop of nginx began")).globalMatch(line);
    while (before.hasNext())
        longest = qMax(longest, before.next().captured(1).toDouble());
    EXPECT_GT(longest, 10.0) << line.toStdString();
    for (const test::SameProcess &worker : workers)
        EXPECT_FALSE(worker.runs()) << worker.pid;
}

} // namespace
