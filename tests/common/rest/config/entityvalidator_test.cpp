// The entity validator: its answers, the order rules run in and its log lines.
#include "common/rest/config/entityvalidator.h"

#include "common/log/qstring_printer.h"
#include "common/rest/config/rules.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <QVariantList>

using vrk::rest::EntityValidator;
using FieldRule = EntityValidator::FieldRule;
namespace rules = vrk::rest::rules;

namespace {

// Exercises EntityValidator through small subclasses that fill its m_rules list. ListValidator
// takes any rule list, CountingBase and CountingDerived record the order checks run in, and
// LenientValidator replaces checkNotAllowedKeys. Each test hands QVariantMap payloads to
// validateNew or validateModification, or to checkRule and checkNotAllowedKeys directly, and
// compares the returned text, where an empty answer means accepted. A LogCapture opened just
// before each call gathers that call's log lines, and validationLines keeps only the validator's
// three ids so other output cannot change the counts.
class ListValidator : public EntityValidator
{
public:
    explicit ListValidator(QList<FieldRule> rules, const QString &name = "zone") : EntityValidator(name)
    {
        // The order of this list is the order validation runs the rules in, which the
        // first-failure and rule-order tests depend on.
        m_rules = std::move(rules);
    }
};

// "name" is required; "mail" and "tags" are optional; "tags" fails without a word.
ListValidator zoneValidator()
{
    // Per the cases below, isNonEmptyString answers INVALID for a number or null name and EMPTY
    // for an empty text, isEmail answers INVALID FORMAT, and isMap fails without setting an error,
    // which the validator reports as EMPTY.
    return ListValidator({FieldRule{"name", true, rules::isNonEmptyString}, FieldRule{"mail", false, rules::isEmail},
                          FieldRule{"tags", false, rules::isMap}});
}

// Id 1301 is a failed new entry, 1302 a failed modification and 1303 a payload with keys not
// allowed, as the assertions below expect.
QVector<test::LogEntry> validationLines(const test::LogCapture &capture)
{
    QVector<test::LogEntry> lines;
    for (const test::LogEntry &e : capture.entries())
        if (e.id >= 1301 && e.id <= 1303)
            lines.push_back(e);
    return lines;
}

// Requires exactly one validation line, at debug level in category common.db, whose message
// follows from the id (1301 for a new entry, any other id for a modification) and whose fields are
// the type zone and the failing key. On a wrong count it prints every captured line to help find
// the stray one.
void expectFailureLine(const test::LogCapture &capture, quint64 id, const QString &key, const char *name)
{
    const QVector<test::LogEntry> lines = validationLines(capture);
    ASSERT_EQ(lines.size(), 1) << name << "\n" << capture.joined().toStdString();
    const test::LogEntry &line = lines.front();
    EXPECT_EQ(line.id, id) << name;
    EXPECT_EQ(line.level, Log::LevelDebug) << name;
    EXPECT_EQ(line.category, "common.db") << name;
    EXPECT_EQ(line.message, id == 1301 ? "Failed validation for new entry" : "Failed validation for modification")
        << name;
    EXPECT_EQ(line.fields, (Log::LogFields{{"type", "zone"}, {"key", key}})) << name;
}

// A row of the payload table. A modification differs from a new entity only in skipping absent
// required keys, so modified and modifiedKey matter just for rows that leave out name.
struct PayloadCase
{
    const char *name;
    QVariantMap payload;
    QString answer;       // the same for a new entity and a modification unless modified says otherwise
    QString key;          // the key logged with the failure
    QString modified;     // "-" when a modification answers as a new entity
    QString modifiedKey;
};

} // namespace

TEST(EntityValidator, AnswersTheFirstFailingRuleAndLogsItsKey)
{
    // Worked case: {"mail":"bad"} fails validateNew with MISSING on name, because name's rule
    // comes first and is required, while validateModification skips the absent name and reaches
    // mail's INVALID FORMAT. A null QVariant counts as present and is handed to its check rather
    // than reported as missing.
    const PayloadCase cases[] = {
        {"acceptable", {{"name", "x"}}, "", "", "-", ""},
        {"every key", {{"name", "x"}, {"mail", "a@b"}, {"tags", QVariantMap{}}}, "", "", "-", ""},
        {"empty payload", {}, "MISSING", "name", "", ""},
        {"required key left out", {{"mail", "a@b"}}, "MISSING", "name", "", ""},
        {"required key left out, another bad", {{"mail", "bad"}}, "MISSING", "name", "INVALID FORMAT", "mail"},
        {"word of the check", {{"name", "x"}, {"mail", "bad"}}, "INVALID FORMAT", "mail", "-", ""},
        {"failure without a word", {{"name", "x"}, {"tags", QVariantList{}}}, "EMPTY", "tags", "-", ""},
        {"two failures: the first in rule order", {{"name", 5}, {"mail", "bad"}}, "INVALID", "name", "-", ""},
        {"two failures, payload keys in another order", {{"tags", 1}, {"mail", "bad"}, {"name", "x"}},
         "INVALID FORMAT", "mail", "-", ""},
        {"a null value is still checked", {{"name", "x"}, {"mail", QVariant()}}, "INVALID FORMAT", "mail", "-", ""},
        {"a null required value", {{"name", QVariant()}}, "INVALID", "name", "-", ""},
    };
    for (const PayloadCase &c : cases) {
        const ListValidator validator = zoneValidator();
        {
            test::LogCapture capture;
            EXPECT_EQ(validator.validateNew(c.payload), c.answer) << c.name;
            if (c.answer.isEmpty())
                EXPECT_TRUE(validationLines(capture).isEmpty()) << c.name;
            else
                expectFailureLine(capture, 1301, c.key, c.name);
        }
        {
            // A dash keeps the new-entity answer and key; any other text replaces them, so the
            // empty text in the empty-payload row expects the modification to be accepted with no
            // log line.
            const QString answer = c.modified == "-" ? c.answer : c.modified;
            const QString key = c.modified == "-" ? c.key : c.modifiedKey;
            test::LogCapture capture;
            EXPECT_EQ(validator.validateModification(c.payload), answer) << c.name;
            if (answer.isEmpty())
                EXPECT_TRUE(validationLines(capture).isEmpty()) << c.name;
            else
                expectFailureLine(capture, 1302, key, c.name);
        }
    }
}

TEST(EntityValidator, AKeyWithoutARuleFailsBeforeAnyRuleRuns)
{
    // Counts calls to the only check, so a nonzero value would show that a rule ran before the key
    // check stopped validation.
    int runs = 0;
    const ListValidator validator({FieldRule{"name", true, [&runs](const QVariant &, QString &error) {
                                                 ++runs;
                                                 error = "BAD";
                                                 return false;
                                             }}});
    struct Case
    {
        const char *name;
        QVariantMap payload;
        QString loggedKeys;
    };
    // The keys are matched case sensitively, so Name is not allowed even though name has a rule;
    // the expected log field is the set of such keys printed as QSet text.
    const Case cases[] = {
        {"an extra key", {{"name", "x"}, {"extra", 1}}, "QSet(\"extra\")"},
        {"a key differing in letter case", {{"Name", "x"}}, "QSet(\"Name\")"},
        {"an extra key without the required one", {{"extra", 1}}, "QSet(\"extra\")"},
    };
    for (const Case &c : cases) {
        // Both entry points run the key check first: the third row answers INTERNAL rather than
        // MISSING, though name is also absent.
        for (const bool modification : {false, true}) {
            test::LogCapture capture;
            runs = 0;
            const QString answer =
                modification ? validator.validateModification(c.payload) : validator.validateNew(c.payload);
            EXPECT_EQ(answer, "INTERNAL") << c.name;
            EXPECT_EQ(runs, 0) << c.name;
            const QVector<test::LogEntry> lines = validationLines(capture);
            ASSERT_EQ(lines.size(), 1) << c.name;
            EXPECT_EQ(lines.front().id, 1303u);
            EXPECT_EQ(lines.front().level, Log::LevelDebug);
            EXPECT_EQ(lines.front().category, "common.db");
            EXPECT_EQ(lines.front().message, "Not allowed keys in request");
            EXPECT_EQ(lines.front().fields, (Log::LogFields{{"type", "zone"}, {"notAllowedKeys", c.loggedKeys}}))
                << c.name;
        }
    }

    test::LogCapture capture;
    // With two extra keys the printed set order is not fixed, so either form is accepted.
    EXPECT_FALSE(validator.checkNotAllowedKeys({{"b", 1}, {"name", "x"}, {"a", 2}}));
    const QString logged = validationLines(capture).value(0).field("notAllowedKeys");
    EXPECT_TRUE(logged == "QSet(\"a\", \"b\")" || logged == "QSet(\"b\", \"a\")") << logged.toStdString();
    // Only key names are checked here: the empty map passes, and so does name holding 5, which its
    // rule would refuse.
    EXPECT_TRUE(validator.checkNotAllowedKeys({}));
    EXPECT_TRUE(validator.checkNotAllowedKeys({{"name", 5}}));
}

TEST(EntityValidator, WithoutRulesAcceptsOnlyAnEmptyPayload)
{
    // With no rules every key is not allowed, so only the empty map passes either call.
    const ListValidator validator({});
    EXPECT_EQ(validator.validateNew({}), "");
    EXPECT_EQ(validator.validateModification({}), "");
    EXPECT_EQ(validator.validateNew({{"a", 1}}), "INTERNAL");
    EXPECT_EQ(validator.validateModification({{"a", 1}}), "INTERNAL");
}

TEST(EntityValidator, CheckRuleAnswers)
{
    // Returns true but sets an error; the row below shows the error text alone makes the rule
    // fail.
    const auto wordAndTrue = [](const QVariant &, QString &error) {
        error = "Please grant at least one role to this user.";
        return true;
    };
    const auto wordAndFalse = [](const QVariant &, QString &error) {
        error = "NOPE";
        return false;
    };
    const auto silentFalse = [](const QVariant &, QString &) { return false; };
    const auto silentTrue = [](const QVariant &, QString &) { return true; };
    struct Case
    {
        const char *name;
        FieldRule rule;
        QString answer;
    };
    const QVariantMap payload{{"k", "v"}};
    // An absent required key answers MISSING without running its check, and an absent optional one
    // is skipped, so even a failing or empty check gives no answer. A present key with an empty
    // check, or an andRule holding an empty part, answers INTERNAL.
    const Case cases[] = {
        {"passes", {"k", true, silentTrue}, ""},
        {"fails with a word", {"k", false, wordAndFalse}, "NOPE"},
        {"fails without a word", {"k", false, silentFalse}, "EMPTY"},
        {"true with a text fails with it", {"k", false, wordAndTrue}, "Please grant at least one role to this user."},
        {"absent and required", {"other", true, silentTrue}, "MISSING"},
        {"absent and optional, never run", {"other", false, wordAndFalse}, ""},
        {"no check", {"k", false, {}}, "INTERNAL"},
        {"a combined check with an empty part", {"k", false, vrk::rest::andRule(silentTrue, {})}, "INTERNAL"},
        {"absent without a check", {"other", false, {}}, ""},
    };
    // checkRule is given the rule directly, so the validator's own list is left empty.
    const ListValidator validator({});
    for (const Case &c : cases)
        EXPECT_EQ(validator.checkRule(payload, c.rule), c.answer) << c.name;
}

TEST(EntityValidator, ARuleWithoutACheckFailsTheValidation)
{
    // The missing check is reported like any rule failure, logged with id 1301 and key name, while
    // the empty payload passes because the optional key is absent.
    const ListValidator validator({FieldRule{"name", false, {}}});
    test::LogCapture capture;
    EXPECT_EQ(validator.validateNew({{"name", "x"}}), "INTERNAL");
    expectFailureLine(capture, 1301, "name", "no check");
    EXPECT_EQ(validator.validateNew({}), "");
}

namespace {

class CountingBase : public EntityValidator
{
public:
    explicit CountingBase(QStringList *order) : EntityValidator("zone")
    {
        // Added in the base constructor, before any derived constructor appends its own, so this
        // rule comes first in the list.
        m_rules << FieldRule{"base", false, recorder(order, "base")};
    }

    // The returned check records its key on each call and sets the error "key failed" only when
    // the value is the text bad; it always returns true, so a failure comes from the error text
    // alone.
    static EntityValidator::Check recorder(QStringList *order, const QString &key)
    {
        return [order, key](const QVariant &value, QString &error) {
            order->append(key);
            if (value.toString() == "bad")
                error = key + " failed";
            return true;
        };
    }
};

class CountingDerived : public CountingBase
{
public:
    explicit CountingDerived(QStringList *order) : CountingBase(order)
    {
        m_rules << FieldRule{"derived", false, recorder(order, "derived")}
                << FieldRule{"last", false, recorder(order, "last")};
    }
};

// Lets any key through, as a feature's validator may for keys it handles itself.
class LenientValidator : public ListValidator
{
public:
    using ListValidator::ListValidator;
    // Answering true sends payloads with extra keys on to the rules instead of failing with
    // INTERNAL.
    bool checkNotAllowedKeys(const QVariantMap &) const override { return true; }
};

} // namespace

TEST(EntityValidator, RunsBaseRulesFirstAndStopsAtTheFirstFailure)
{
    QStringList order;
    const CountingDerived validator(&order);
    ASSERT_EQ(validator.rules().size(), 3);
    EXPECT_EQ(validator.rules().at(0).key, "base");

    // Payload keys are given in reverse, yet the recorded order follows the rule list.
    EXPECT_EQ(validator.validateNew({{"last", "ok"}, {"derived", "ok"}, {"base", "ok"}}), "");
    EXPECT_EQ(order, (QStringList{"base", "derived", "last"}));

    order.clear();
    // derived fails, so last never runs and its bad value is neither checked nor reported.
    EXPECT_EQ(validator.validateModification({{"last", "bad"}, {"derived", "bad"}, {"base", "ok"}}),
              "derived failed");
    EXPECT_EQ(order, (QStringList{"base", "derived"}));
}

TEST(EntityValidator, AsksTheSubclassWhichKeysAreAllowed)
{
    const LenientValidator validator({FieldRule{"name", true, rules::isNonEmptyString}});
    // With the key check replaced, the answer comes from the name rule alone: accepted for x,
    // EMPTY for an empty name.
    EXPECT_EQ(validator.validateNew({{"name", "x"}, {"extra", 1}}), "");
    EXPECT_EQ(validator.validateNew({{"name", ""}, {"extra", 1}}), "EMPTY");
}
