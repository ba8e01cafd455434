// The definition loader: what it reads, each refusal naming the file, and the
// shape every definition this program carries shares.

#include "common/base/exception.h"
#include "common/workflow/baseworkflowblock.h"
#include "common/workflow/workflowdefinition.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using namespace vrk::workflow;

// Checks how WorkflowDefinitionLoader turns definition files into WorkflowDefinition objects. It
// covers a well-formed file written to a temporary folder, a table of malformed files that must
// make the loader's constructor throw an Exception naming the file and the reason, and the
// embedded definitions under :/workflows. The loader gets its list of paths at construction and
// parses them there; load() then returns the parsed definition for a listed path, or null for one
// not listed. The helpers write files and build creator maps, and only the creators' type names
// take part in these tests. The last test walks every embedded definition and checks the shared
// frame: session check, refusal, error dispatcher and stop answers.
const QStringList kBlockTypes{"ValidateSession", "RestResponse", "ErrorRestResponse", "Empty",
                              "ParseJsonBody", "ListItems", "GetItem", "CreateItem",
                              "ModifyItem", "DeleteItem", "ReorderItem", "GetPage",
                              "ModifyPage", "ExportConfig", "ImportConfig", "UpgradeConfig",
                              "StoreSchema", "StoreSchemaSerial", "StoreDefaultConfig"};

// Maps each given type name to a creator that returns null. That is enough for the loader's check
// that every block type has a creator, as the typeWithoutCreator case shows.
BlockCreators namedCreators(const QStringList &types)
{
    BlockCreators creators;
    for (const QString &type : types)
        creators.insert(type, [](WorkflowContext *) -> BaseWorkflowBlock * { return nullptr; });
    return creators;
}

// Writes content to name inside dir and returns the full path. It returns an empty text when the
// file cannot be opened or not every byte was written, so callers can assert on the path.
QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return QString();
    return path;
}

// Passes every check: a PUT trigger with two capture groups, three blocks, and a start block
// holding a default, an error target and two expressions written b before a. Block b has an empty
// transition object and c has none, and both are accepted.
const char *const kGood = R"json({
    "triggers": {"rest": {"method": "PUT", "url": "/admin/config/(\\w+)/(\\d+)"}},
    "blocks": {
        "start": {"type": "Empty", "options": {"response.code": 200, "id": "&rest.params.2"},
                  "transition": {"default": "b", "error": "c", "%x% == 'b'": "c", "%x% == 'a'": "b"}},
        "b": {"type": "Empty", "transition": {}},
        "c": {"type": "Empty"}}})json";

TEST(LoaderTest, ReadsBlocksTransitionsAndTrigger)
{
    QTemporaryDir dir;
    const QString path = writeFile(dir, "good.workflow", kGood);
    const BlockCreators creators = namedCreators({"Empty"});
    // The same path listed twice is accepted, and the definition is still found by that path.
    WorkflowDefinitionLoader loader({path, path}, &creators);

    // A path that was never given to the constructor yields null rather than an error.
    EXPECT_EQ(loader.load(dir.filePath("other.workflow"), nullptr), nullptr);
    const WorkflowDefinition *definition = loader.load(path, nullptr);
    ASSERT_NE(definition, nullptr);
    // The definition is named after the path it was read from.
    EXPECT_EQ(definition->name, path);
    EXPECT_EQ(definition->triggerMethod, "PUT");
    EXPECT_EQ(definition->urlExpression.pattern(), "/admin/config/(\\w+)/(\\d+)");
    // QRegularExpression::anchoredPattern wraps the pattern so that only a match of the whole
    // subject succeeds; the loader keeps both forms.
    EXPECT_EQ(definition->anchoredUrlExpression.pattern(),
              QRegularExpression::anchoredPattern("/admin/config/(\\w+)/(\\d+)"));
    // Block names come back sorted (b, c, start), not in file order.
    EXPECT_EQ(definition->blocks.keys(), (QStringList{"b", "c", "start"}));

    const BlockDefinition *start = definition->block("start");
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->typeName, "Empty");
    EXPECT_EQ(start->defaultTarget, "b");
    EXPECT_EQ(start->errorTarget, "c");
    // Only the expression transitions are in this map, sorted by their text, so 'a' comes before
    // 'b' whatever order the file used. Default and error are held apart.
    EXPECT_EQ(start->expressionTransitions.keys(), (QStringList{"%x% == 'a'", "%x% == 'b'"}));
    EXPECT_EQ(start->options.value("response.code").toInt(), 200);
    // An ampersand reference is stored as plain text; it is resolved only when the block reads its
    // option, as the option tests show.
    EXPECT_EQ(start->options.value("id"), QVariant("&rest.params.2"));
    // A block with no transition object ends up with an empty default target.
    EXPECT_TRUE(definition->block("c")->defaultTarget.isEmpty());
    // Asking for an unknown block name gives null.
    EXPECT_EQ(definition->block("missing"), nullptr);
}

TEST(LoaderTest, DefinitionWithoutTriggerNeverMatches)
{
    // parse reads a definition from text without a file. The type X passes because no creators are
    // given.
    const auto definition = WorkflowDefinitionLoader::parse("t", R"({"blocks": {"start": {"type": "X"}}})", nullptr);
    EXPECT_TRUE(definition->triggerMethod.isEmpty());
    // Method codes 0 through 4 are each tried with an empty URL and with the root path. None may
    // match when the definition has no trigger.
    for (int method = 0; method < 5; ++method) {
        EXPECT_FALSE(definition->matchRestTrigger(method, "")) << method;
        EXPECT_FALSE(definition->matchRestTrigger(method, "/")) << method;
    }
}

// One malformed definition: its label, its text, whether creators are passed, and a piece of text
// that the error message must contain.
struct RefusalCase
{
    const char *label;
    const char *json;   // null: no file at all
    bool withCreators;
    const char *reason;
};

class LoaderRefusalTest : public ::testing::TestWithParam<RefusalCase>
{
};

TEST_P(LoaderRefusalTest, ThrowsNamingTheFile)
{
    const RefusalCase &c = GetParam();
    QTemporaryDir dir;
    const QString good = writeFile(dir, "good.workflow", kGood);
    const QString name = QString::fromLatin1(c.label) + ".workflow";
    // With no text, the path names a file that is never written, so reading it fails.
    const QString path = c.json ? writeFile(dir, name, c.json) : dir.filePath(name);
    ASSERT_FALSE(path.isEmpty());
    const BlockCreators creators = namedCreators({"Empty"});

    try {
        // The good file is listed before the bad one, so the loader must get past a valid entry
        // and still throw for the second. Construction itself throws, so reaching FAIL means
        // nothing was refused.
        WorkflowDefinitionLoader loader({good, path}, c.withCreators ? &creators : nullptr);
        FAIL() << "loaded";
    } catch (const vrk::Exception &e) {
        // The message must hold both the offending path and the case's reason text.
        EXPECT_TRUE(e.message().contains(path)) << e.message().toStdString();
        EXPECT_TRUE(e.message().contains(c.reason)) << e.message().toStdString();
    }
}

// Each case breaks one rule, and its label serves as both the file name and the test name. The
// three NamesNoBlock cases require default, error and expression targets to name an existing
// block. /admin/\Qx compiles on its own, but in the anchored form the open \Q turns the closing
// group and \z into literal text, so the loader refuses it. Only typeWithoutCreator passes
// creators.
INSTANTIATE_TEST_SUITE_P(
    Refusals, LoaderRefusalTest,
    ::testing::Values(
        RefusalCase{"unreadable", nullptr, false, "cannot be read"},
        RefusalCase{"notJson", "{\"blocks\": ", false, "not JSON"},
        RefusalCase{"array", "[]", false, "not a JSON object"},
        RefusalCase{"noBlocks", R"({"triggers": {}})", false, "no blocks"},
        RefusalCase{"noStart", R"({"blocks": {"begin": {"type": "Empty"}}})", false, "no block 'start'"},
        RefusalCase{"blockNotObject", R"({"blocks": {"start": "Empty"}})", false, "not an object"},
        RefusalCase{"noType", R"({"blocks": {"start": {"options": {}}}})", false, "has no type"},
        RefusalCase{"defaultNamesNoBlock", R"({"blocks": {"start": {"type": "Empty", "transition": {"default": "x"}}}})",
                    false, "'x'"},
        RefusalCase{"errorNamesNoBlock", R"({"blocks": {"start": {"type": "Empty", "transition": {"error": "x"}}}})",
                    false, "'x'"},
        RefusalCase{"expressionNamesNoBlock",
                    R"({"blocks": {"start": {"type": "Empty", "transition": {"%a% == 1": "x"}}}})", false, "'x'"},
        RefusalCase{"targetNotText", R"({"blocks": {"start": {"type": "Empty", "transition": {"default": 1}}}})",
                    false, "not a text"},
        RefusalCase{"badUrlExpression",
                    R"({"triggers": {"rest": {"method": "GET", "url": "/admin/(\\w+"}},
                        "blocks": {"start": {"type": "Empty"}}})",
                    false, "does not compile"},
        RefusalCase{"quoteSwallowsTheAnchor",
                    R"({"triggers": {"rest": {"method": "GET", "url": "/admin/\\Qx"}},
                        "blocks": {"start": {"type": "Empty"}}})",
                    false, "does not compile"},
        RefusalCase{"noUrlExpression",
                    R"({"triggers": {"rest": {"method": "GET"}}, "blocks": {"start": {"type": "Empty"}}})", false,
                    "no URL expression"},
        RefusalCase{"typeWithoutCreator", R"({"blocks": {"start": {"type": "Ghost"}}})", true, "'Ghost'"}),
    [](const auto &info) { return std::string(info.param.label); });

// Without a creator map the type check is skipped, so an unknown type loads.
TEST(LoaderTest, TypeWithoutCreatorPassesWhenNoCreatorsAreGiven)
{
    QTemporaryDir dir;
    const QString path = writeFile(dir, "ghost.workflow", R"({"blocks": {"start": {"type": "Ghost"}}})");
    WorkflowDefinitionLoader loader({path}, nullptr);
    ASSERT_NE(loader.load(path, nullptr), nullptr);
}

TEST(LoaderTest, EmbeddedDefinitionsLoadWithTheBlockTypes)
{
    const QStringList paths = WorkflowDefinitionLoader::embeddedPaths();
    // Every file of the folder is listed, once.
    QStringList files;
    for (const QString &name : QDir(":/workflows").entryList(QDir::Files))
        files.append(":/workflows/" + name);
    // Both lists are sorted before comparing, so only membership and count matter; order is
    // checked only for the first entry.
    QStringList listed = paths;
    files.sort();
    listed.sort();
    EXPECT_EQ(listed, files);
    EXPECT_EQ(paths.first(), ":/workflows/crud_list.workflow");
    // All nineteen type names the embedded files use get a creator, so any other type in them
    // would make the constructor throw.
    const BlockCreators creators = namedCreators(kBlockTypes);
    WorkflowDefinitionLoader loader(paths, &creators);

    // The fallback has no trigger, so by the earlier test it never matches a request. Its start
    // block answers 404 with a body whose err is Not found.
    const WorkflowDefinition *fallback = loader.load(":/workflows/invalid_rest_request.workflow", nullptr);
    ASSERT_NE(fallback, nullptr);
    EXPECT_TRUE(fallback->triggerMethod.isEmpty());
    const BlockDefinition *start = fallback->block("start");
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->typeName, "RestResponse");
    EXPECT_EQ(start->options.value("response.code").toInt(), 404);
    EXPECT_EQ(start->options.value("response.body").toMap(), (QVariantMap{{"err", "Not found"}}));
}

// Every definition with a trigger opens with the session check and its
// refusal, and every error dispatcher routes the same words the same way.
// Every one that stores a change answers the stop's two words: a change
// the stop cut off before it began as the stop answers every request (503
// "Service unavailable"), one whose save may be stored with a 5xx saying
// that this is unknown.
TEST(LoaderTest, EmbeddedDefinitionsShareTheFrame)
{
    const BlockCreators creators = namedCreators(kBlockTypes);
    WorkflowDefinitionLoader loader(WorkflowDefinitionLoader::embeddedPaths(), &creators);
    // Maps each word the dispatcher may compare errorMessage against, quotes included as written
    // in the expression, to the blocks it may route to. SAME alone allows two targets, and the
    // empty word goes to errorGeneral.
    const QMap<QString, QStringList> targetsByWord{{"''", {"errorGeneral"}},
                                                   {"'DB'", {"errorDB"}},
                                                   {"'404'", {"error404"}},
                                                   {"'SAME'", {"errorSAME", "configNotModified"}},
                                                   {"'IMMUTABLE'", {"errorImmutable"}},
                                                   {"'INVALID'", {"errorInvalid"}},
                                                   {"'CONFLICT'", {"errorConflict"}},
                                                   {"'STOPPED'", {"errorStopped"}},
                                                   {"'UNKNOWN'", {"errorUnknown"}}};
    // Block types that store a change. Each must hand back errorMessage and fail to the error
    // block.
    const QStringList writing{"CreateItem", "ModifyItem", "DeleteItem", "ReorderItem",
                              "ModifyPage", "ImportConfig", "UpgradeConfig"};

    int dispatchers = 0;
    int writers = 0;
    for (const QString &path : loader.paths()) {
        SCOPED_TRACE(path.toStdString());
        const WorkflowDefinition *d = loader.load(path, nullptr);
        ASSERT_NE(d, nullptr);
        // The fallback must load but carries none of the frame, so the remaining checks skip it.
        if (path.endsWith("/invalid_rest_request.workflow"))
            continue;
        // The trigger method must be one of the names that methodNames returns.
        EXPECT_TRUE(methodNames().contains(d->triggerMethod));

        const BlockDefinition *start = d->block("start");
        ASSERT_NE(start, nullptr);
        EXPECT_EQ(start->typeName, "ValidateSession");
        // The session is taken from the request's apikey header, and a failed check goes to
        // authenticationError.
        EXPECT_EQ(start->options.value("session_id"), QVariant("&rest.header.apikey"));
        EXPECT_EQ(start->errorTarget, "authenticationError");
        const BlockDefinition *refusal = d->block("authenticationError");
        ASSERT_NE(refusal, nullptr);
        EXPECT_EQ(refusal->typeName, "RestResponse");
        // The session check leaves the status and the text to answer: 401 or
        // 403 "Access denied", or 503 "Service unavailable" when it could not
        // read the users.
        EXPECT_EQ(refusal->options.value("response.body").toMap(), (QVariantMap{{"err", "&_validation.error"}}));
        EXPECT_EQ(refusal->options.value("response.code"), QVariant("&_validation.statuscode"));

        for (auto it = d->blocks.cbegin(); it != d->blocks.cend(); ++it) {
            const BlockDefinition &b = it.value();
            // Every reply block ends the run: it has no transition of any kind, and it must set
            // both a code and a body.
            if (b.typeName == "RestResponse" || b.typeName == "ErrorRestResponse") {
                EXPECT_TRUE(b.defaultTarget.isEmpty() && b.errorTarget.isEmpty() && b.expressionTransitions.isEmpty())
                    << it.key().toStdString();
                EXPECT_TRUE(b.options.contains("response.code") && b.options.contains("response.body"))
                    << it.key().toStdString();
            }
        }

        const BlockDefinition *dispatcher = d->block("error");
        // Only definitions whose error block is an Empty dispatcher get the dispatcher and writer
        // checks; the rest stop after the reply checks.
        if (!dispatcher || dispatcher->typeName != "Empty")
            continue;
        ++dispatchers;
        // With a dispatcher, the session check must hand back user_name, which the writing blocks
        // read as &user_name.
        EXPECT_EQ(start->options.value("user_name"), QVariant("user_name"));
        EXPECT_EQ(dispatcher->defaultTarget, "errorCustom");
        ASSERT_NE(d->block("errorCustom"), nullptr);
        EXPECT_EQ(d->block("errorCustom")->typeName, "ErrorRestResponse");
        EXPECT_EQ(d->block("errorCustom")->options.value("response.body"), QVariant("&errorMessage"));
        EXPECT_TRUE(dispatcher->expressionTransitions.contains("%errorMessage% == ''"));
        for (auto it = dispatcher->expressionTransitions.cbegin(); it != dispatcher->expressionTransitions.cend(); ++it) {
            // section(" == ", 1) keeps what follows the first " == ". For %errorMessage% == 'DB'
            // the word is 'DB' with its quotes, which must route to errorDB.
            const QString word = it.key().section(" == ", 1);
            EXPECT_TRUE(it.key().startsWith("%errorMessage% == ")) << it.key().toStdString();
            EXPECT_TRUE(targetsByWord.value(word).contains(it.value())) << it.key().toStdString();
        }
        for (auto it = d->blocks.cbegin(); it != d->blocks.cend(); ++it) {
            const BlockDefinition &b = it.value();
            if (!writing.contains(b.typeName))
                continue;
            // The writer hands its error word back under errorMessage, the value the dispatcher
            // compares.
            EXPECT_EQ(b.options.value("errorMessage"), QVariant("errorMessage")) << it.key().toStdString();
            // UpgradeConfig is the only writer that is not given the user.
            if (b.typeName != "UpgradeConfig") {
                EXPECT_EQ(b.options.value("user"), QVariant("&user_name")) << it.key().toStdString();
            }
            EXPECT_EQ(b.errorTarget, "error") << it.key().toStdString();
            // The upgrade stores nothing.
            if (b.typeName == "UpgradeConfig")
                continue;
            // Each storing block requires the dispatcher to route both STOPPED and UNKNOWN, so
            // these checks repeat for every such block.
            EXPECT_TRUE(dispatcher->expressionTransitions.contains("%errorMessage% == 'STOPPED'"));
            EXPECT_TRUE(dispatcher->expressionTransitions.contains("%errorMessage% == 'UNKNOWN'"));
            const BlockDefinition *stopped = d->block("errorStopped");
            ASSERT_NE(stopped, nullptr);
            EXPECT_EQ(stopped->options.value("response.code"), QVariant(503));
            EXPECT_EQ(stopped->options.value("response.body"), QVariant("Service unavailable"));
            const BlockDefinition *unknown = d->block("errorUnknown");
            ASSERT_NE(unknown, nullptr);
            // The unknown answer may use any code from 500 up, but its text must end with the
            // fixed phrase.
            EXPECT_GE(unknown->options.value("response.code").toInt(), 500);
            EXPECT_TRUE(unknown->options.value("response.body").toString().endsWith("whether it was saved is unknown"));
            // Counted per block, so a definition with two storing blocks counts twice.
            ++writers;
        }
    }
    // Seven storing blocks and eight dispatchers across all embedded definitions; adding or
    // removing a definition or a storing block changes these counts.
    EXPECT_EQ(writers, 7);
    EXPECT_EQ(dispatchers, 8);
}

} // namespace
