// The ring of writes lately answered: what it keeps, for how long a look
// back, and what of a run's answer it notes.
#include "common/workflow/answeredwrites.h"
#include "common/workflow/workflowcontext.h"

#include <gtest/gtest.h>

#include <memory>

namespace vrk::workflow {
namespace {

AnsweredWrites::Write at(qint64 ms, const QString &path = QStringLiteral("/admin/config/zone"))
{
    AnsweredWrites::Write write;
    write.method = QStringLiteral("POST");
    write.path = path;
    write.code = 200;
    write.atMs = ms;
    return write;
}

// 256 are kept, as the docs say: the newest.
TEST(AnsweredWritesTest, KeepsTheNewestAndSaysWhenTheWindowLostSome)
{
    AnsweredWrites writes;
    constexpr int kKept = 256;
    constexpr int kExtra = 10;
    for (int i = 1; i <= kKept + kExtra; ++i)
        writes.record(at(i, QStringLiteral("/w/%1").arg(i)));

    const AnsweredWrites::Window all = writes.since(0);
    ASSERT_EQ(all.writes.size(), kKept);
    EXPECT_TRUE(all.cut);
    // Oldest first, none of those pushed out.
    for (int i = 0; i < all.writes.size(); ++i)
        EXPECT_EQ(all.writes[i].atMs, kExtra + 1 + i);

    // A window that begins after the last one pushed out lost nothing.
    const AnsweredWrites::Window kept = writes.since(kExtra + 1);
    EXPECT_EQ(kept.writes.size(), kKept);
    EXPECT_FALSE(kept.cut);
    EXPECT_TRUE(writes.since(kExtra).cut);
}

TEST(AnsweredWritesTest, GivesOnlyWhatWasAnsweredFromTheWindowsStartOn)
{
    AnsweredWrites writes;
    for (qint64 ms : {1000, 4999, 5000, 9000})
        writes.record(at(ms));
    const AnsweredWrites::Window window = writes.since(5000);
    ASSERT_EQ(window.writes.size(), 2);
    EXPECT_EQ(window.writes[0].atMs, 5000);
    EXPECT_EQ(window.writes[1].atMs, 9000);
    EXPECT_FALSE(window.cut);
    EXPECT_TRUE(writes.since(9001).writes.isEmpty());

    // Unstamped ones get now, on the clock the window is asked with.
    AnsweredWrites stamped;
    const qint64 before = AnsweredWrites::nowMs();
    stamped.record(at(0));
    const AnsweredWrites::Window recent = stamped.since(before);
    ASSERT_EQ(recent.writes.size(), 1);
    EXPECT_LE(recent.writes[0].atMs, AnsweredWrites::nowMs());
}

TEST(AnsweredWritesTest, AClientsLongPathIsKeptShort)
{
    AnsweredWrites writes;
    writes.record(at(1, QStringLiteral("/admin/config/") + QString(5000, QLatin1Char('x'))));
    const QString kept = writes.since(0).writes.value(0).path;
    EXPECT_EQ(kept.size(), AnsweredWrites::kMaxPathChars + 3);
    EXPECT_TRUE(kept.endsWith(QStringLiteral("...")));
}

// A run's last answer is noted only for a request that changes something,
// with what names it and never its body or headers.
TEST(AnsweredWritesTest, ARunNotesTheAnswerOfAWriteOnly)
{
    struct Row
    {
        const char *method;
        bool noted;
    };
    const Row rows[] = {{"POST", true},  {"PUT", true},   {"DELETE", true}, {"PATCH", true},
                        {"patch", true}, {"GET", false},  {"HEAD", false},  {"OPTIONS", false},
                        {"", false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.method);
        WorkflowContext root;
        root.answeredWrites = std::make_shared<AnsweredWrites>();
        WorkflowContext run(root);
        run.values.insert(QStringLiteral("rest.method"), QString::fromLatin1(row.method));
        run.values.insert(QStringLiteral("rest.url"), QStringLiteral("/admin/config/zone"));
        run.values.insert(QStringLiteral("rest.header.apikey"), QStringLiteral("secret-key"));
        run.values.insert(QStringLiteral("item_id"), 12);
        run.noteAnswer(201);
        const QVector<AnsweredWrites::Write> noted = root.answeredWrites->since(0).writes;
        ASSERT_EQ(noted.size(), row.noted ? 1 : 0);
        if (!row.noted)
            continue;
        EXPECT_EQ(noted[0].method, QString::fromLatin1(row.method));
        EXPECT_EQ(noted[0].path, QStringLiteral("/admin/config/zone"));
        EXPECT_EQ(noted[0].item, QStringLiteral("12"));
        EXPECT_EQ(noted[0].code, 201);
    }
    // Outside a manager's runs there is nowhere to note it, and no harm.
    WorkflowContext alone;
    alone.values.insert(QStringLiteral("rest.method"), QStringLiteral("POST"));
    EXPECT_NO_FATAL_FAILURE(alone.noteAnswer(200));
    EXPECT_EQ(alone.answeredWrites, nullptr);
}

// The look back begins 10 s before the core's stop began, however long its
// wait for the requests under way then took before nginx was asked to quit;
// before nginx's quit where no stop of the core came first (a restart of
// nginx while serving).
TEST(AnsweredWritesTest, TheLookBackBeginsTenSecondsBeforeTheStopBegan)
{
    AnsweredWrites writes;
    const qint64 quitAsked = AnsweredWrites::nowMs() + 120000;
    EXPECT_EQ(writes.lookBackFrom(quitAsked), quitAsked - 10000);
    const qint64 before = AnsweredWrites::nowMs();
    writes.markStopBegan();
    const qint64 after = AnsweredWrites::nowMs();
    EXPECT_GE(writes.lookBackFrom(quitAsked), before - 10000);
    EXPECT_LE(writes.lookBackFrom(quitAsked), after - 10000);
    // Only the first mark counts.
    const qint64 first = writes.lookBackFrom(quitAsked);
    writes.markStopBegan();
    EXPECT_EQ(writes.lookBackFrom(quitAsked), first);
    // A quit asked before the stop was marked begins the look back.
    EXPECT_EQ(writes.lookBackFrom(before - 5000), before - 15000);
}

} // namespace
} // namespace vrk::workflow
