/*
 * Reads workflow definition JSON and checks it before any run uses it. parse builds one definition
 * in three steps: the optional REST trigger's method and URL pattern (kept both as written and
 * anchored, and compiled up front), then every block through parseBlock, then a pass that needs
 * all blocks at once (targets, "start", creators). The loader's constructor parses each distinct
 * path once into a map keyed by path, so load is only a lookup. matchRestTrigger turns a request's
 * method number into a name through methodNames and tests the whole path against the anchored
 * pattern.
 */
#include "common/workflow/workflowdefinition.h"

#include "common/base/exception.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

// Outside any namespace: the macro declares a global function.
static void initWorkflowResources()
{
    // Registers the bundled "workflows" resource so that ":/workflows/..." paths can be opened;
    // embeddedPaths calls this before it returns any path.
    Q_INIT_RESOURCE(workflows);
}

namespace vrk::workflow {

const QStringList &methodNames()
{
    // The index is the method number from the request head, so the order must not change: 0 gives
    // GET and 3 gives DELETE.
    static const QStringList names{QStringLiteral("GET"), QStringLiteral("POST"), QStringLiteral("PUT"),
                                   QStringLiteral("DELETE"), QStringLiteral("HEAD")};
    return names;
}

const BlockDefinition *WorkflowDefinition::block(const QString &name) const
{
    const auto it = blocks.constFind(name);
    // Points into the blocks map, so it stays valid only while the definition lives and its blocks
    // are not changed.
    return it == blocks.constEnd() ? nullptr : &it.value();
}

bool WorkflowDefinition::matchRestTrigger(int method, const QByteArray &path) const
{
    const QStringList &names = methodNames();
    // A number outside 0..4 never matches, and the name comparison is exact: method 1 matches only
    // a triggerMethod of "POST". A definition without a REST trigger has an empty triggerMethod,
    // so it never matches here.
    if (method < 0 || method >= names.size() || triggerMethod != names.at(method))
        return false;
    // A definition without a trigger keeps a default expression with an empty pattern, which would
    // match any path; it is refused here.
    if (!anchoredUrlExpression.isValid() || anchoredUrlExpression.pattern().isEmpty())
        return false;
    // The whole path, NUL bytes included (nginx decodes %00 into one): the
    // run's values are made from all of it, and the match must see what
    // they see.
    return anchoredUrlExpression.match(QString::fromUtf8(path.constData(), path.size())).hasMatch();
}

namespace {

// Every message starts with the definition's name, for example "Workflow definition x.workflow: no
// blocks".
[[noreturn]] void refuse(const QString &name, const QString &why)
{
    throw Exception(QStringLiteral("Workflow definition %1: %2").arg(name, why));
}

// A number or null target is refused rather than read as empty text, which checkTarget would pass
// as "no transition".
QString targetOf(const QString &name, const QString &blockName, const QJsonValue &value)
{
    if (!value.isString())
        refuse(name, QStringLiteral("a transition target of block '%1' is not a text").arg(blockName));
    return value.toString();
}

// "type" is required; "options" and "transition" may be missing and then read as empty, but when
// present they must be objects.
BlockDefinition parseBlock(const QString &name, const QString &blockName, const QJsonValue &value)
{
    if (!value.isObject())
        refuse(name, QStringLiteral("block '%1' is not an object").arg(blockName));
    const QJsonObject object = value.toObject();
    BlockDefinition block;
    // A missing or non-text "type" reads as empty text and is refused below.
    block.typeName = object.value(QStringLiteral("type")).toString();
    if (block.typeName.isEmpty())
        refuse(name, QStringLiteral("block '%1' has no type").arg(blockName));
    const QJsonValue options = object.value(QStringLiteral("options"));
    if (!options.isUndefined() && !options.isObject())
        refuse(name, QStringLiteral("the options of block '%1' are not an object").arg(blockName));
    block.options = options.toObject().toVariantMap();
    const QJsonValue transition = object.value(QStringLiteral("transition"));
    if (!transition.isUndefined() && !transition.isObject())
        refuse(name, QStringLiteral("the transition of block '%1' is not an object").arg(blockName));
    const QJsonObject transitions = transition.toObject();
    // The keys "default" and "error" are reserved; every other key is the text of a transition
    // expression.
    for (auto it = transitions.begin(); it != transitions.end(); ++it) {
        const QString target = targetOf(name, blockName, it.value());
        if (it.key() == QLatin1String("default"))
            block.defaultTarget = target;
        else if (it.key() == QLatin1String("error"))
            block.errorTarget = target;
        else
            block.expressionTransitions.insert(it.key(), target);
    }
    return block;
}

void checkTarget(const QString &name, const WorkflowDefinition &definition, const QString &blockName,
                 const QString &target)
{
    // An empty target means the block has no transition of that kind, so it passes.
    if (!target.isEmpty() && !definition.blocks.contains(target))
        refuse(name, QStringLiteral("block '%1' leads to '%2', which is no block").arg(blockName, target));
}

} // namespace

std::unique_ptr<WorkflowDefinition> WorkflowDefinitionLoader::parse(const QString &name, const QByteArray &json,
                                                                   const BlockCreators *creators)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        refuse(name, QStringLiteral("not JSON: %1").arg(error.errorString()));
    if (!document.isObject())
        refuse(name, QStringLiteral("not a JSON object"));
    const QJsonObject root = document.object();

    auto definition = std::make_unique<WorkflowDefinition>();
    definition->name = name;

    // A missing or non-object "triggers" or "rest" reads as an empty object, and so does "rest":
    // {}; the definition then has no REST trigger.
    const QJsonObject rest = root.value(QStringLiteral("triggers")).toObject().value(QStringLiteral("rest")).toObject();
    if (!rest.isEmpty()) {
        definition->triggerMethod = rest.value(QStringLiteral("method")).toString();
        const QString url = rest.value(QStringLiteral("url")).toString();
        definition->urlExpression.setPattern(url);
        definition->anchoredUrlExpression.setPattern(QRegularExpression::anchoredPattern(url));
        // A missing or non-text "url" also reads as empty and is refused.
        if (url.isEmpty())
            refuse(name, QStringLiteral("the REST trigger has no URL expression"));
        // A pattern can compile alone but not anchored: an unended \Q quotes the anchor.
        for (const QRegularExpression *expression : {&definition->urlExpression, &definition->anchoredUrlExpression}) {
            if (!expression->isValid())
                refuse(name, QStringLiteral("the URL expression '%1' does not compile: %2")
                                 .arg(url, expression->errorString()));
        }
        // Compiled now, so that runs on many threads only ever read it.
        definition->urlExpression.optimize();
        definition->anchoredUrlExpression.optimize();
    }

    const QJsonValue blocks = root.value(QStringLiteral("blocks"));
    // An empty "blocks" object passes this test but then fails the check for a "start" block.
    if (!blocks.isObject())
        refuse(name, QStringLiteral("no blocks"));
    const QJsonObject blockObjects = blocks.toObject();
    for (auto it = blockObjects.begin(); it != blockObjects.end(); ++it)
        definition->blocks.insert(it.key(), parseBlock(name, it.key(), it.value()));

    // "start" is the block every run begins with.
    if (!definition->blocks.contains(QStringLiteral("start")))
        refuse(name, QStringLiteral("no block 'start'"));
    // This pass runs only after every block has been inserted, so a target may name a block
    // written later in the file: "start" may lead to "list" even when "list" comes after it.
    for (auto it = definition->blocks.cbegin(); it != definition->blocks.cend(); ++it) {
        const BlockDefinition &block = it.value();
        checkTarget(name, *definition, it.key(), block.defaultTarget);
        checkTarget(name, *definition, it.key(), block.errorTarget);
        for (const QString &target : block.expressionTransitions)
            checkTarget(name, *definition, it.key(), target);
        // With null creators, block types are not checked.
        if (creators) {
            const auto creator = creators->constFind(block.typeName);
            if (creator == creators->constEnd() || !creator.value())
                refuse(name, QStringLiteral("block '%1' has the type '%2', which has no creator")
                                 .arg(it.key(), block.typeName));
        }
    }
    return definition;
}

// A path given twice is parsed only once, while m_paths keeps the list as given. The first bad
// file throws out of the constructor, so no loader is ever built with a bad definition.
WorkflowDefinitionLoader::WorkflowDefinitionLoader(const QStringList &paths, const BlockCreators *creators)
    : m_paths(paths)
{
    for (const QString &path : paths) {
        if (m_definitions.contains(path))
            continue;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            refuse(path, QStringLiteral("cannot be read: %1").arg(file.errorString()));
        std::shared_ptr<const WorkflowDefinition> definition = parse(path, file.readAll(), creators);
        m_definitions.insert(path, std::move(definition));
    }
}

WorkflowDefinitionLoader::~WorkflowDefinitionLoader() = default;

// The context is not used; nothing is read from disk here, only the map filled at construction.
const WorkflowDefinition *WorkflowDefinitionLoader::load(const QString &path, WorkflowContext *) const
{
    const auto it = m_definitions.constFind(path);
    return it == m_definitions.constEnd() ? nullptr : it.value().get();
}

QStringList WorkflowDefinitionLoader::embeddedPaths()
{
    // Listed, not read from the folder: the order is the order routes are
    // tried in and the order of a route's methods in the front end.
    static const QStringList paths = [] {
        initWorkflowResources();
        static const char *const names[] = {
            "crud_list",         "crud_get",           "crud_create",         "crud_modify",
            "crud_reorder",      "crud_delete",        "page_get",            "page_modify",
            "schema",            "getschemaconfig",    "schemaserial",        "default_config",
            "upgrade_config",    "export_config",      "head_export_config",  "import_config",
            "vpack_schema",      "vpack_put_schema",   "vpack_export_config", "vpack_import_config",
            "invalid_rest_request",
        };
        QStringList result;
        for (const char *name : names)
            result.append(QStringLiteral(":/workflows/%1.workflow").arg(QLatin1String(name)));
        return result;
    }();
    return paths;
}

} // namespace vrk::workflow
