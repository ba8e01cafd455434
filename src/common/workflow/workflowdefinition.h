#pragma once
// A workflow definition as the block loop reads it, and the loader that
// reads and checks every definition once, when it is built.
//
//   vrk::workflow::WorkflowDefinitionLoader loader(
//       vrk::workflow::WorkflowDefinitionLoader::embeddedPaths(), &creators);   // throws on a bad file
//   const WorkflowDefinition *d = loader.load(":/workflows/crud_list.workflow", nullptr);
//   d->matchRestTrigger(0, "/admin/config/user");   // true
//
// A definition file (JSON):
//
//   {"triggers": {"rest": {"method": "GET", "url": "/admin/config/(\\w+)"}},
//    "blocks": {"start": {"type": "ValidateSession", "options": {...},
//                         "transition": {"default": "list", "error": "authenticationError",
//                                        "%errorMessage% == 'DB'": "errorDB"}}, ...}}
//
// The URL expression is written without anchors; the trigger test and the
// capture groups use it anchored to the whole path, while urlExpression()
// keeps the written text for the front end's routes.
//
// Thread safety: definitions and the loader are read-only after
// construction; any thread may read them.

#include <QByteArray>
#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <vector>

#include "common/workflow/workflowcontext.h"

namespace vrk::workflow {

// Request method number (FrontendMsg head) to name: GET, POST, PUT, DELETE, HEAD.
const QStringList &methodNames();

struct BlockDefinition
{
    QString typeName;
    QString defaultTarget;
    QString errorTarget;
    // Expression text to target; QMap keeps UTF-16 code-unit order.
    QMap<QString, QString> expressionTransitions;
    QVariantMap options;
};

class WorkflowDefinition
{
public:
    // Null when there is no block of that name.
    const BlockDefinition *block(const QString &name) const;
    bool matchRestTrigger(int method, const QByteArray &path) const;

    QString name;
    QMap<QString, BlockDefinition> blocks;
    QString triggerMethod;
    // As written (the front end's route pattern).
    QRegularExpression urlExpression;
    // The same pattern anchored to the whole path: the trigger test and
    // "rest.params".
    QRegularExpression anchoredUrlExpression;
};

class WorkflowDefinitionLoader
{
public:
    // Reads every path (a resource ":/..." or a file). Throws vrk::Exception
    // naming the file for a file that cannot be read or is not a JSON
    // object, a missing "start" block, a transition target that names no
    // block, a URL expression that does not compile, or, when creators is
    // given, a block type without a creator.
    WorkflowDefinitionLoader(const QStringList &paths, const BlockCreators *creators);
    virtual ~WorkflowDefinitionLoader();

    // The definition read from path, or null for a path it was not given.
    // The loader keeps it.
    virtual const WorkflowDefinition *load(const QString &path, WorkflowContext *context) const;

    const QStringList &paths() const { return m_paths; }

    // The definitions this program carries, ":/workflows/<name>", in the
    // order their routes are tried.
    static QStringList embeddedPaths();

    // Parses one definition text; throws as the constructor does.
    static std::unique_ptr<WorkflowDefinition> parse(const QString &name, const QByteArray &json,
                                                     const BlockCreators *creators);

private:
    QStringList m_paths;
    QMap<QString, std::shared_ptr<const WorkflowDefinition>> m_definitions;
};

} // namespace vrk::workflow
