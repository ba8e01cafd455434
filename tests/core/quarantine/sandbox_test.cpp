// The sandbox sender on the scripted module: which files it hands out, how a
// check pages through the quarantine, besides the tests every sender passes.
#include "core/quarantine/sandbox.h"

#include "common/base/vrkevent.h"
#include "core/quarantine/quarantine.h"
#include "core/quarantine/quarantine_sender_tests.h"
#include "core/quarantine/sandboxdb.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using vrk::VRKEvent;
using test::rowsAnswer;
using vrk::core::QuarantinedFile;

// Instance id that the fixture, every page row and each recorded module call share; the count call
// must carry it as a quint8 and each page read as an int equal to 5.
constexpr int kInstance = 5;

// Sandbox requests in the states a store would give; others are unknown.
class ScriptedSandboxDb : public vrk::core::SandboxDb
{
public:
    // Request id to state; getRequest overrides only the ids listed here, so any other id keeps
    // the state the base store gives it.
    QMap<QString, int> states;
    // Asks the base store first and then replaces just the state for scripted ids, so the sender
    // sees a real request object with a chosen state.
    vrk::core::SandboxRequest getRequest(const QString &requestId) override
    {
        vrk::core::SandboxRequest request = SandboxDb::getRequest(requestId);
        request.state = states.value(requestId, request.state);
        return request;
    }
};

// Zero-padded to five digits, so fileId(7) gives "f00007" and fileId(2344) gives "f02344".
QString fileId(int i)
{
    return QStringLiteral("f%1").arg(i, 5, 10, QLatin1Char('0'));
}

// Rows of the files numbered from first, count of them.
QVariantList pageRows(int first, int count)
{
    // pageRows(2000, 345) builds rows for f02000 through f02344; each row has no sandbox ids and
    // belongs to kInstance.
    QVariantList rows;
    for (int i = first; i < first + count; ++i)
        rows << QVariant(test::quarantinedFileRow(fileId(i), {}, kInstance));
    return rows;
}

// Runs the shared typed sender tests on Sandbox as well, giving the fixture this instance, the
// name "sandbox", the hand-out event and the update event.
class SandboxTest : public test::QuarantineSenderFixture<vrk::core::Sandbox>
{
protected:
    SandboxTest()
        : QuarantineSenderFixture(kInstance, "sandbox", vrk::EVENT_SANDBOX_QUARANTINED_FILE,
                                  vrk::EVENT_UPDATE_SANDBOX_PROCESSES)
    {
    }

    // Overrides the fixture's factory so the sender under test is wired to the fixture's receiver,
    // this file's scripted request store and the fixture's quarantine.
    std::unique_ptr<vrk::core::Sandbox> makeSender() override
    {
        return std::make_unique<vrk::core::Sandbox>(&receiver, &sandboxDb, quarantine.get());
    }
    // A count of 1 and a single page of one row, so a check finds exactly the file f00000.
    void scriptOneFile() override
    {
        fake().setResults(QStringLiteral("quarantine.countFiles"), QVariantList{QVariantList{1}});
        fake().setResults(QStringLiteral("quarantine.getFiles"), pageRows(0, 1));
    }

    // The (offset, limit) of each page read.
    QVector<QPair<qint64, qint64>> pagesRead()
    {
        QVector<QPair<qint64, qint64>> pages;
        // Each recorded page call is checked here as well: an empty search term, no "view" key and
        // kInstance. Any test that calls pagesRead therefore checks those arguments too.
        for (const auto &call : fake().calls(QStringLiteral("quarantine.getFiles"))) {
            const QVariantMap a = call.arguments.toMap();
            EXPECT_EQ(a.value("search_term"), QString());
            EXPECT_FALSE(a.contains("view"));
            EXPECT_EQ(a.value("instance_id").toInt(), kInstance);
            pages.push_back({a.value("offset").toLongLong(), a.value("limit").toLongLong()});
        }
        return pages;
    }

    // The tests script states on it directly, and makeSender hands its address to the sender.
    ScriptedSandboxDb sandboxDb;
};

// A file is held back while one of its requests is open (0, 1 or 2), and
// once it has three requests.
TEST_F(SandboxTest, HandsOutAFileWithoutOpenRequestsAndWithFewerThanThree)
{
    // s0 to s2 are the open states; s3 and done are closed; ids not listed, such as "unknown", "x"
    // or "z", keep the base store's state.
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
    // Each row gets its own log capture and drains the receiver, so no event or log entry carries
    // over to the next row.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        QuarantinedFile file;
        file.fileId = QStringLiteral("file");
        file.sandboxIds = row.sandboxIds;
        test::LogCapture capture;
        EXPECT_EQ(sender->sendQuarantinedFile(file), row.handedOut);
        const auto got = receiver.take();
        ASSERT_EQ(got.size(), row.handedOut ? 1 : 0);
        // Log entry 3192 appears exactly when the file is handed out, and never for a held-back
        // file.
        EXPECT_EQ(capture.contains(3192), row.handedOut);
        if (!row.handedOut)
            continue;
        EXPECT_EQ(got[0].name, vrk::EVENT_SANDBOX_QUARANTINED_FILE);
        EXPECT_EQ(got[0].secondName, vrk::EVENT_SANDBOX_QUARANTINED_FILE);
        EXPECT_EQ(got[0].sender, sender.get());
        // The event carries only the file id, and its first and second names are both the hand-out
        // event.
        EXPECT_EQ(got[0].payload, QVariantMap({{"fileId", "file"}}));
        EXPECT_EQ(capture.find(3192)->category, "core.sandbox");
        EXPECT_EQ(capture.find(3192)->field("id"), "file");
    }
}

// One count, then pages of up to 1,000 files by position: every file once,
// in the order the pages give them.
TEST_F(SandboxTest, ACheckReadsTheQuarantineInPages)
{
    // A count of 2345 splits into pages at offsets 0, 1000 and 2000; the last limit is 2345 - 2000
    // = 345.
    fake().setResults(QStringLiteral("quarantine.countFiles"), QVariantList{QVariantList{2345}});
    // Answers are queued in order, one for each page call, so the three pages come back as
    // scripted.
    for (const auto &[first, count] : {std::pair{0, 1000}, {1000, 1000}, {2000, 345}})
        fake().queueAnswer(QStringLiteral("quarantine.getFiles"), rowsAnswer(pageRows(first, count)));
    configure(true);
    check();

    EXPECT_EQ(pagesRead(), (QVector<QPair<qint64, qint64>>{{0, 1000}, {1000, 1000}, {2000, 345}}));
    const auto counted = fake().calls(QStringLiteral("quarantine.countFiles"));
    ASSERT_EQ(counted.size(), 1);
    // The whole map is compared, so an extra argument in the count call would fail it.
    EXPECT_EQ(counted[0].arguments.toMap(),
              QVariantMap({{"search_term", ""}, {"instance_id", QVariant::fromValue(quint8(kInstance))}}));
    QStringList expected;
    for (int i = 0; i < 2345; ++i)
        expected << fileId(i);
    EXPECT_EQ(takeFiles(), expected);
    EXPECT_EQ(sender->handedOut(), 2345u);
}

// Files deleted after the count shorten the last page; a page that cannot
// be read is skipped; the check goes on either way.
TEST_F(SandboxTest, AShortOrFailedPageDoesNotEndTheCheck)
{
    // A count of 2100 plans pages of 1000, 1000 and 100. The second answer fails and the third
    // returns only 40 rows, so 1000 + 40 = 1040 files are handed out.
    fake().setResults(QStringLiteral("quarantine.countFiles"), QVariantList{QVariantList{2100}});
    fake().queueAnswer(QStringLiteral("quarantine.getFiles"), rowsAnswer(pageRows(0, 1000)));
    fake().queueAnswer(QStringLiteral("quarantine.getFiles"), {{"rc", -1}, {"error", "down"}});
    fake().queueAnswer(QStringLiteral("quarantine.getFiles"), rowsAnswer(pageRows(2000, 40)));
    configure(true);
    test::LogCapture capture;
    check();

    // The limits follow the count and not the rows returned: the third page still asks for 100
    // after the failed page.
    EXPECT_EQ(pagesRead(), (QVector<QPair<qint64, qint64>>{{0, 1000}, {1000, 1000}, {2000, 100}}));
    EXPECT_EQ(takeFiles().size(), 1040);
    EXPECT_EQ(sender->handedOut(), 1040u);
    // The failed page is logged as 1193 and carries the module's error text.
    ASSERT_TRUE(capture.contains(1193));
    EXPECT_EQ(capture.find(1193)->field("error"), "down");
}

// A count of zero and a failed count both end the check before any page is read, and neither stops
// the check timer.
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
        // Scripted answers and recorded calls are cleared, so the single count call below belongs
        // to this row alone.
        fake().reset();
        fake().setAnswer(QStringLiteral("quarantine.countFiles"), row.answer);
        configure(true);
        test::LogCapture capture;
        check();
        EXPECT_EQ(fake().calls(QStringLiteral("quarantine.countFiles")).size(), 1);
        EXPECT_TRUE(pagesRead().isEmpty());
        EXPECT_TRUE(receiver.take().isEmpty());
        EXPECT_EQ(sender->handedOut(), 0u);
        // The check timer stays running after either outcome, so a later check still comes.
        EXPECT_TRUE(timer("check").active);
        if (row.logged) {
            EXPECT_TRUE(capture.contains(row.logged));
        }
    }
}

} // namespace

namespace test {
// Runs the shared sender test suite under the name Sandbox with this fixture.
INSTANTIATE_TYPED_TEST_SUITE_P(Sandbox, QuarantineSenderTest, SandboxTest);
} // namespace test
