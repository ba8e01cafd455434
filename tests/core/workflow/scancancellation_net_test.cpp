// Cancelling scans by data id: the cache over the scripted module, fake_agent
// processes behind the real communication manager, the real download thread
// against a loopback server that never finishes its answer.

#include "core/workflow/scancancellation.h"

#include "common/base/assetregistry.h"
#include "common/log/qstring_printer.h"
#include "core/communication/agentpool.h"
#include "core/communication/corecommunicationmanager.h"
#include "core/download/basedownloader.h"
#include "core/scancache/scandb.h"
#include "support/fake_dbpg_fixture.h"
#include "support/log_capture.h"
#include "support/scripted_http_server.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <memory>
#include <vector>

namespace {

using vrk::core::AgentPool;
using vrk::core::BaseDownloader;
using vrk::core::DownloadTarget;
using vrk::core::DownloadTask;
using vrk::core::ScanDb;
using vrk::core::ScanDbPrivate;
using vrk::core::ScanRequest;
using vrk::core::communication::CoreCommunicationManager;
using test::waitUntil;

// Each case builds a Scene made of a scan cache, a communication manager listening on TCP, and
// fake_agent processes that connect to it and write each task they receive to their own JSON-lines
// file. A Scene also holds an optional download thread and a loopback server. Requests go into the
// cache first, then agents are started and a download may begin, and only then is
// cancelScanByDataId called with the scene's asset map. The test then reads back the cache rows,
// the tasks the agents recorded, the warnings logged since a mark, and the download status.
constexpr int kInstance = 3;
// Completion time written for finished rows; untouched checks that it stays the same.
constexpr qint64 kFinishedAt = 1700000000000;

// Running rows carry no completion; Finished rows carry kFinishedAt and verdict 0; Foreign rows
// belong to instance 7 rather than 3; Downloading rows point at the /hang route.
enum class Kind { Running, Finished, Foreign, Downloading };
// Absent registers no download thread, Idle registers one with nothing running, and Running also
// starts a download of the first request's data id.
enum class Downloader { Absent, Idle, Running };

// One recorded task: "<task id> skips <data id>".
QString taskText(const QString &id, const QString &skip)
{
    return QStringLiteral("%1 skips %2").arg(id, skip);
}

// Everything one cancellation meets: the cache, the agents behind the
// manager, the download thread and a server whose answers never end.
class Scene
{
public:
    explicit Scene(vrk::Extension::ExtensionManager &extensions)
    {
        EXPECT_TRUE(folder.isValid());
        // The cache is built from the map once the extensions are in it, and is then added to the
        // map itself.
        vrk::registerAsset(assets, &extensions);
        cache = std::make_unique<ScanDb>(&statements, assets);
        cache->init(false);
        vrk::registerAsset(assets, cache.get());
        vrk::registerAsset(assets, &pool);

        CoreCommunicationManager::Options options;
        // With no local server name, the agents reach the manager over TCP on tcpServerPort.
        options.localServerName.clear();
        comms = std::make_unique<CoreCommunicationManager>(&pool, options);
        comms->start();
        listening = comms->waitForListening(10000);
        vrk::registerAsset(assets, comms.get());

        // listening is true only if both the manager and the HTTP server came up.
        listening = server.start() && listening;
        server.route("/hang", [](const test::HttpRequest &, int) {
            // The head promises 100000 bytes but only 100 follow, and then the server holds the
            // connection open, so a download there never finishes.
            return test::HttpScript().head(200, 100000).write(QByteArray(100, 'h')).hang();
        });
    }

    ~Scene()
    {
        // Agents are killed before the manager stops, with up to 10 s each to exit.
        for (auto &p : agents) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(10000);
            }
        }
        comms->stop();
        downloader.stop();
        server.stop();
    }

    // Starts the agents (one option list each) and waits until the pool
    // knows them all.
    void startAgents(const QList<QStringList> &options)
    {
        for (const QStringList &extra : options) {
            // Each agent records to agent<n>.jsonl, where n is its place in the start order.
            const QString record = folder.filePath(QStringLiteral("agent%1.jsonl").arg(agents.size()));
            auto process = std::make_unique<QProcess>();
            process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            process->start(QStringLiteral(FAKE_AGENT_PATH),
                           QStringList{"--tcp", QString::number(comms->tcpServerPort()), "--record", record,
                                       "--lifetime", "60000"}
                               + extra);
            ASSERT_TRUE(process->waitForStarted(10000));
            agents.push_back(std::move(process));
            records << record;
        }
        // Waits until the pool counts as many agents as were started.
        ASSERT_TRUE(waitUntil([&] { return pool.agentCount() == options.size(); }));
    }

    // Every task the agents recorded, sorted.
    QStringList recordedTasks() const
    {
        QStringList tasks;
        for (const QString &path : records) {
            QFile file(path);
            // An agent that recorded nothing may have left no file; it is skipped.
            if (!file.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray &line : file.readAll().split('\n')) {
                if (line.isEmpty())
                    continue;
                const QJsonObject task = QJsonDocument::fromJson(line).object();
                tasks << taskText(task.value("id").toString(), task.value("skip").toString("<none>"));
            }
        }
        // Sorted, since the agents' files are read in start order, not in the order they got their
        // tasks.
        std::sort(tasks.begin(), tasks.end());
        return tasks;
    }

    // What every connected agent should have been sent for these data ids.
    QStringList tasksFor(const QStringList &dataIds) const
    {
        QStringList tasks;
        for (const QString &agent : pool.getAgents().keys())
            for (const QString &dataId : dataIds)
                tasks << taskText(QStringLiteral("CancelScan_%1_%2").arg(agent, dataId), dataId);
        std::sort(tasks.begin(), tasks.end());
        return tasks;
    }

    void addRequest(const QString &dataId, Kind kind)
    {
        ScanRequest r;
        r.dataId = dataId;
        // Request ids run 1, 2, 3 and so on, in the order rows are added.
        r.requestId = quint64(++lastRequestId);
        r.instanceId = kInstance;
        r.requestFlag = false;
        if (kind == Kind::Finished) {
            r.completion = kFinishedAt;
            r.verdict = vrk::core::ScanVerdict(0);
        }
        if (kind == Kind::Foreign)
            r.instanceId = kInstance + 4;
        if (kind == Kind::Downloading) {
            r.downloadSource = server.url("/hang").toString();
            r.downloadStatus = ScanRequest::Downloading;
        }
        ASSERT_TRUE(cache->addCachedRequest(r));
    }

    void useDownloader(Downloader mode, const QString &dataId)
    {
        if (mode == Downloader::Absent)
            return;
        downloader.start();
        vrk::registerAsset<BaseDownloader>(assets, &downloader);
        if (mode == Downloader::Idle)
            return;
        // A download of that data id that stays open until it is cancelled.
        ASSERT_TRUE(buffer.open(QIODevice::ReadWrite));
        target.device = &buffer;
        target.url = server.url("/hang");
        task.dataId = dataId;
        task.target = &target;
        emit downloader.startDownload_signal(&task);
        // Returns only after the server has seen the download's request.
        ASSERT_TRUE(waitUntil([&] { return server.hits("/hang") == 1; }));
    }
    int downloadStatus()
    {
        // The status is read under the target's lock.
        QReadLocker lock(target.lock);
        return target.status;
    }

    bool cancelled(const QString &dataId) const
    {
        const auto r = cache->getCachedRequest(dataId);
        // Cancelled means a cancelled verdict, the flag set, and a completion time written
        // (anything but -1).
        return r && r->verdict == vrk::core::VerdictCancelled && r->requestFlag && r->completion != -1;
    }
    bool untouched(const QString &dataId, Kind kind) const
    {
        const auto r = cache->getCachedRequest(dataId);
        const qint64 completion = kind == Kind::Finished ? kFinishedAt : -1;
        const auto verdict = kind == Kind::Finished ? vrk::core::ScanVerdict(0) : vrk::core::VerdictInProgress;
        // Untouched means the row still holds what addRequest wrote for its kind.
        return r && r->verdict == verdict && !r->requestFlag && r->completion == completion;
    }

    bool listening = false;
    QTemporaryDir folder;
    vrk::AssetMap assets;
    ScanDbPrivate statements;
    std::unique_ptr<ScanDb> cache;
    AgentPool pool;
    std::unique_ptr<CoreCommunicationManager> comms;
    std::vector<std::unique_ptr<QProcess>> agents;
    QStringList records;
    test::ScriptedHttpServer server;
    QBuffer buffer;
    DownloadTarget target;
    DownloadTask task;
    BaseDownloader downloader;
    int lastRequestId = 0;
};

class CancelScanTest : public test::FakeDbpgFixture
{
protected:
    CancelScanTest() : FakeDbpgFixture(kInstance) {}

    // The data ids of the log lines of that id since the mark.
    QStringList logged(quint64 id, int mark) const
    {
        QStringList dataIds;
        // Only lines after the mark count, and each must be a core.workflow warning.
        for (const auto &e : capture.entries().mid(mark))
            if (e.id == id) {
                EXPECT_EQ(e.level, Log::LevelWarning);
                EXPECT_EQ(e.category, "core.workflow");
                dataIds << e.field("dataId");
            }
        return dataIds;
    }

    test::LogCapture capture;
};

// Each case: the requests in the cache, the agents, the data ids to cancel,
// and then the answer, the status word, which requests the cache records as
// cancelled, which stay as they were, what the agents were asked and what
// was logged.
TEST_F(CancelScanTest, CancelsWhatStillRunsAndAsksEveryAgent)
{
    // Worked case: in "a finished scan is left alone", "unknown" first sets the status to invalid
    // and "done" then sets it to finished, so the last word stays finished and the answer is still
    // true. In "an empty list" nothing is done, so the status keeps "untouched".
    const struct Case
    {
        const char *name;
        QList<QPair<QString, Kind>> requests;
        QList<QStringList> agents;
        Downloader download;
        QStringList dataIds;
        bool confirmed;
        QString status;
        QStringList cancelled;
        QStringList asked; // data ids every agent is asked to skip
        QStringList notFound, finished, downloadNotCancelled; // data ids of 2652, 2653, 4129
        // Wait per agent; the never-answering case cuts it to 300.
        int waitMs = vrk::core::kCancelScanWaitMs;
    } cases[] = {
        {"an empty list", {{"r", Kind::Running}}, {{}}, Downloader::Absent, {}, true, "untouched", {}, {}, {}, {}, {}},
        {"no agent connected", {{"r", Kind::Running}}, {}, Downloader::Absent, {"r"}, true, "", {"r"}, {}, {}, {}, {}},
        {"an unknown and a running scan",
         {{"r", Kind::Running}}, {{}}, Downloader::Absent, {"unknown", "r"}, true, "invalid", {"r"}, {"r"},
         {"unknown"}, {}, {}},
        {"one agent does not skip, the others and the next scans are still handled",
         {{"r1", Kind::Running}, {"r2", Kind::Running}},
         {{"--skip-success", "no"}, {}}, Downloader::Absent, {"r1", "r2"}, false, "", {"r1", "r2"}, {"r1", "r2"},
         {}, {}, {}},
        {"an agent that answers only after several polls",
         {{"r", Kind::Running}}, {{"--answer-delay", "400"}}, Downloader::Absent, {"r"}, true, "", {"r"}, {"r"},
         {}, {}, {}},
        {"an agent that never answers",
         {{"r", Kind::Running}}, {{"--tasks", "ignore"}}, Downloader::Absent, {"r"}, false, "", {"r"}, {"r"},
         {}, {}, {}, 300},
        {"a finished scan is left alone, the last problem's word stays",
         {{"done", Kind::Finished}}, {{}}, Downloader::Running, {"unknown", "done"}, true, "finished", {}, {},
         {"unknown"}, {"done"}, {}},
        {"a scan of another instance",
         {{"foreign", Kind::Foreign}}, {{}}, Downloader::Absent, {"foreign"}, true, "instance_mismatched", {}, {},
         {}, {}, {}},
        {"a running download is cancelled",
         {{"dl", Kind::Downloading}}, {{}}, Downloader::Running, {"dl"}, true, "", {"dl"}, {"dl"}, {}, {}, {}},
        {"a download the thread does not run",
         {{"dl", Kind::Downloading}}, {{}}, Downloader::Idle, {"dl"}, true, "", {"dl"}, {"dl"}, {}, {}, {"dl"}},
        {"a download without a download thread",
         {{"dl", Kind::Downloading}}, {{}}, Downloader::Absent, {"dl"}, true, "", {"dl"}, {"dl"}, {}, {}, {"dl"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh scene per case, so one case's agents, rows and download do not reach the next.
        Scene scene(manager);
        ASSERT_TRUE(scene.listening);
        for (const auto &r : c.requests)
            scene.addRequest(r.first, r.second);
        scene.startAgents(c.agents);
        // The finished scan's download must not be cancelled either.
        const QString first = c.requests.first().first;
        scene.useDownloader(c.download, first);
        // An ASSERT failure inside the scene's helpers only leaves that helper, so it is checked
        // here.
        ASSERT_FALSE(HasFatalFailure());

        const int mark = capture.entries().size();
        // Seeded with "untouched" so that a case expecting no word sees the value unchanged.
        QString status = QStringLiteral("untouched");
        EXPECT_EQ(vrk::core::cancelScanByDataId(scene.assets, c.dataIds, status, c.waitMs), c.confirmed);
        EXPECT_EQ(status, c.status.isEmpty() ? QStringLiteral("untouched") : c.status);
        for (const auto &r : c.requests) {
            if (c.cancelled.contains(r.first)) {
                EXPECT_TRUE(scene.cancelled(r.first)) << qPrintable(r.first);
            } else {
                EXPECT_TRUE(scene.untouched(r.first, r.second)) << qPrintable(r.first);
            }
        }
        EXPECT_EQ(scene.recordedTasks(), scene.tasksFor(c.asked));
        EXPECT_EQ(logged(2652, mark), c.notFound);
        EXPECT_EQ(logged(2653, mark), c.finished);
        EXPECT_EQ(logged(4129, mark), c.downloadNotCancelled);
        if (c.download == Downloader::Running) {
            // A running download ends as cancelled only when its data id was cancelled; otherwise
            // it keeps downloading.
            EXPECT_EQ(scene.downloadStatus(), c.cancelled.contains(first) ? vrk::core::DownloadCancelled
                                                                          : vrk::core::DownloadDownloading);
        }
    }
}

// The wait for an agent ends when the agent goes away or the calling
// thread is interrupted, long before the limit; neither counts as a skip.
TEST_F(CancelScanTest, AWaitEndsWhenTheAgentIsLostOrTheCallerInterrupted)
{
    for (const bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt ? "interrupted" : "agent lost");
        Scene scene(manager);
        ASSERT_TRUE(scene.listening);
        const QString dataId = QStringLiteral("r");
        scene.addRequest(dataId, Kind::Running);
        scene.startAgents({{"--tasks", "ignore"}});
        ASSERT_FALSE(HasFatalFailure());

        // Stays -1 until the caller finishes, then holds 1 or 0 for the answer.
        std::atomic<int> answer{-1};
        std::unique_ptr<QThread> caller(QThread::create([&] {
            QString status;
            // A wait of 60000 is far beyond the 30000 the test allows the thread, so an end within
            // that time comes from the lost agent or the interruption.
            answer = vrk::core::cancelScanByDataId(scene.assets, {dataId}, status, 60000) ? 1 : 0;
        }));
        caller->start();
        // Once the agent has recorded the cancel task, the caller is waiting for its answer.
        const bool sent = waitUntil([&] { return !scene.recordedTasks().isEmpty(); });
        if (interrupt)
            caller->requestInterruption();
        else
            scene.agents.front()->kill();
        const bool ended = caller->wait(30000);
        if (!ended) {
            // The thread must end before the scene goes.
            scene.agents.front()->kill();
            caller->requestInterruption();
            caller->wait();
        }
        ASSERT_TRUE(sent);
        ASSERT_TRUE(ended);
        // Neither ending counts as a confirmed skip, yet the row is still recorded as cancelled.
        EXPECT_EQ(answer, 0);
        EXPECT_TRUE(scene.cancelled(dataId));
    }
}

} // namespace
