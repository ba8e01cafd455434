// The sandbox sender on the scripted module: which files it hands out, how a
// check pages through the quarantine, and the switch and timers.
#include "core/sandbox.h"

#include "common/base/vrkevent.h"
#include "common/config/config_test_support.h"
#include "core/config/coreconfigloader.h"
#include "core/event_recorder.h"
#include "core/quarantine.h"
#include "core/sandboxdb.h"
#include "support/fake_dbpg_fixture.h"
#include "support/log_capture.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using vrk::VRKEvent;
using vrk::core::QuarantinedFile;

constexpr int kInstance = 5;
// The configuration path under which configurationChanged receives the sandbox settings.
const QString kSandboxPath = QStringLiteral("/admin/config/sandbox");

// Takes the file ids of the hand-out events.
class Receiver : public test::EventRecorder
{
public:
    // Drains the receiver, keeping only the file ids of hand-out events.
    QStringList takeFiles() { return takeFileIds(vrk::EVENT_SANDBOX_QUARANTINED_FILE); }
};

// Sandbox requests in the states a store would give; others are unknown.
class ScriptedSandboxDb : public vrk::core::SandboxDb
{
public:
    QMap<QString, int> states;
    // Keeps the base store's request and replaces only the state for scripted ids; every other id
    // stays unknown to the tests.
    vrk::core::SandboxRequest getRequest(const QString &requestId) override
    {
        vrk::core::SandboxRequest request = SandboxDb::getRequest(requestId);
        request.state = states.value(requestId, request.state);
        return request;
    }
};

// The module's answer shape for rows: rc 0 and the rows under output.results.
QVariantMap rowsAnswer(const QVariantList &rows)
{
    return {{"rc", 0}, {"output", QVariantMap{{"results", rows}}}};
}

// Zero-padded to five digits: fileId(42) gives "f00042".
QString fileId(int i)
{
    return QStringLiteral("f%1").arg(i, 5, 10, QLatin1Char('0'));
}

// Rows of the files numbered from first, count of them.
QVariantList pageRows(int first, int count)
{
    QVariantList rows;
    for (int i = first; i < first + count; ++i)
        rows << QVariant(QVariantList{fileId(i), "", "", "", "", 0, "", 0, "", 0, -1, "", "test", kInstance});
    return rows;
}

// Fixture on the fake dbpg module for kInstance; the quarantine reads its pages through it.
class SandboxTest : public test::FakeDbpgFixture
{
protected:
    SandboxTest() : FakeDbpgFixture(kInstance) {}

    void SetUp() override
    {
        // Order matters: the base setup comes first, then the manager and settings are registered,
        // then the Quarantine is built from the assets and its database is set up, and only then
        // is the Sandbox built and started.
        FakeDbpgFixture::SetUp();
        vrk::registerAsset(assets, &manager);
        vrk::registerAsset(assets, &settings);
        quarantine = std::make_unique<vrk::core::Quarantine>(assets);
        quarantine->database().setup(assets);
        sandbox = std::make_unique<vrk::core::Sandbox>(&receiver, &sandboxDb, quarantine.get());
        sandbox->start();
    }

    // Stops the sandbox before the members it points to are destroyed.
    void TearDown() override { sandbox->stop(); }

    void onSandboxThread(const std::function<void()> &f)
    {
        // Runs f on the sandbox's own thread and blocks until it returns, so the test reads state
        // only after that thread has acted.
        ASSERT_TRUE(QMetaObject::invokeMethod(sandbox.get(), f, Qt::BlockingQueuedConnection));
    }
    // Both frequencies are in seconds and default to 60; the keys are those the sandbox reads from
    // its configuration path.
    void configure(bool enabled, qint64 sendSeconds = 60, qint64 querySeconds = 60)
    {
        sandbox->configurationChanged(kSandboxPath, {{"sandbox_quarantine_files", enabled},
                                                     {"sandbox_quarantine_send_freq", sendSeconds},
                                                     {"sandbox_query_freq", querySeconds}});
        // Queued calls run in order, so when this empty call returns, any work
        // configurationChanged queued to the sandbox thread has already run.
        onSandboxThread([] {});
    }
    void check()
    {
        // Runs a single check on the sandbox thread and waits for it to finish.
        onSandboxThread([this] { sandbox->checkQuarantine_slot(); });
    }
    bool timerActive(const char *name, int *interval = nullptr)
    {
        bool active = false;
        onSandboxThread([&] {
            // The timers are found by object name and read on the sandbox thread they belong to; a
            // missing timer fails the test and leaves the result false.
            const auto *t = sandbox->findChild<QTimer *>(QLatin1String(name));
            ASSERT_NE(t, nullptr);
            active = t->isActive();
            if (interval)
                *interval = t->interval();
        });
        return active;
    }
    // The (offset, limit) of each page read.
    QVector<QPair<qint64, qint64>> pagesRead()
    {
        QVector<QPair<qint64, qint64>> pages;
        // Each page call is also checked for an empty search term, no "view" key and kInstance.
        for (const auto &call : fake().calls(QStringLiteral("quarantine.getFiles"))) {
            const QVariantMap a = call.arguments.toMap();
            EXPECT_EQ(a.value("search_term"), QString());
            EXPECT_FALSE(a.contains("view"));
            EXPECT_EQ(a.value("instance_id").toInt(), kInstance);
            pages.push_back({a.value("offset").toLongLong(), a.value("limit").toLongLong()});
        }
        return pages;
    }

    QTemporaryDir data;
    // An ini that points the data directory at the temporary folder, so nothing outside it is
    // written.
    test::IniSource source{"[global]\ndbmode=1\n[internal]\ndata_directory=" + data.path().toUtf8() + "\n"};
    vrk::core::CoreConfigLoader settings{source.settings()};
    vrk::AssetMap assets;
    std::unique_ptr<vrk::core::Quarantine> quarantine;
    ScriptedSandboxDb sandboxDb;
    Receiver receiver;
    // Declared last, so the sandbox is destroyed before the receiver, request store and quarantine
    // it points to.
    std::unique_ptr<vrk::core::Sandbox> sandbox;
};

// A file is held back while one of its requests is open (0, 1 or 2), and
// once it has three requests.
TEST_F(SandboxTest, HandsOutAFileWithoutOpenRequestsAndWithFewerThanThree)
{
    // s0 to s2 are open, s3 and done are closed, and any other id keeps the base state.
    sandboxDb.states = {{"s0", 0}, {"s1", 1}, {"s2", 2}, {"s3", 3}, {"done", 4}};
    const struct
    {
        const char *what;
        QStringList sandboxIds;
        bool handedOut;
    } rows[] = {
        {"no request", {}, true},
        {"two closed or unknown requests", {"s3", "unknown"}, true},
        {"one request in state 0", {"s0"}, false},
        {"one request in state 1", {"s1"}, false},
        {"one request in state 2", {"s2"}, false},
        {"an open request after a closed one", {"done", "s2"}, false},
        {"three unknown requests", {"x", "y", "z"}, false},
        {"three closed requests", {"s3", "done", "s3"}, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        QuarantinedFile file;
        file.fileId = QStringLiteral("file");
        file.sandboxIds = row.sandboxIds;
        test::LogCapture capture;
        EXPECT_EQ(sandbox->sendQuarantinedFile(file), row.handedOut);
        const auto got = receiver.take();
        ASSERT_EQ(got.size(), row.handedOut ? 1 : 0);
        // Log entry 3192 is written only for a file that is handed out.
        EXPECT_EQ(capture.contains(3192), row.handedOut);
        if (!row.handedOut)
            continue;
        EXPECT_EQ(got[0].name, vrk::EVENT_SANDBOX_QUARANTINED_FILE);
        EXPECT_EQ(got[0].secondName, vrk::EVENT_SANDBOX_QUARANTINED_FILE);
        EXPECT_EQ(got[0].sender, sandbox.get());
        EXPECT_EQ(got[0].payload, QVariantMap({{"fileId", "file"}}));
        EXPECT_EQ(capture.find(3192)->category, "core.sandbox");
        EXPECT_EQ(capture.find(3192)->field("id"), "file");
    }
}

// One count, then pages of up to 1,000 files by position: every file once,
// in the order the pages give them.
TEST_F(SandboxTest, ACheckReadsTheQuarantineInPages)
{
    // A count of 2345 gives pages at 0, 1000 and 2000; the last limit is 345.
    fake().setResults(QStringLiteral("quarantine.countFiles"), QVariantList{QVariantList{2345}});
    for (const auto &[first, count] : {std::pair{0, 1000}, {1000, 1000}, {2000, 345}})
        fake().queueAnswer(QStringLiteral("quarantine.getFiles"), rowsAnswer(pageRows(first, count)));
    configure(true);
    check();

    EXPECT_EQ(pagesRead(), (QVector<QPair<qint64, qint64>>{{0, 1000}, {1000, 1000}, {2000, 345}}));
    const auto counted = fake().calls(QStringLiteral("quarantine.countFiles"));
    ASSERT_EQ(counted.size(), 1);
    EXPECT_EQ(counted[0].arguments.toMap(),
              QVariantMap({{"search_term", ""}, {"instance_id", QVariant::fromValue(quint8(kInstance))}}));
    QStringList expected;
    for (int i = 0; i < 2345; ++i)
        expected << fileId(i);
    EXPECT_EQ(receiver.takeFiles(), expected);
    EXPECT_EQ(sandbox->handedOut(), 2345u);
}

// Files deleted after the count shorten the last page; a page that cannot
// be read is skipped; the check goes on either way.
TEST_F(SandboxTest, AShortOrFailedPageDoesNotEndTheCheck)
{
    // A count of 2100 plans page limits of 1000, 1000 and 100. With the second page failing and
    // the third returning 40 rows, 1040 files go out.
    fake().setResults(QStringLiteral("quarantine.countFiles"), QVariantList{QVariantList{2100}});
    fake().queueAnswer(QStringLiteral("quarantine.getFiles"), rowsAnswer(pageRows(0, 1000)));
    fake().queueAnswer(QStringLiteral("quarantine.getFiles"), {{"rc", -1}, {"error", "down"}});
    fake().queueAnswer(QStringLiteral("quarantine.getFiles"), rowsAnswer(pageRows(2000, 40)));
    configure(true);
    test::LogCapture capture;
    check();

    // The third page still asks for 100, because limits come from the count and not from the rows
    // returned.
    EXPECT_EQ(pagesRead(), (QVector<QPair<qint64, qint64>>{{0, 1000}, {1000, 1000}, {2000, 100}}));
    EXPECT_EQ(receiver.takeFiles().size(), 1040);
    EXPECT_EQ(sandbox->handedOut(), 1040u);
    ASSERT_TRUE(capture.contains(1193));
    EXPECT_EQ(capture.find(1193)->field("error"), "down");
}

TEST_F(SandboxTest, AnEmptyOrUncountableQuarantineReadsNoPage)
{
    const struct
    {
        const char *what;
        QVariantMap answer;
        quint64 logged; // 0: nothing
    } rows[] = {
        {"empty", rowsAnswer({QVariant(QVariantList{0})}), 0},
        {"count fails", {{"rc", -1}, {"error", "down"}}, 2361},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // Clears the recorded calls and answers so each row's checks see only its own check.
        fake().reset();
        fake().setAnswer(QStringLiteral("quarantine.countFiles"), row.answer);
        configure(true);
        test::LogCapture capture;
        check();
        EXPECT_EQ(fake().calls(QStringLiteral("quarantine.countFiles")).size(), 1);
        EXPECT_TRUE(pagesRead().isEmpty());
        EXPECT_TRUE(receiver.take().isEmpty());
        EXPECT_EQ(sandbox->handedOut(), 0u);
        // The check timer stays running after either outcome.
        EXPECT_TRUE(timerActive("check"));
        if (row.logged) {
            EXPECT_TRUE(capture.contains(row.logged));
        }
    }
}

// After a first check hands out three files, switching off leaves checks silent while the update
// timer keeps firing.
TEST_F(SandboxTest, SwitchedOffAChecksReadsNothingWhileUpdatesGoOn)
{
    fake().setResults(QStringLiteral("quarantine.countFiles"), QVariantList{QVariantList{3}});
    fake().setResults(QStringLiteral("quarantine.getFiles"), pageRows(0, 3));
    configure(true);
    check();
    EXPECT_EQ(sandbox->handedOut(), 3u);
    receiver.take();

    configure(false);
    fake().reset();
    check();
    // handedOut reflects the latest check, which read nothing, so it drops from 3 to 0.
    EXPECT_EQ(sandbox->handedOut(), 0u);
    // While switched off, a check makes no module call at all, not even the count.
    EXPECT_TRUE(fake().calls().isEmpty());
    EXPECT_FALSE(timerActive("check"));
    EXPECT_TRUE(timerActive("update"));

    // An update sends one update event with an empty payload, even while file checks are off.
    onSandboxThread([this] { sandbox->startUpdate_slot(); });
    const auto got = receiver.take();
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].name, vrk::EVENT_UPDATE_SANDBOX_PROCESSES);
    EXPECT_EQ(got[0].sender, sandbox.get());
    EXPECT_TRUE(got[0].payload.isEmpty());

    // Files handed out before the switch do not keep the timer still.
    configure(true);
    EXPECT_TRUE(timerActive("check"));
}

// Both timers are built from seconds with a floor of one second: 0 s gives 1000 ms and 30 s gives
// 30000 ms.
TEST_F(SandboxTest, TimerIntervalsAreAtLeastOneSecond)
{
    const struct
    {
        qint64 seconds;
        int ms;
    } rows[] = {{0, 1000}, {30, 30000}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.seconds);
        configure(true, row.seconds, row.seconds);
        int check = 0;
        int update = 0;
        EXPECT_TRUE(timerActive("check", &check));
        EXPECT_TRUE(timerActive("update", &update));
        EXPECT_EQ(check, row.ms);
        EXPECT_EQ(update, row.ms);
    }
}

} // namespace
