// The diff engine against the reference kit's reader: every patch must turn
// the new text back into the previous one, strictly at its stated starts and
// through the kit's patch_apply (tests/support/patch_checker.py).

#include "common/diff/diffengine.h"
#include "support/patch_checker.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>

#include <random>

using vrk::platform::Diff;
using vrk::platform::DiffEngine;
using vrk::platform::Patch;

namespace {

// Diffs rebuild both texts, never repeat an operation, put deletions before
// insertions and never cut a surrogate pair.
void expectWellFormed(const QVector<Diff> &diffs, const QString &text1, const QString &text2)
{
    // Equal and Delete texts rebuild the first text and Equal and Insert texts rebuild the second,
    // so Delete belongs to current and Insert to previous.
    QString rebuilt1;
    QString rebuilt2;
    for (int i = 0; i < diffs.size(); ++i) {
        const Diff &d = diffs[i];
        // ASSERT stops this helper at the first empty diff, since front() and back() below must
        // not run on an empty string.
        ASSERT_FALSE(d.text.isEmpty()) << "diff " << i;
        if (i > 0) {
            EXPECT_NE(diffs[i - 1].operation, d.operation) << "diff " << i;
            // An Insert directly followed by a Delete is refused: within one change the deletion
            // comes first.
            EXPECT_FALSE(diffs[i - 1].operation == Diff::Insert && d.operation == Diff::Delete) << "diff " << i;
        }
        // A diff starting with a low surrogate or ending with a high surrogate would split one
        // UTF-16 character across two diffs.
        EXPECT_FALSE(d.text.front().isLowSurrogate()) << "diff " << i;
        EXPECT_FALSE(d.text.back().isHighSurrogate()) << "diff " << i;
        if (d.operation != Diff::Insert)
            rebuilt1 += d.text;
        if (d.operation != Diff::Delete)
            rebuilt2 += d.text;
    }
    EXPECT_EQ(rebuilt1, text1);
    EXPECT_EQ(rebuilt2, text2);
}

// A one-line compact JSON document like the configuration: items with an id,
// a name and option values.
QString document(int items, int options, std::mt19937 &random)
{
    // The generator is passed in, so a fixed seed gives the same document every run; option values
    // are random() % 1000, so 0 to 999.
    QString text = QStringLiteral("{\"items\":[");
    for (int i = 0; i < items; ++i) {
        if (i > 0)
            text += QLatin1Char(',');
        text += QStringLiteral("{\"id\":\"item-%1\",\"name\":\"Item %1\",\"options\":{").arg(i);
        for (int o = 0; o < options; ++o) {
            if (o > 0)
                text += QLatin1Char(',');
            text += QStringLiteral("\"opt_%1\":%2").arg(o).arg(random() % 1000);
        }
        text += QStringLiteral("}}");
    }
    // Closes the items array and ends the object with a schema-version field.
    return text + QStringLiteral("],\"schema-version\":9}");
}

struct PatchRow
{
    const char *name;
    QString current;
    QString previous;
    int patches;        // -1: not checked
    const char *exact;  // nullptr: not checked
};

void PrintTo(const PatchRow &row, std::ostream *os)
{
    *os << row.name;
}

class DiffEngineRows : public ::testing::TestWithParam<PatchRow>
{
};

// Long enough that edits at offsets 10, 100 and 200 fall into three separate patches in the
// SeveralPatches row.
const QString kLong = QStringLiteral("Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
                                     "incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis "
                                     "nostrud exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat.");

// Takes the text by value, so kLong itself is never changed. SeveralPatches applies offsets 200,
// then 100, then 10, so each earlier edit leaves the later offsets still pointing at kLong's
// positions.
QString replaced(QString text, int at, int length, const QString &with)
{
    return text.replace(at, length, with);
}

// In a header, "-" counts refer to current and "+" to previous, 1-based. InsertionOnly: "e quick
// fox" starts at position 3 of current and is 11 characters long; with "brown " it becomes 17. The
// two Changes rows differ only in the gap: 7 unchanged characters between the changed ones give
// one patch, 8 give two.
const PatchRow kRows[] = {
    {"BothEmpty", QString(), QString(), 0, ""},
    {"Equal", QStringLiteral("same text"), QStringLiteral("same text"), 0, ""},
    {"CurrentEmpty", QString(), QStringLiteral("abc"), 1, "@@ -0,0 +1,3 @@\n+abc\n"},
    {"PreviousEmpty", QStringLiteral("abc"), QString(), 1, "@@ -1,3 +0,0 @@\n-abc\n"},
    {"Example", QStringLiteral("{\"a\":2}"), QStringLiteral("{\"a\":1}"), 1,
     "@@ -2,6 +2,6 @@\n %22a%22:\n-2\n+1\n %7D\n"},
    {"InsertionOnly", QStringLiteral("The quick fox"), QStringLiteral("The quick brown fox"), 1,
     "@@ -3,11 +3,17 @@\n e quick \n+brown \n fox\n"},
    {"DeletionOnly", QStringLiteral("The quick brown fox"), QStringLiteral("The quick fox"), 1,
     "@@ -7,13 +7,7 @@\n ick \n-brown \n fox\n"},
    {"PercentQuoteBracesNewline", QStringLiteral("{\"k\":\"50%\"}\n"), QStringLiteral("{\"k\":\"75%\"}\n"), 1,
     "@@ -3,10 +3,10 @@\n k%22:%22\n+7\n 5\n-0\n %25%22%7D%0A\n"},
    {"EmojiSharingAHighSurrogate", QStringLiteral("x\U0001F600y"), QStringLiteral("x\U0001F601y"), 1,
     "@@ -1,4 +1,4 @@\n x\n-%F0%9F%98%80\n+%F0%9F%98%81\n y\n"},
    {"TwoAndThreeByteUtf8", QStringLiteral("Grüße aus Köln: 5 €, ok"), QStringLiteral("Grüsse aus Köln: 6 € ok"), -1,
     nullptr},
    {"RepeatedPatternTakesMoreContext", QStringLiteral("ab ab ab ab ab X ab ab ab ab ab"),
     QStringLiteral("ab ab ab ab ab Y ab ab ab ab ab"), 1, nullptr},
    {"SeveralPatches", replaced(replaced(replaced(kLong, 200, 5, "HELLO"), 100, 3, ""), 10, 0, "inserted "),
     kLong, 3, nullptr},
    {"ChangesSevenApartShareAPatch", QStringLiteral("0123456789A1234567B0123456789"),
     QStringLiteral("0123456789a1234567b0123456789"), 1, nullptr},
    {"ChangesEightApartDoNot", QStringLiteral("0123456789A12345678B0123456789"),
     QStringLiteral("0123456789a12345678b0123456789"), 2, nullptr},
    {"LineFeedsAndTabs", QStringLiteral("line one\nline two\n\tindented\n"),
     QStringLiteral("line one\nline 2\n\tindented more\n"), -1, nullptr},
};

TEST_P(DiffEngineRows, PatchGivesBackThePreviousText)
{
    const PatchRow &row = GetParam();
    DiffEngine engine;
    // Diffs go from current to previous, because the patch must turn the new text back into the
    // previous one.
    const QVector<Diff> diffs = engine.diffMain(row.current, row.previous);
    expectWellFormed(diffs, row.current, row.previous);
    const QVector<Patch> patches = engine.patchMake(row.current, diffs);
    const QString text = DiffEngine::patchToText(patches);
    // patchText is the one-call form and must produce exactly the text of diffMain, patchMake and
    // patchToText done step by step.
    EXPECT_EQ(engine.patchText(row.current, row.previous), text);
    if (row.patches >= 0) {
        EXPECT_EQ(patches.size(), row.patches) << text.toStdString();
    }
    if (row.exact) {
        EXPECT_EQ(text.toStdString(), row.exact);
    }

    const test::PatchCheck check = test::checkPatches({{row.name, row.current, row.previous, text, true}});
    // ran is false when the checker itself could not run; error then says why.
    ASSERT_TRUE(check.ran) << check.error.toStdString();
    EXPECT_TRUE(check.failures.isEmpty()) << check.failures.join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Pairs, DiffEngineRows, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<PatchRow> &info) { return std::string(info.param.name); });

TEST(DiffEngine, PassedDeadlineLeavesOneDeletionAndOneInsertion)
{
    std::mt19937 random(7);
    QString current;
    QString previous;
    // Two unrelated random strings of 204800 lowercase letters each.
    for (int i = 0; i < 200 * 1024; ++i) {
        current += QChar(char16_t(u'a' + random() % 26));
        previous += QChar(char16_t(u'a' + random() % 26));
    }
    // The shared prefix "{shared}" gives the diff a common start to keep as an Equal.
    current.prepend(QStringLiteral("{shared}"));
    previous.prepend(QStringLiteral("{shared}"));

    DiffEngine engine;
    // A deadline of 0 has already expired, so diffMain gives up at once: apart from the shared
    // part, all of current becomes one Delete and all of previous one Insert.
    const QVector<Diff> diffs = engine.diffMain(current, previous, QDeadlineTimer(0));
    expectWellFormed(diffs, current, previous);
    int deletions = 0;
    int insertions = 0;
    for (const Diff &d : diffs) {
        deletions += d.operation == Diff::Delete;
        insertions += d.operation == Diff::Insert;
    }
    EXPECT_EQ(deletions, 1);
    EXPECT_EQ(insertions, 1);

    const QString text = DiffEngine::patchToText(engine.patchMake(current, diffs));
    const test::PatchCheck check = test::checkPatches({{"unrelated", current, previous, text}});
    ASSERT_TRUE(check.ran) << check.error.toStdString();
    EXPECT_TRUE(check.failures.isEmpty()) << check.failures.join('\n').toStdString();
}

// Documents of the configuration's shape: the token pass keeps patches to
// the edits, and the context of hundreds of patches, searched together, is
// still exactly the rule's.
TEST(DiffEngine, DocumentEditsGiveSmallExactPatches)
{
    // A fixed seed keeps the 300 items of 40 options each the same in every run.
    std::mt19937 random(42);
    const QString base = document(300, 40, random);

    QString oneValue = base;
    // One name changes, so one patch is expected, limited to 120 characters.
    oneValue.replace(QStringLiteral("\"id\":\"item-150\",\"name\":\"Item 150\""),
                     QStringLiteral("\"id\":\"item-150\",\"name\":\"Item one-fifty\""));

    QString scattered = base;
    // Every 30th item, items 0 to 270, is renamed: 10 edits with at most 120 characters each.
    for (int i = 0; i < 300; i += 30)
        scattered.replace(QStringLiteral("\"name\":\"Item %1\"").arg(i), QStringLiteral("\"name\":\"Renamed %1\"").arg(i));

    QString everyItem = base;
    // Two option keys are renamed in every one of the 300 items, giving 600 edits.
    everyItem.replace(QStringLiteral("\"opt_7\":"), QStringLiteral("\"option_seven\":"));
    everyItem.replace(QStringLiteral("\"opt_21\":"), QStringLiteral("\"o21\":"));

    // Hundreds of patches, each unique only with its context.
    QString manyUnique = base;
    // Each id changes, and the ids are unique, so each patch can only be placed by its own
    // context.
    for (int i = 0; i < 300; ++i)
        manyUnique.replace(QStringLiteral("\"id\":\"item-%1\"").arg(i), QStringLiteral("\"id\":\"thing-%1\"").arg(i));

    struct Case
    {
        const char *name;
        QString current;
        int maxPatchBytes;
    } cases[] = {
        {"oneValue", oneValue, 120},
        {"scattered", scattered, 10 * 120},
        {"everyItem", everyItem, 300 * 2 * 120},
        {"manyUnique", manyUnique, 300 * 120},
    };

    DiffEngine engine;
    engine.setTimeout(-1);
    QVector<test::PatchCase> checks;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both ways: the history keeps patches from the newer text back.
        for (const auto &[current, previous] : {std::pair(c.current, base), std::pair(base, c.current)}) {
            const QVector<Diff> diffs = engine.diffMain(current, previous);
            expectWellFormed(diffs, current, previous);
            const QString text = DiffEngine::patchToText(engine.patchMake(current, diffs));
            EXPECT_EQ(engine.patchText(current, previous), text);
            // text.size() counts QChars, which is what the byte limits are compared with.
            EXPECT_LE(text.size(), c.maxPatchBytes);
            // All cases are collected and handed to the checker in one run after the loop.
            checks.append({QString::fromLatin1(c.name), current, previous, text, true});
        }
    }
    const test::PatchCheck check = test::checkPatches(checks);
    ASSERT_TRUE(check.ran) << check.error.toStdString();
    EXPECT_TRUE(check.failures.isEmpty()) << check.failures.join('\n').toStdString();
}

// Thousands of changes that are each unique on their own: past the search
// allowance the patches take more context than the rule asks, and still apply.
TEST(DiffEngine, ManyRareCharacterChangesStillApply)
{
    std::mt19937 random(3);
    QString previous;
    // Previous uses only 2000 characters starting at U+4E00, so repeats of short runs are common.
    for (int i = 0; i < 100000; ++i)
        previous += QChar(char16_t(0x4E00 + random() % 2000));
    QString current = previous;
    // Every 31st character from index 17 onward gets its own private-use character from U+E000,
    // about 3226 changes, none of which occurs in previous.
    for (int i = 0, at = 17; at < current.size(); ++i, at += 31)
        current[at] = QChar(char16_t(0xE000 + i));

    DiffEngine engine;
    const QString text = engine.patchText(current, previous);
    const test::PatchCheck check = test::checkPatches({{"rare", current, previous, text}});
    ASSERT_TRUE(check.ran) << check.error.toStdString();
    EXPECT_TRUE(check.failures.isEmpty()) << check.failures.join('\n').toStdString();
}

} // namespace
