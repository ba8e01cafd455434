// Which carried definition answers a request, and the path values it gets:
// triggers hold for the whole path only, and the method must match first.

#include "common/workflow/baseworkflow.h"
#include "common/workflow/workflowdefinition.h"
#include "common/workflow/workflowexecutor.h"
#include "common/workflow/workflowfactory.h"
#include "extensions/workflowblocks/workflowblocks.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <memory>

#include <gtest/gtest.h>

namespace {

using namespace vrk::workflow;

// A function-local static, so one loader over the embedded definition paths is built on first use
// and shared by every test in this file until the program exits.
const WorkflowDefinitionLoader &embedded()
{
    static const WorkflowDefinitionLoader loader(WorkflowDefinitionLoader::embeddedPaths(), nullptr);
    return loader;
}

// One request, given as a method number and a path, with the file name of the single embedded
// definition expected to answer it. The params are the capture groups of that definition's URL
// expression, in order. An empty definition means no definition may match, and the params are then
// not checked.
struct RouteCase
{
    int method;
    const char *path;
    const char *definition;   // empty: none
    QStringList params;
};

// These are the method numbers the tables use. Rows also pass numbers outside 0..4 (5, 7, -1,
// 1000) to show that a trigger never matches them.
enum : int { Get = 0, Post = 1, Put = 2, Delete = 3, Head = 4 };

// Every embedded definition with a trigger must appear in some row here, which RoutesCoverageTest
// checks. For example, GET "/admin/config/user/12" must reach crud_get.workflow with the captures
// "user" and "12". The rows with no definition use paths that add a suffix, prefix or trailing
// byte to a trigger's path.
const RouteCase kRoutes[] = {
        RouteCase{Get, "/admin/config/user", "crud_list.workflow", {"user"}},
        RouteCase{Get, "/admin/config/user/12", "crud_get.workflow", {"user", "12"}},
        RouteCase{Post, "/admin/config/role", "crud_create.workflow", {"role"}},
        RouteCase{Put, "/admin/config/role/7", "crud_modify.workflow", {"role", "7"}},
        RouteCase{Put, "/admin/config/role", "crud_reorder.workflow", {"role"}},
        RouteCase{Delete, "/admin/config/role/7", "crud_delete.workflow", {"role", "7"}},
        RouteCase{Get, "/admin/page/session", "page_get.workflow", {"session"}},
        RouteCase{Put, "/admin/page/session", "page_modify.workflow", {"session"}},
        RouteCase{Get, "/admin/schema", "schema.workflow", {}},
        RouteCase{Get, "/admin/schema/config", "getschemaconfig.workflow", {}},
        RouteCase{Get, "/admin/schema/serial", "schemaserial.workflow", {}},
        RouteCase{Get, "/admin/schema/default", "default_config.workflow", {}},
        RouteCase{Post, "/admin/schema/upgrade", "upgrade_config.workflow", {}},
        RouteCase{Get, "/admin/export", "export_config.workflow", {}},
        RouteCase{Head, "/admin/export", "head_export_config.workflow", {}},
        RouteCase{Post, "/admin/import", "import_config.workflow", {}},
        RouteCase{Get, "/vpack-config/1/config", "vpack_schema.workflow", {}},
        RouteCase{Put, "/vpack-config/1/config", "vpack_put_schema.workflow", {}},
        RouteCase{Get, "/vpack-config/2/config", "vpack_export_config.workflow", {}},
        RouteCase{Put, "/vpack-config/2/config", "vpack_import_config.workflow", {}},
        // Whole paths only.
        RouteCase{Head, "/admin/exporter", "", {}},
        RouteCase{Get, "/admin/exporter", "", {}},
        RouteCase{Get, "/api/admin/export", "", {}},
        RouteCase{Get, "/admin/config/user/12/roles", "", {}},
        RouteCase{Get, "/admin/config/user/x12", "", {}},
        RouteCase{Get, "/admin/config/us-er", "", {}},
        RouteCase{Get, "/admin/config/", "", {}},
        RouteCase{Get, "/admin/schema/", "", {}},
        RouteCase{Get, "/admin/config/user\n", "", {}},
        // The method decides first.
        RouteCase{Delete, "/admin/config/user", "", {}},
        RouteCase{Delete, "/admin/page/x", "", {}},
        RouteCase{Post, "/admin/export", "", {}},
        RouteCase{Head, "/admin/config/user", "", {}},
        RouteCase{5, "/admin/export", "", {}},
        RouteCase{-1, "/admin/export", "", {}},
        RouteCase{1000, "/admin/config/user", "", {}},
        RouteCase{Get, "", "", {}},
};

class RoutesTest : public ::testing::TestWithParam<RouteCase>
{
};

// Every embedded definition is tried, not just the first that matches. A path matched by two
// definitions therefore yields two names and fails the equality below, which is how "one
// definition" is enforced.
TEST_P(RoutesTest, MatchesOneDefinitionWithItsParams)
{
    const RouteCase &c = GetParam();
    QStringList matched;
    QStringList params;
    for (const QString &path : embedded().paths()) {
        const WorkflowDefinition *d = embedded().load(path, nullptr);
        if (!d->matchRestTrigger(c.method, QByteArray(c.path)))
            continue;
        matched << QFileInfo(path).fileName();
        // Group 0 is the whole match and is skipped, so only groups 1..lastCapturedIndex become
        // params. Params from every matching definition are appended, but they are compared only
        // when exactly one definition is expected.
        const QRegularExpressionMatch match = d->anchoredUrlExpression.match(QString::fromUtf8(c.path));
        for (int i = 1; i <= match.lastCapturedIndex(); ++i)
            params << match.captured(i);
    }
    const QString expected = QString::fromLatin1(c.definition);
    EXPECT_EQ(matched, expected.isEmpty() ? QStringList() : QStringList{expected});
    if (!expected.isEmpty()) {
        EXPECT_EQ(params, c.params);
    }
}

// Each instance is named "row" plus its index in kRoutes, so a failure on the PUT reorder case
// reads as row4.
INSTANTIATE_TEST_SUITE_P(Embedded, RoutesTest, ::testing::ValuesIn(kRoutes),
                         [](const auto &info) { return "row" + std::to_string(info.index); });

// This collects every definition named in kRoutes. Each embedded definition whose triggerMethod is
// non-empty must be among them, so adding a triggered definition without a route row fails here,
// with its path in the message.
TEST(RoutesCoverageTest, EveryTriggeredDefinitionHasARow)
{
    QSet<QString> named;
    for (const RouteCase &c : kRoutes)
        named.insert(QString::fromLatin1(c.definition));
    for (const QString &path : embedded().paths()) {
        if (!embedded().load(path, nullptr)->triggerMethod.isEmpty()) {
            EXPECT_TRUE(named.contains(QFileInfo(path).fileName())) << path.toStdString();
        }
    }
}

// The name of the definition an executor was loaded with, empty for none.
QString loadedName(WorkflowExecutor *executor)
{
    // Owning the executor means it is deleted on every return, including when a step of the chain
    // is null. A result of "" means that no executor, workflow or definition was produced.
    std::unique_ptr<WorkflowExecutor> owned(executor);
    if (!owned || !owned->workflow() || !owned->workflow()->definition())
        return {};
    return QFileInfo(owned->workflow()->definition()->name).fileName();
}

// Fills a creator map with the real block types, so the factories below build executors with the
// same blocks a running service has.
BlockCreators realCreators()
{
    BlockCreators creators;
    vrk::workflowblocks::registerBlocks(creators);
    return creators;
}

TEST(FactoryTest, ExecutorByNameTakesOnlyAnEmbeddedNameAsWritten)
{
    vrk::AssetMap assets;
    WorkflowFactory factory(realCreators(), &assets);
    // Only an exact embedded file name loads a definition. A leading slash, other letter case, a
    // missing extension or a relative path each give none, and so does "internal.workflow".
    const struct
    {
        const char *name;
        const char *loaded;
    } rows[] = {
        {"crud_list.workflow", "crud_list.workflow"},
        {"invalid_rest_request.workflow", "invalid_rest_request.workflow"},
        {"/crud_list.workflow", ""},
        {"CRUD_LIST.workflow", ""},
        {"crud_list", ""},
        {"../workflows/crud_list.workflow", ""},
        {"internal.workflow", ""},
    };
    for (const auto &row : rows)
        EXPECT_EQ(loadedName(factory.createExecutor(row.name)), row.loaded) << row.name;
}

TEST(FactoryTest, RequestsReachTheFirstWholePathTriggerOfTheirMethod)
{
    vrk::AssetMap assets;
    WorkflowFactory factory(realCreators(), &assets);
    // Each row names the definition expected to answer a request, or "" for none. The NUL rows
    // show that the path's length comes from the QByteArray, not from its first NUL.
    // "/admin/config/user\0" is 19 bytes, so it is not the 18-byte list route.
    // "/admin/export\0/admin/config/user" (32 bytes) matches neither of the paths it contains.
    const struct
    {
        int method;
        QByteArray path;
        const char *loaded;
    } rows[] = {
        {Get, "/admin/config/user/12", "crud_get.workflow"},
        {Get, "/admin/config/user", "crud_list.workflow"},
        {Head, "/admin/export", "head_export_config.workflow"},
        {Head, "/admin/exporter", ""},
        {Delete, "/admin/page/x", ""},
        {7, "/admin/export", ""},
        // A NUL byte (nginx decodes %00 into one) is part of the path, as
        // in the run's values: what follows it is not dropped.
        {Put, QByteArray("/admin/config/zone\0x/2", 22), ""},
        {Get, QByteArray("/admin/config/user\0", 19), ""},
        {Get, QByteArray("/admin/export\0/admin/config/user", 32), ""},
    };
    // Percent-encoding the path in the failure message makes NUL and other control bytes visible.
    for (const auto &row : rows)
        EXPECT_EQ(loadedName(factory.createExecutorForRequest(row.method, row.path)), row.loaded)
            << row.path.toPercentEncoding().constData();
}

// Only a path ending in "/internal.workflow", slash included, stays out of
// the front end's routes.
TEST(FactoryTest, RestWorkflowsLeaveOutOnlyTheInternalDefinition)
{
    // Four files with the same GET /x trigger are written, differing only in name, and the factory
    // is built on exactly these paths.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QStringList names{"internal.workflow", "internal.workflow.bak", "x_internal.workflow", "Internal.workflow"};
    QStringList paths;
    for (const QString &name : names) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({"triggers": {"rest": {"method": "GET", "url": "/x"}}, "blocks": {"start": {"type": "Empty"}}})");
        paths.append(file.fileName());
    }
    vrk::AssetMap assets;
    WorkflowFactory factory(realCreators(), &assets, paths);
    QStringList listed;
    // Each workflow returned is owned here and deleted at the end of its iteration.
    for (BaseWorkflow *workflow : factory.restWorkflows()) {
        std::unique_ptr<BaseWorkflow> owned(workflow);
        ASSERT_NE(owned->definition(), nullptr);
        listed.append(QFileInfo(owned->definition()->name).fileName());
    }
    // The expected list is the last three names in the order written. This shows that only the
    // exact name "internal.workflow" is dropped, and that "Internal.workflow" stays because the
    // check is case-sensitive.
    EXPECT_EQ(listed, names.mid(1));
}

// A trigger's method and url as written in the definition, then a request method number and path,
// and whether the trigger should match.
struct TriggerCase
{
    const char *method;
    const char *url;
    int requestMethod;
    const char *path;
    bool matches;
};

class TriggerTest : public ::testing::TestWithParam<TriggerCase>
{
};

TEST_P(TriggerTest, Matches)
{
    const TriggerCase &c = GetParam();
    // The method and url are pasted into the JSON text unescaped, so a row must not contain a
    // quote or backslash.
    const QByteArray json = QStringLiteral(R"({"triggers": {"rest": {"method": "%1", "url": "%2"}},
                                               "blocks": {"start": {"type": "Empty"}}})")
                                .arg(QString::fromUtf8(c.method), QString::fromUtf8(c.url))
                                .toUtf8();
    const auto definition = WorkflowDefinitionLoader::parse("t", json, nullptr);
    EXPECT_EQ(definition->matchRestTrigger(c.requestMethod, QByteArray(c.path)), c.matches);
}

// Method text is compared exactly: "get", "Get" and "GET " all fail against GET. The alternation
// row fails for "/admin/b/x" because the whole-path anchoring wraps the entire alternation, not
// just its last branch.
INSTANTIATE_TEST_SUITE_P(
    Triggers, TriggerTest,
    ::testing::Values(TriggerCase{"get", "/admin/export", Get, "/admin/export", false},
                      TriggerCase{"Get", "/admin/export", Get, "/admin/export", false},
                      TriggerCase{"PATCH", "/admin/export", 5, "/admin/export", false},
                      TriggerCase{"GET ", "/admin/export", Get, "/admin/export", false},
                      TriggerCase{"DELETE", "/admin/export", Delete, "/admin/export", true},
                      // Written anchors stay harmless inside the whole-path test.
                      TriggerCase{"GET", "^/admin/export$", Get, "/admin/export", true},
                      TriggerCase{"GET", "/admin/(a|b)", Get, "/admin/b", true},
                      TriggerCase{"GET", "/admin/a|/admin/b", Get, "/admin/b/x", false},
                      // Path bytes are UTF-8.
                      TriggerCase{"GET", "/admin/page/caf\u00e9", Get, "/admin/page/caf\xc3\xa9", true}),
    [](const auto &info) { return "row" + std::to_string(info.index); });

} // namespace
