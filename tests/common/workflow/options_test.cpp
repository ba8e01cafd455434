// Option resolution, the type mask and the error values of the block base.
#include "common/base/exception.h"
#include "common/workflow/baseworkflowblock.h"
#include "common/workflow/workflowcontext.h"
#include "support/log_capture.h"

#include <QStringList>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace vrk::workflow {
namespace {

// A block whose work the test chooses.
class ScriptedBlock : public BaseWorkflowBlock
{
public:
    // Tests the block base through ScriptedBlock, a block whose execute counts its calls and runs
    // a function the test supplies. Option resolution is driven by a table in which each case
    // declares option x with an OptionSpec, writes the block's and the context's values, and
    // expects either a value or an exact error message. Further tests cover the type mask bits,
    // masking of secret options in the log, and how run handles exceptions. For a RestException,
    // run also fills _errorCode, _errorMsg and _errorMsgString in the context. LogCapture records
    // log entries during a test so their fields can be checked.
    explicit ScriptedBlock(WorkflowContext *context, std::function<bool(ScriptedBlock &)> work = {})
        : BaseWorkflowBlock(context), m_work(std::move(work))
    {
    }
    bool execute() override
    {
        ++executed;
        // With no function supplied the block succeeds. Otherwise the function's result, or any
        // exception it throws, is what run sees.
        return m_work ? m_work(*this) : true;
    }
    // Lets a test tell that run never started the block.
    int executed = 0;

private:
    std::function<bool(ScriptedBlock &)> m_work;
};

// One row of the resolution table, with the spec given positionally. Its second field is 0 for a
// required option and 1 for an optional one, as the absent cases show; the third holds the literal
// and reference flags and the fourth the type mask.
struct OptionCase
{
    const char *label;
    OptionSpec spec;
    QVariantMap options;      // the block's values, as written in a definition
    QVariantMap contextValues;
    QVariant expected;        // compared when error is empty
    // The exact message of the thrown Exception; when empty, the lookup must succeed.
    QString error;
};

// Lets gtest print a failing case by its label instead of its bytes.
void PrintTo(const OptionCase &c, std::ostream *os) { *os << c.label; }

// Allows a value to be written either as a literal or as an & reference.
const int kBoth = OptionLiteral | OptionReference;

class OptionResolution : public ::testing::TestWithParam<OptionCase>
{
};

TEST_P(OptionResolution, ResolvesOrRefuses)
{
    const OptionCase &c = GetParam();
    WorkflowContext context;
    context.values = c.contextValues;
    ScriptedBlock block(&context);
    block.declaredOptions.insert(QStringLiteral("x"), c.spec);
    // values stands for the options written in the definition; x is resolved against these and the
    // context's values.
    block.values = c.options;

    if (c.error.isEmpty()) {
        const QVariant value = block.option(QStringLiteral("x"));
        EXPECT_EQ(value, c.expected);
        // Validity is checked separately, so an absent value cannot pass as a valid empty one.
        EXPECT_EQ(value.isValid(), c.expected.isValid());
    } else {
        try {
            block.option(QStringLiteral("x"));
            ADD_FAILURE() << "no error, expected " << c.error.toStdString();
        } catch (const Exception &e) {
            EXPECT_EQ(e.message(), c.error);
        }
    }
}

// kBody mixes a reference and a literal among a map's values, kRights uses a reference as a map
// key, and kNested puts references one level down in a map and a list.
const QVariantMap kBody{{"err", "&errorMessage"}, {"keep", "literal"}};
const QVariantMap kRights{{"&rest.params.1", QStringList{"read"}}};
const QVariantMap kNested{{"inner", QVariantMap{{"a", "&x"}}}, {"list", QVariantList{"&x"}}};

// Only the top level of a map option is resolved. Values starting with & are looked up, while keys
// and nested maps or lists keep their text, and a map reached through a reference is returned as
// stored. A map entry whose reference finds nothing becomes an invalid QVariant without an error.
// rest.params.1 is looked up as one whole key in the context values.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionResolution,
    ::testing::Values(
        OptionCase{"optional and absent", {"", 1, kBoth, TypeValid}, {}, {}, QVariant(), ""},
        OptionCase{"required and absent", {"", 0, kBoth, TypeValid}, {}, {}, {}, "Required option missing 'x'"},
        OptionCase{"literal", {"", 0, kBoth, TypeText}, {{"x", "abc"}}, {}, QString("abc"), ""},
        OptionCase{"reference", {"", 0, kBoth, TypeText}, {{"x", "&user_name"}}, {{"user_name", "alice"}},
                   QString("alice"), ""},
        OptionCase{"dotted reference", {"", 0, OptionReference, TypeText}, {{"x", "&rest.params.1"}},
                   {{"rest.params.1", "user"}}, QString("user"), ""},
        OptionCase{"required reference to nothing", {"", 0, kBoth, TypeText}, {{"x", "&user_name"}}, {}, {},
                   "Required option 'x' use invalid reference '&user_name'"},
        OptionCase{"optional reference to nothing", {"", 1, kBoth, TypeText}, {{"x", "&user_name"}}, {}, QVariant(),
                   ""},
        OptionCase{"literal only takes the ampersand as text", {"", 0, OptionLiteral, TypeText},
                   {{"x", "&user_name"}}, {{"user_name", "alice"}}, QString("&user_name"), ""},
        OptionCase{"reference only refuses a literal", {"", 0, OptionReference, TypeText}, {{"x", "abc"}}, {}, {},
                   "No value available for option 'x'"},
        OptionCase{"map entries resolved", {"", 0, kBoth, TypeMap}, {{"x", kBody}}, {{"errorMessage", "DB"}},
                   QVariantMap{{"err", "DB"}, {"keep", "literal"}}, ""},
        OptionCase{"map entry to nothing is invalid, no error", {"", 0, kBoth, TypeMap}, {{"x", kBody}}, {},
                   QVariantMap{{"err", QVariant()}, {"keep", "literal"}}, ""},
        OptionCase{"map keys stay as written", {"", 0, kBoth, TypeMap | TypeList}, {{"x", kRights}},
                   {{"rest.params.1", "user"}}, kRights, ""},
        OptionCase{"nested values stay as written", {"", 0, kBoth, TypeMap}, {{"x", kNested}}, {{"x", "1"}}, kNested,
                   ""},
        OptionCase{"referenced map is data, its texts stay", {"", 0, kBoth, TypeMap}, {{"x", "&body"}},
                   {{"body", kBody}, {"errorMessage", "E"}}, kBody, ""},
        OptionCase{"wrong type", {"", 0, kBoth, TypeMap}, {{"x", "abc"}}, {}, {}, "Invalid value type for option 'x'"},
        OptionCase{"empty mask passes nothing", {"", 0, kBoth, 0}, {{"x", "abc"}}, {}, {},
                   "Invalid value type for option 'x'"}),
    [](const ::testing::TestParamInfo<OptionCase> &info) {
        // Replaces every character that is not a letter or digit with an underscore, so "map keys
        // stay as written" becomes map_keys_stay_as_written.
        std::string name = info.param.label;
        for (char &ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

TEST(OptionResolutionErrors, UndeclaredOptionIsRefusedEvenWhenWritten)
{
    WorkflowContext context;
    ScriptedBlock block(&context);
    // Writing a value is not enough: option refuses any name that is not in declaredOptions.
    block.values = {{"nope", "1"}};
    try {
        block.option(QStringLiteral("nope"));
        ADD_FAILURE() << "no error";
    } catch (const Exception &e) {
        EXPECT_EQ(e.message(), "Block do not have option 'nope'");
    }
}

TEST(TypeMask, EachBitTestsItsKindOfValue)
{
    struct Row
    {
        const char *label;
        QVariant value;
        int mask;
        bool passes;
    };
    // Each row tests one value against one mask. Text counts as a number only when it parses as
    // one, empty text fails TypeText, a map fails TypeString, and a mask of several bits passes
    // when any one bit fits.
    const Row rows[] = {
        {"text 12 is a number", QString("12"), TypeNumber, true},
        {"text abc is no number", QString("abc"), TypeNumber, false},
        {"text abc is text", QString("abc"), TypeText, true},
        {"text abc is valid", QString("abc"), TypeValid, true},
        {"text abc is a string", QString("abc"), TypeString, true},
        {"empty text is no text", QString(""), TypeText, false},
        {"int", 5, TypeNumber, true},
        {"double", 2.5, TypeNumber, true},
        {"unsigned 64", QVariant::fromValue(quint64(7)), TypeNumber, true},
        {"list", QVariantList{1}, TypeList, true},
        {"string list", QStringList{"a"}, TypeList, true},
        {"text is no list", QString("a"), TypeList, false},
        {"map", QVariantMap{{"a", 1}}, TypeMap, true},
        {"text is no map", QString("a"), TypeMap, false},
        {"bool", true, TypeBool, true},
        {"text true is no bool", QString("true"), TypeBool, false},
        {"invalid is not valid", QVariant(), TypeValid, false},
        {"invalid is no string", QVariant(), TypeString, false},
        {"map is no string", QVariantMap{{"a", 1}}, TypeString, false},
        {"any set bit may pass", true, TypeMap | TypeBool, true},
        {"no bit", QString("abc"), 0, false},
    };
    for (const Row &row : rows)
        EXPECT_EQ(BaseWorkflowBlock::passesTypeMask(row.value, row.mask), row.passes) << row.label;
}

TEST(OptionLogging, SecretsNeverReachTheLog)
{
    test::LogCapture capture;
    WorkflowContext context;
    context.values = {{"key", "s3cr3t-key"}};
    ScriptedBlock block(&context);
    // session_id is marked secret and resolved through a reference, while body is a plain map with
    // a password entry.
    block.declaredOptions.insert("session_id", {"", 0, kBoth | OptionSecret, TypeText});
    block.declaredOptions.insert("body", {"", 0, kBoth, TypeMap});
    block.values = {{"session_id", "&key"}, {"body", QVariantMap{{"password", "hunter2"}, {"user", "bob"}}}};

    EXPECT_EQ(block.option("session_id"), QString("s3cr3t-key"));
    // Masking is for the log only: the block gets the value itself.
    EXPECT_EQ(block.option("body").toMap().value("password"), QString("hunter2"));

    const QString all = capture.joined();
    // Neither secret text may appear anywhere in the joined log, while the ordinary user entry
    // must. So masking hides the password entry and the secret option, not the whole body.
    EXPECT_FALSE(all.contains("s3cr3t-key")) << all.toStdString();
    EXPECT_FALSE(all.contains("hunter2")) << all.toStdString();
    EXPECT_TRUE(all.contains("bob")) << all.toStdString();
    // The raw body is logged under one entry id. The resolved secret option is logged under
    // another, in the workflow category, with its value shown as three asterisks.
    const auto raw = capture.find(2647);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->field("name"), "body");
    bool sawSecretLine = false;
    for (const test::LogEntry &e : capture.entries()) {
        if (e.id == 2648 && e.field("name") == "session_id") {
            sawSecretLine = true;
            EXPECT_EQ(e.field("value"), "***");
            EXPECT_EQ(e.category, "common.workflow");
            EXPECT_EQ(e.message, "BlockOptionValue");
        }
    }
    EXPECT_TRUE(sawSecretLine);
}

TEST(BlockRun, RestExceptionLeavesTheErrorValues)
{
    test::LogCapture capture;
    WorkflowContext context;
    // RestException carries the status and text that run stores for the error replies; the text is
    // stored both inside an err map and as plain text.
    ScriptedBlock block(&context, [](ScriptedBlock &) -> bool { throw RestException(404, "Item gone"); });
    EXPECT_FALSE(block.run({}));
    EXPECT_EQ(context.values.value("_errorCode"), 404);
    EXPECT_EQ(context.values.value("_errorMsg"), (QVariantMap{{"err", "Item gone"}}));
    EXPECT_EQ(context.values.value("_errorMsgString"), QString("Item gone"));
    const auto line = capture.find(1113);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->field("error"), "Item gone");
}

TEST(BlockRun, OtherExceptionsFailWithoutErrorValues)
{
    test::LogCapture capture;
    WorkflowContext context;
    ScriptedBlock plain(&context, [](ScriptedBlock &) -> bool { throw Exception("broken"); });
    ScriptedBlock engine(&context, [](ScriptedBlock &) -> bool { throw WorkflowException("engine"); });
    ScriptedBlock badOption(&context, [](ScriptedBlock &b) { return b.option("missing").isValid(); });
    // A plain Exception, a WorkflowException and a failed option lookup all make run return false
    // without setting _errorCode, and the checked log entry is written.
    for (ScriptedBlock *block : {&plain, &engine, &badOption})
        EXPECT_FALSE(block->run({}));
    EXPECT_FALSE(context.values.contains("_errorCode"));
    EXPECT_TRUE(capture.contains(97));
}

TEST(BlockRun, OptionsComeFromTheRunAndTheResultFromExecute)
{
    WorkflowContext context;
    context.values = {{"who", "alice"}};
    QString seen;
    ScriptedBlock block(&context, [&seen](ScriptedBlock &b) {
        seen = b.option("name").toString();
        return false;
    });
    block.declaredOptions.insert("name", {"", 0, kBoth, TypeText});
    // run takes the block's options as its argument and resolves &who from the context for execute
    // to read; it then returns execute's false.
    EXPECT_FALSE(block.run({{"name", "&who"}}));
    EXPECT_EQ(seen, "alice");
    EXPECT_EQ(block.executed, 1);
}

TEST(BlockRun, AnInterruptedThreadDoesNotStartTheBlock)
{
    WorkflowContext context;
    ScriptedBlock block(&context);
    bool result = true;
    // The interruption is requested on the block's own thread before run, so run must return false
    // without calling execute.
    std::unique_ptr<QThread> thread(QThread::create([&] {
        QThread::currentThread()->requestInterruption();
        result = block.run({});
    }));
    thread->start();
    // Waits up to ten seconds, so a hung run fails the test instead of blocking it.
    ASSERT_TRUE(thread->wait(10000));
    EXPECT_FALSE(result);
    EXPECT_EQ(block.executed, 0);
}

TEST(BlockReply, WithoutAChannelTheSendFails)
{
    WorkflowContext context;
    ScriptedBlock block(&context);
    try {
        // With no channel to send a reply through, the send throws a WorkflowException and the
        // final response stays unmarked.
        block.fillRestResponse(200, "{}", true, {});
        ADD_FAILURE() << "no error";
    } catch (const WorkflowException &e) {
        EXPECT_EQ(e.message(), "Cannot send message to Frontend");
    }
    EXPECT_FALSE(context.finalResponseSent);
}

} // namespace
} // namespace vrk::workflow
