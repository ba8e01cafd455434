// The block loop and the choice of the next block: sorted expressions, missing
// values offered as '', dotted references, evaluation errors that never
// match, and the one shared evaluator with its collection count.

#include "common/base/exception.h"
#include "common/workflow/baseworkflow.h"
#include "common/workflow/baseworkflowblock.h"
#include "common/workflow/expressionevaluator.h"
#include "common/workflow/workflowdefinition.h"
#include "support/log_capture.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace vrk::workflow;

// Records its "label" in the run's "trail" and succeeds as "succeed" says.
class StepBlock : public BaseWorkflowBlock
{
public:
    using BaseWorkflowBlock::BaseWorkflowBlock;
    // Reads the run's "trail" from the shared context values, appends this block's own "label"
    // option and writes the list back, because the list held in the QVariant is a copy. It then
    // returns the "succeed" option, which counts as true when absent.
    bool execute() override
    {
        QStringList trail = m_context->values.value(QStringLiteral("trail")).toStringList();
        trail << values.value(QStringLiteral("label")).toString();
        m_context->values.insert(QStringLiteral("trail"), trail);
        if (values.value(QStringLiteral("interrupt")).toBool())
            QThread::currentThread()->requestInterruption();
        return values.value(QStringLiteral("succeed"), true).toBool();
    }
};

// Step builds a StepBlock. The two throwing creators raise a vrk::Exception and a
// std::runtime_error while the block is being created, so the tests can see how the loop handles
// each kind.
BlockCreators testCreators()
{
    BlockCreators creators;
    creators.insert(QStringLiteral("Step"), [](WorkflowContext *c) { return new StepBlock(c); });
    creators.insert(QStringLiteral("Throwing"), [](WorkflowContext *) -> BaseWorkflowBlock * {
        throw vrk::Exception(QStringLiteral("creator broke"));
    });
    creators.insert(QStringLiteral("ThrowingOther"), [](WorkflowContext *) -> BaseWorkflowBlock * {
        throw std::runtime_error("out of order");
    });
    return creators;
}

// Hands out definitions as given, unchecked, so that the loop meets what a
// checking loader would have refused.
class FixedLoader : public WorkflowDefinitionLoader
{
public:
    // The base gets an empty path list. load hands out the held definition only for the path
    // "fixed" and returns null for any other, which UnknownPathRunsNothingAndFails relies on. The
    // pointer stays valid while this loader lives.
    explicit FixedLoader(std::unique_ptr<WorkflowDefinition> definition)
        : WorkflowDefinitionLoader({}, nullptr), m_definition(std::move(definition))
    {
    }
    const WorkflowDefinition *load(const QString &path, WorkflowContext *) const override
    {
        return path == QLatin1String("fixed") ? m_definition.get() : nullptr;
    }

private:
    std::unique_ptr<WorkflowDefinition> m_definition;
};

// The name "fixed" is both the path FixedLoader answers and the value logs show in their "name"
// field.
std::unique_ptr<WorkflowDefinition> parsed(const char *json)
{
    return WorkflowDefinitionLoader::parse(QStringLiteral("fixed"), QByteArray(json), nullptr);
}

// A root context wired to the test creators, a fresh evaluator and a FixedLoader. Run contexts are
// copied from root.
struct LoopRun
{
    explicit LoopRun(std::unique_ptr<WorkflowDefinition> definition)
    {
        // The pointer refers to this LoopRun's own creators member, so contexts made from root
        // rely on the LoopRun staying alive. creators is declared first and so is built before
        // root.
        root.creators = &creators;
        root.evaluator = std::make_shared<ExpressionEvaluator>();
        root.loader = std::make_shared<FixedLoader>(std::move(definition));
    }

    BlockCreators creators = testCreators();
    WorkflowContext root;
};

// An empty list means no block ran.
QStringList trailOf(const WorkflowContext &context)
{
    return context.values.value(QStringLiteral("trail")).toStringList();
}

// Counts the captured log lines that carry the given id.
int countOf(const test::LogCapture &capture, quint64 id)
{
    int n = 0;
    for (const test::LogEntry &e : capture.entries())
        n += e.id == id ? 1 : 0;
    return n;
}

// The start block names "second" as its default target, and second's empty transition ends the
// run. Id 92 is expected once per block run, twice here, and the 95 line for start records
// "second" as nextId.
TEST(BlockLoopTest, FollowsDefaultTargetsAndLogsEachBlock)
{
    test::LogCapture capture;
    LoopRun loop(parsed(R"({"blocks": {
        "start": {"type": "Step", "options": {"label": "first"}, "transition": {"default": "second"}},
        "second": {"type": "Step", "options": {"label": "second"}, "transition": {}}}})"));
    WorkflowContext run(loop.root);
    BaseWorkflow workflow(QStringLiteral("fixed"), &run);
    workflow.run();

    EXPECT_EQ(trailOf(run), (QStringList{"first", "second"}));
    EXPECT_EQ(run.values.value("workflow.result"), QVariant(true));
    EXPECT_TRUE(run.values.contains("_wf_finished_wait_condition"));

    const auto executing = capture.find(360);
    ASSERT_TRUE(executing.has_value());
    EXPECT_EQ(executing->field("name"), "fixed");
    EXPECT_EQ(executing->category, "common.workflow");
    EXPECT_TRUE(capture.contains(91));
    EXPECT_EQ(countOf(capture, 92), 2);
    const auto finished = capture.find(95);
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(finished->field("id"), "start");
    EXPECT_EQ(finished->field("nextId"), "second");
    EXPECT_EQ(finished->field("success"), "true");
}

// What ends a run or diverts it: failures, missing creators and blocks.
struct LoopCase
{
    const char *label;
    const char *json;
    QStringList trail;
    bool result;
    quint64 errorLog;   // 0: none expected
};

class BlockLoopCaseTest : public ::testing::TestWithParam<LoopCase>
{
};

// Runs the definition to its end: the blocks it ran and its result.
void expectEnd(std::unique_ptr<WorkflowDefinition> definition, const LoopCase &c)
{
    LoopRun loop(std::move(definition));
    WorkflowContext run(loop.root);
    BaseWorkflow workflow(QStringLiteral("fixed"), &run);
    workflow.run();
    EXPECT_EQ(trailOf(run), c.trail);
    EXPECT_EQ(run.values.value("workflow.result"), QVariant(c.result));
}

TEST_P(BlockLoopCaseTest, EndsAsExpected)
{
    const LoopCase &c = GetParam();
    test::LogCapture capture;
    expectEnd(parsed(c.json), c);

    // A failed block never has its expressions evaluated.
    if (!c.result || c.errorLog) {
        EXPECT_FALSE(capture.contains(96)) << capture.joined().toStdString();
    }
    // The expected error line must be at error level and name the definition.
    if (c.errorLog) {
        const auto line = capture.find(c.errorLog);
        ASSERT_TRUE(line.has_value()) << capture.joined().toStdString();
        EXPECT_EQ(line->level, Log::LevelError);
        EXPECT_EQ(line->field("name"), "fixed");
    }
}

// A failed block with no error target ends the run at once with result false. With an error
// target, the run goes there instead of to default or expressions, and the result then follows c,
// which succeeds. A type with no creator logs 7181 and then behaves like a failure.
INSTANTIATE_TEST_SUITE_P(
    Ends, BlockLoopCaseTest,
    ::testing::Values(
        LoopCase{"failureWithoutErrorTarget",
                 R"({"blocks": {"start": {"type": "Step", "options": {"label": "a", "succeed": false},
                                          "transition": {"default": "b"}},
                                "b": {"type": "Step", "options": {"label": "b"}}}})",
                 {"a"}, false, 0},
        LoopCase{"failureTakesErrorTargetNotExpressions",
                 R"({"blocks": {"start": {"type": "Step", "options": {"label": "a", "succeed": false},
                                          "transition": {"default": "b", "error": "c", "true": "b"}},
                                "b": {"type": "Step", "options": {"label": "b"}},
                                "c": {"type": "Step", "options": {"label": "c"}}}})",
                 {"a", "c"}, true, 0},
        LoopCase{"typeWithoutCreatorTakesErrorTarget",
                 R"({"blocks": {"start": {"type": "Ghost", "transition": {"default": "b", "error": "c"}},
                                "b": {"type": "Step", "options": {"label": "b"}},
                                "c": {"type": "Step", "options": {"label": "c"}}}})",
                 {"c"}, true, 7181},
        LoopCase{"typeWithoutCreatorAndNoErrorTarget",
                 R"({"blocks": {"start": {"type": "Ghost", "transition": {"default": "b"}},
                                "b": {"type": "Step", "options": {"label": "b"}}}})",
                 {}, false, 7181}),
    [](const auto &info) { return std::string(info.param.label); });

// Block a requests interruption of its own thread. The loop leaves after a with a's success as the
// result, and b never runs. The 10 s wait bounds the test if the loop does not stop.
TEST(BlockLoopTest, StopRequestLeavesAfterTheRunningBlock)
{
    LoopRun loop(parsed(R"({"blocks": {
        "start": {"type": "Step", "options": {"label": "a", "interrupt": true}, "transition": {"default": "b"}},
        "b": {"type": "Step", "options": {"label": "b"}}}})"));
    WorkflowContext run(loop.root);
    BaseWorkflow workflow(QStringLiteral("fixed"), &run);
    // Running on a thread of its own keeps the interruption request on that thread, away from the
    // thread running the other tests.
    std::unique_ptr<QThread> thread(QThread::create([&workflow] { workflow.run(); }));
    thread->start();
    ASSERT_TRUE(thread->wait(10000));
    EXPECT_EQ(trailOf(run), QStringList{"a"});
    EXPECT_EQ(run.values.value("workflow.result"), QVariant(true));
}

// The loader refuses these, so they are built by hand.
std::unique_ptr<WorkflowDefinition> unchecked(const char *json)
{
    auto definition = std::make_unique<WorkflowDefinition>();
    definition->name = QStringLiteral("fixed");
    const QJsonObject blocks = QJsonDocument::fromJson(json).object();
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
        const QJsonObject b = it.value().toObject();
        BlockDefinition block;
        block.typeName = b.value("type").toString();
        block.defaultTarget = b.value("default").toString();
        block.options = b.value("options").toObject().toVariantMap();
        definition->blocks.insert(it.key(), block);
    }
    return definition;
}

class UncheckedLoopTest : public ::testing::TestWithParam<LoopCase>
{
};

// Both rows must log 7182. With no "start", nothing runs and the result is false. With a default
// "gone", a runs, the missing target is not run, and the result is false.
TEST_P(UncheckedLoopTest, NeverRunsAMissingBlock)
{
    const LoopCase &c = GetParam();
    test::LogCapture capture;
    expectEnd(unchecked(c.json), c);
    EXPECT_TRUE(capture.contains(c.errorLog)) << capture.joined().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Missing, UncheckedLoopTest,
    ::testing::Values(LoopCase{"noStart", R"({"a": {"type": "Step"}})", {}, false, 7182},
                      LoopCase{"danglingTarget",
                               R"({"start": {"type": "Step", "options": {"label": "a"}, "default": "gone"}})",
                               {"a"}, false, 7182}),
    [](const auto &info) { return std::string(info.param.label); });

// "not-loaded" is not the path FixedLoader serves, so the workflow has no definition. It matches
// no request, and running it sets the result to false without running any block.
TEST(BlockLoopTest, UnknownPathRunsNothingAndFails)
{
    LoopRun loop(parsed(R"({"blocks": {"start": {"type": "Step"}}})"));
    WorkflowContext run(loop.root);
    BaseWorkflow workflow(QStringLiteral("not-loaded"), &run);
    EXPECT_EQ(workflow.definition(), nullptr);
    EXPECT_FALSE(workflow.matches(0, "/"));
    workflow.run();
    EXPECT_EQ(run.values.value("workflow.result"), QVariant(false));
}

// Waits on the finished condition; ready() is true once it is inside wait.
class FinishedWaiter
{
public:
    // The thread sets m_waiting while it holds m_mutex and releases the mutex only inside the
    // wait. So once waitUntilWaiting sees the flag under the mutex, the thread is already waiting.
    // m_woken is true only if it was woken within 10 s.
    FinishedWaiter()
        : m_thread([this] {
              QMutexLocker lock(&m_mutex);
              m_waiting = true;
              m_woken = workflowFinishedCondition().wait(&m_mutex, 10000);
          })
    {
    }
    ~FinishedWaiter()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    // This polls up to 1000 times at 5 ms, about 5 s, before giving up.
    bool waitUntilWaiting()
    {
        for (int i = 0; i < 1000; ++i) {
            {
                QMutexLocker lock(&m_mutex);
                if (m_waiting)
                    return true;   // it released the mutex inside wait
            }
            QThread::msleep(5);
        }
        return false;
    }
    // Joining first ensures m_woken is read only after the thread has written it.
    bool woken()
    {
        m_thread.join();
        return m_woken;
    }

private:
    QMutex m_mutex;
    bool m_waiting = false;
    bool m_woken = false;
    // m_thread is declared last, so the mutex and flags it uses exist before it starts.
    std::thread m_thread;
};

// The waiter is registered before the run starts, so the wake at the run's end cannot be missed.
TEST(BlockLoopTest, WakesFinishedWaitersWhenTheRunEnds)
{
    LoopRun loop(parsed(R"({"blocks": {"start": {"type": "Step"}}})"));
    WorkflowContext run(loop.root);
    BaseWorkflow workflow(QStringLiteral("fixed"), &run);
    FinishedWaiter waiter;
    ASSERT_TRUE(waiter.waitUntilWaiting());
    workflow.run();
    EXPECT_TRUE(waiter.woken());
}

TEST(BlockLoopTest, EscapingExceptionWakesLogsAndIsThrownOn)
{
    test::LogCapture capture;
    LoopRun loop(parsed(R"({"blocks": {"start": {"type": "Throwing"}}})"));
    WorkflowContext run(loop.root);
    BaseWorkflow workflow(QStringLiteral("fixed"), &run);
    FinishedWaiter waiter;
    ASSERT_TRUE(waiter.waitUntilWaiting());
    EXPECT_THROW(workflow.run(), vrk::Exception);
    EXPECT_TRUE(waiter.woken());
    EXPECT_FALSE(run.values.contains("workflow.result"));
    const auto line = capture.find(89);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->field("error"), "creator broke");
}

// A std::runtime_error leaves run() unchanged too, and waiters are still woken.
TEST(BlockLoopTest, OtherExceptionsAlsoWakeAndAreThrownOn)
{
    LoopRun loop(parsed(R"({"blocks": {"start": {"type": "ThrowingOther"}}})"));
    WorkflowContext run(loop.root);
    BaseWorkflow workflow(QStringLiteral("fixed"), &run);
    FinishedWaiter waiter;
    ASSERT_TRUE(waiter.waitUntilWaiting());
    EXPECT_THROW(workflow.run(), std::runtime_error);
    EXPECT_TRUE(waiter.woken());
}

// An unknown type, or a null creator map, gives null. A type registered with an empty BlockCreator
// throws a vrk::Exception instead.
TEST(CreateBlockTest, EmptyCreatorIsAnErrorAndUnknownTypeIsNull)
{
    BlockCreators creators;
    creators.insert(QStringLiteral("Empty"), BlockCreator());
    WorkflowContext context;
    EXPECT_EQ(createBlock(&creators, QStringLiteral("Unknown"), &context), nullptr);
    EXPECT_EQ(createBlock(nullptr, QStringLiteral("Unknown"), &context), nullptr);
    EXPECT_THROW(createBlock(&creators, QStringLiteral("Empty"), &context), vrk::Exception);
}

// The expressions map each text to a target, and "custom" is the default target in this test.
// warned means a warning with id 7180 is expected.
struct TransitionCase
{
    const char *label;
    QMap<QString, QString> expressions;
    QVariantMap values;
    QString expected;
    bool warned;   // an evaluation was an error
};

class TransitionChoiceTest : public ::testing::TestWithParam<TransitionCase>
{
};

// chooseTransition is called directly on a context that holds only an evaluator and values, with
// no definition loaded.
TEST_P(TransitionChoiceTest, ChoosesTarget)
{
    const TransitionCase &c = GetParam();
    test::LogCapture capture;
    WorkflowContext context;
    context.evaluator = std::make_shared<ExpressionEvaluator>();
    context.values = c.values;
    BaseWorkflow workflow(QStringLiteral("none"), &context);
    BlockDefinition block;
    block.defaultTarget = QStringLiteral("custom");
    block.expressionTransitions = c.expressions;

    EXPECT_EQ(workflow.chooseTransition(block), c.expected) << capture.joined().toStdString();
    const auto warning = capture.find(7180);
    EXPECT_EQ(warning.has_value(), c.warned) << capture.joined().toStdString();
    if (warning) {
        EXPECT_EQ(warning->level, Log::LevelWarning);
    }
    // Any expression logged as matched must be the one whose target is returned, so a match that
    // was passed over fails here.
    for (const test::LogEntry &e : capture.entries()) {
        // A logged match is always the target taken.
        if (e.id == 96 && e.field("matched") == "true") {
            EXPECT_EQ(e.field("transitionId"), c.expected);
        }
    }
}

// A missing or null errorMessage is offered as '' and picks "general". "DB" picks "db", and any
// other text falls through to the default.
const QMap<QString, QString> kDispatcher{{"%errorMessage% == ''", "general"}, {"%errorMessage% == 'DB'", "db"}};

// The texts "%n% == 1" and "%n% > 0" agree up to "%n% ", then '=' precedes '>', so "one" wins.
// "%errorMessage% ==" is a prefix of the other expression, so it is tried first, errors, and "x"
// is taken. A missing errorMessage gives ''.a, which is undefined, and then .b throws.
INSTANTIATE_TEST_SUITE_P(
    Choices, TransitionChoiceTest,
    ::testing::Values(
        TransitionCase{"missingValueIsEmptyText", kDispatcher, {}, "general", false},
        TransitionCase{"nullValueIsEmptyText", kDispatcher, {{"errorMessage", QVariant()}}, "general", false},
        TransitionCase{"word", kDispatcher, {{"errorMessage", "DB"}}, "db", false},
        TransitionCase{"noneHoldsTakesDefault", kDispatcher, {{"errorMessage", "boom"}}, "custom", false},
        // '=' sorts before '>': the first text in sorted order wins.
        TransitionCase{"bothHoldFirstSortedWins", {{"%n% > 0", "positive"}, {"%n% == 1", "one"}}, {{"n", 1}}, "one",
                       false},
        TransitionCase{"dottedReference", {{"%rest.params.1% == 'user'", "user"}}, {{"rest.params.1", "user"}},
                       "user", false},
        TransitionCase{"repeatedReference", {{"%a% == %a% && %a% == 'x'", "same"}}, {{"a", "x"}}, "same", false},
        TransitionCase{"number", {{"%count% > 2", "many"}}, {{"count", 3}}, "many", false},
        TransitionCase{"syntaxErrorIsNoMatchAndNextIsTried", {{"%errorMessage% ==", "broken"}, {"%errorMessage% == 'x'", "x"}},
                       {{"errorMessage", "x"}}, "x", true},
        TransitionCase{"thrownErrorIsNoMatch", {{"%errorMessage%.a.b == 1", "broken"}}, {}, "custom", true},
        TransitionCase{"unknownNameIsNoMatch", {{"nobody == 1", "broken"}}, {}, "custom", true}),
    [](const auto &info) { return std::string(info.param.label); });

// The dots of a %reference% become underscores ("rest.params.1" becomes rest_params_1). The log
// keeps both the original and the rewritten text, with the variable names.
TEST(TransitionChoiceTest, LogsRewrittenExpressionAndVariables)
{
    test::LogCapture capture;
    WorkflowContext context;
    context.evaluator = std::make_shared<ExpressionEvaluator>();
    context.values.insert("rest.params.1", "user");
    BaseWorkflow workflow(QStringLiteral("none"), &context);
    BlockDefinition block;
    block.expressionTransitions.insert("%rest.params.1% == 'user'", "user");
    ASSERT_EQ(workflow.chooseTransition(block), "user");

    const auto line = capture.find(96);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->field("originalExpression"), "%rest.params.1% == 'user'");
    EXPECT_EQ(line->field("expression"), "rest_params_1 == 'user'");
    EXPECT_TRUE(line->field("variables").contains("rest_params_1")) << line->field("variables").toStdString();
    EXPECT_EQ(line->field("matched"), "true");
    EXPECT_EQ(line->field("transitionId"), "user");
}

// One evaluation: the expression, its variables, the expected truth value, and whether evaluation
// should succeed.
struct EvaluationCase
{
    const char *label;
    const char *expression;
    QVariantMap variables;
    bool result;
    bool ok;
};

class EvaluatorTest : public ::testing::TestWithParam<EvaluationCase>
{
};

TEST_P(EvaluatorTest, TruthValueAndNoGlobalsLeft)
{
    const EvaluationCase &c = GetParam();
    ExpressionEvaluator evaluator;
    // Twice: the first call compiles, the second reuses.
    for (int round = 0; round < 2; ++round) {
        // Starting ok at the opposite of the expected value shows that each call writes ok.
        bool ok = !c.ok;
        EXPECT_EQ(evaluator.evaluateExpression(c.expression, c.variables, &ok), c.result) << round;
        EXPECT_EQ(ok, c.ok) << round;
    }
    // After the rounds, a later evaluation with no variables must see each earlier name as
    // undefined on the global object, so variables never stay behind.
    for (auto it = c.variables.cbegin(); it != c.variables.cend(); ++it) {
        bool ok = false;
        EXPECT_TRUE(evaluator.evaluateExpression(QStringLiteral("typeof this['%1'] == 'undefined'").arg(it.key()), {}, &ok))
            << it.key().toStdString();
        EXPECT_TRUE(ok);
    }
    bool ok = false;
    // The break-out rows try to assign the global hacked. It must still be undefined, which shows
    // none of their statements ran.
    EXPECT_TRUE(evaluator.evaluateExpression("typeof hacked == 'undefined'", {}, &ok)) << "a statement ran";
}

// JavaScript truth rules apply: 0 is false, "0" and [] are true, and empty text is false with ok
// true. "1abc" is not an identifier, so that row fails even though its text is well formed.
INSTANTIATE_TEST_SUITE_P(
    Expressions, EvaluatorTest,
    ::testing::Values(
        EvaluationCase{"equalText", "a == 'DB'", {{"a", "DB"}}, true, true},
        EvaluationCase{"unequalText", "a == 'DB'", {{"a", ""}}, false, true},
        EvaluationCase{"zeroIsFalse", "a", {{"a", 0}}, false, true},
        EvaluationCase{"textZeroIsTrue", "a", {{"a", "0"}}, true, true},
        EvaluationCase{"mapValue", "m.code == 404 && m.word == 'x'", {{"m", QVariantMap{{"code", 404}, {"word", "x"}}}},
                       true, true},
        EvaluationCase{"listValue", "l.length == 2", {{"l", QVariantList{1, 2}}}, true, true},
        EvaluationCase{"comment", "a // trailing", {{"a", true}}, true, true},
        EvaluationCase{"objectIsTrue", "[]", {}, true, true},
        EvaluationCase{"emptyTextIsFalse", "", {}, false, true},
        // Statements are no single expression; they are evaluated as a program.
        EvaluationCase{"statements", "var q = a; q == 'x'", {{"a", "x"}}, true, true},
        EvaluationCase{"syntaxError", "a ==", {{"a", "x"}}, false, false},
        EvaluationCase{"referenceError", "nobody == 1", {}, false, false},
        EvaluationCase{"typeError", "a.b.c", {{"a", ""}}, false, false},
        EvaluationCase{"breakOutOfParentheses", "1); hacked = 1; (1", {}, false, false},
        EvaluationCase{"breakOutOfFunction", "1); }); hacked = 1; (function(){ return (1", {}, false, false},
        EvaluationCase{"invalidIdentifier", "1abc == ''", {{"1abc", ""}}, false, false}),
    [](const auto &info) { return std::string(info.param.label); });

// The same text gives different results with no variables, with a, and with only b, so results are
// not reused by text alone.
TEST(EvaluatorTest, SameTextWithOtherVariablesIsEvaluatedAnew)
{
    ExpressionEvaluator evaluator;
    EXPECT_TRUE(evaluator.evaluateExpression("typeof a == 'undefined'", {}));
    EXPECT_FALSE(evaluator.evaluateExpression("typeof a == 'undefined'", {{"a", 1}}));
    EXPECT_TRUE(evaluator.evaluateExpression("typeof a == 'undefined'", {{"b", 1}}));
}

// The count lives in the one evaluator both contexts share. 300 evaluations plus 199 (100 broken
// and 99 valid) make 499. The 500th resets the count to 0, and the next brings it to 1.
TEST(EvaluatorTest, CollectsAfterEveryFiveHundredEvaluationsOverAllRuns)
{
    auto evaluator = std::make_shared<ExpressionEvaluator>();
    WorkflowContext root;
    root.evaluator = evaluator;
    WorkflowContext first(root);
    WorkflowContext second(root);
    BaseWorkflow firstRun(QStringLiteral("none"), &first);
    BaseWorkflow secondRun(QStringLiteral("none"), &second);
    BlockDefinition block;
    block.expressionTransitions.insert("%errorMessage% == 'DB'", "db");
    BlockDefinition broken;
    broken.expressionTransitions.insert("%errorMessage% ==", "never");

    for (int i = 0; i < 300; ++i)
        firstRun.chooseTransition(block);
    EXPECT_EQ(evaluator->evaluationCount(), 300);
    for (int i = 0; i < 199; ++i)
        secondRun.chooseTransition(i % 2 ? block : broken);   // errors count too
    EXPECT_EQ(evaluator->evaluationCount(), 499);
    secondRun.chooseTransition(broken);
    EXPECT_EQ(evaluator->evaluationCount(), 0);
    firstRun.chooseTransition(block);
    EXPECT_EQ(evaluator->evaluationCount(), 1);
}

// Runs evaluate on their own threads while the thread that made the
// evaluator goes on handling its events; values the runs drop must not be
// released behind the evaluator's back.
TEST(EvaluatorTest, ParallelRunsSeeOnlyTheirOwnValues)
{
    // Held in a unique_ptr so it can be destroyed on this thread at the end, while its events are
    // still being processed.
    auto evaluator = std::make_unique<ExpressionEvaluator>();
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::atomic<int> wrong{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const QString mine = QStringLiteral("v%1-%2").arg(t).arg(i);
                if (!evaluator->evaluateExpression(QStringLiteral("a == '%1'").arg(mine), {{"a", mine}}))
                    ++wrong;
                if (evaluator->evaluateExpression("a == 'DB'", {{"a", mine}}))
                    ++wrong;
                if (!evaluator->evaluateExpression("m.id == i", {{"m", QVariantMap{{"id", i}}}, {"i", i}}))
                    ++wrong;
            }
            ++finished;
        });
    }
    // This thread keeps handling events while the workers evaluate, for up to 20000 × 200 µs
    // (about 4 s), and stops early once all four finish.
    for (int spin = 0; spin < 20000 && finished.load() < kThreads; ++spin) {
        QCoreApplication::processEvents();
        QThread::usleep(200);
    }
    for (std::thread &t : threads)
        t.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(wrong.load(), 0);
    // 4 × 300 × 3 = 3600 evaluations. With collection every 500, as the previous test shows, 3600
    // % 500 = 100 remain counted.
    EXPECT_EQ(evaluator->evaluationCount(), (kThreads * kRounds * 3) % ExpressionEvaluator::kCollectEvery);
    // The evaluator is destroyed, and events are processed once more after it is gone.
    evaluator.reset();
    QCoreApplication::processEvents();
}

} // namespace
