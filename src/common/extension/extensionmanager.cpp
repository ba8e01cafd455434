/*
 * Loads extension modules from one fixed folder and routes calls to them. load checks the name and
 * path, maps the library and resolves its invoke, book and free entry points into a Module kept by
 * name. It also appends the name to a list that fixes the set-up order. setup then calls each
 * module's zel_setup in that order and keeps the answers, while invoke and book pick the module
 * named by the request's "module" key. Every answer map passes through takeAnswer, which takes its
 * contents and then hands it to the module's own free function.
 */
#include "common/extension/extensionmanager.h"

#include "common/base/exception.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace vrk {
namespace Extension {

namespace {

// The request key that selects the module; it is also removed from stored set-up answers.
const QString kModuleKey = QStringLiteral("module");

// A module answer may be null; the callers always expect a map, so a null
// answer reads as an empty one and is never handed to zel_free.
QVariantMap takeAnswer(QVariantMap *answer, zel_free_fn freeAnswer)
{
    if (!answer)
        return QVariantMap();
    // The swap moves the contents out without copying, so the module's map is empty when its free
    // function releases it.
    QVariantMap taken;
    taken.swap(*answer);
    // Only the local copy of the pointer is passed, so the caller's variable keeps its value and
    // is not read again after this call.
    freeAnswer(&answer);
    return taken;
}

} // namespace

ExtensionManager::ExtensionManager(const QString &installationFolder, QObject *parent)
    : QObject(parent), m_installationFolder(installationFolder)
{
}

// Libraries stay mapped until the process ends: a module may still run a
// thread or hold a callback, and unmapping its code under it would crash.
ExtensionManager::~ExtensionManager() = default;

void ExtensionManager::setInstallationFolder(const QString &folder)
{
    m_installationFolder = folder;
}

QString ExtensionManager::modulePath(const QString &name) const
{
    // The name is inserted as given; load checks it before building the path.
    return QDir(m_installationFolder).filePath(QStringLiteral("extensions/lib%1.so").arg(name));
}

void ExtensionManager::load(const QString &name)
{
    // The name becomes part of a path: letters, digits, '_' and '-' only.
    static const QRegularExpression validName(QStringLiteral("^[A-Za-z0-9_-]+$"));
    if (!validName.match(name).hasMatch())
        throw Exception(QStringLiteral("Invalid extension name '%1'").arg(name));
    // A relative folder would resolve against the working directory.
    if (m_installationFolder.isEmpty() || !QDir::isAbsolutePath(m_installationFolder))
        throw Exception(QStringLiteral("Extension folder must be an absolute path: '%1'").arg(m_installationFolder));
    // Loading the same name a second time throws instead of replacing the mapped library.
    if (m_libraries.contains(name))
        throw Exception(QStringLiteral("Extension '%1' is already loaded").arg(name));

    const QString path = QDir::cleanPath(modulePath(name));
    // QLibrary would try other prefixes and suffixes for a missing file.
    if (!QFileInfo(path).isFile())
        throw Exception(QStringLiteral("Failed to load extension '%1': no file '%2'").arg(name, path));

    // Shared ownership lets copies of the Module, such as the one setup takes by value, refer to
    // the same library.
    auto library = std::make_shared<QLibrary>(path);
    if (!library->load())
        throw Exception(QStringLiteral("Failed to load extension '%1': %2").arg(name, library->errorString()));
    Module module;
    // A missing symbol resolves to null, which is not an error at load time. invoke and book throw
    // only when the entry they need is null, so a module may leave one out.
    module.invoke = reinterpret_cast<zel_invoke_fn>(library->resolve("zel_invoke"));
    module.book = reinterpret_cast<zel_book_fn>(library->resolve("zel_book"));
    module.free = reinterpret_cast<zel_free_fn>(library->resolve("zel_free"));
    module.library = std::move(library);
    m_libraries.insert(name, std::move(module));
    // m_names keeps the load order, which setup follows; the map itself is ordered by name.
    m_names.append(name);
}

void ExtensionManager::setup(const QVariantMap &config)
{
    for (const QString &name : qAsConst(m_names)) {
        const std::shared_ptr<QLibrary> library = m_libraries.value(name).library;
        // zel_setup and zel_free are resolved here, once per setup call, instead of being taken
        // from the Module.
        auto setupEntry = reinterpret_cast<zel_setup_fn>(library->resolve("zel_setup"));
        if (!setupEntry)
            throw Exception(QStringLiteral("Failed to resolve 'setup' method of extension '%1'").arg(name));
        auto freeEntry = reinterpret_cast<zel_free_fn>(library->resolve("zel_free"));
        if (!freeEntry)
            throw Exception(QStringLiteral("Failed to resolve 'free' method of extension '%1'").arg(name));

        // A module with no entry in config gets an empty map.
        const QVariantMap moduleConfig = config.value(name).toMap();
        QVariantMap *rawAnswer = nullptr;
        const zel_rc rc = setupEntry(&moduleConfig, &rawAnswer);
        // This is recorded before takeAnswer, because takeAnswer returns an empty map both for a
        // null answer and for an empty one.
        const bool answered = rawAnswer != nullptr;
        QVariantMap answer = takeAnswer(rawAnswer, freeEntry);
        // A negative rc stops the loop. Modules earlier in the order stay set up with their
        // results stored, and later ones are not set up. The error text is empty when the answer
        // has no "error" key.
        if (rc < 0) {
            throw Exception(QStringLiteral("Extension setting up failed: extension: '%1', rc: '%2', error: '%3'")
                                .arg(name, QString::number(rc), answer.value(QStringLiteral("error")).toString()));
        }
        // Only a module that answered gets a stored result, with its "rc" and "module" keys
        // removed.
        if (answered) {
            answer.remove(QStringLiteral("rc"));
            answer.remove(kModuleKey);
            m_setupResults.insert(name, answer);
        }
    }
}

QVariant ExtensionManager::setupResult(const QString &name) const
{
    // An unknown name, or a module that gave no answer, yields an invalid QVariant.
    return m_setupResults.value(name);
}

const ExtensionManager::Module &ExtensionManager::module(const QVariantMap &request, QString *name) const
{
    *name = request.value(kModuleKey).toString();
    // A missing key and an empty string both throw, and name is set in either case for the
    // callers' messages.
    if (name->isEmpty())
        throw Exception(QStringLiteral("'module' key missed"));
    const auto it = m_libraries.constFind(*name);
    if (it == m_libraries.constEnd())
        throw Exception(QStringLiteral("Extension '%1' not found").arg(*name));
    // The reference stays valid while no load runs, since only load changes m_libraries.
    return it.value();
}

void ExtensionManager::invoke(const QVariantMap &request, QVariantMap &answer)
{
    QString name;
    const Module &module = this->module(request, &name);
    if (!module.invoke)
        throw Exception(QStringLiteral("'invoke' method is missed from extension '%1'").arg(name));
    if (!module.free)
        throw Exception(QStringLiteral("'free' method is missed from extension '%1'").arg(name));

    QVariantMap *rawAnswer = nullptr;
    // The return code is not checked. answer is replaced by the module's answer, or emptied when
    // the module gave none.
    module.invoke(&request, &rawAnswer);
    answer = takeAnswer(rawAnswer, module.free);
}

void ExtensionManager::book(const QVariantMap &request, zel_callback callback, void *context, QVariantMap &answer)
{
    QString name;
    const Module &module = this->module(request, &name);
    if (!module.book)
        throw Exception(QStringLiteral("'book' method is missed from extension '%1'").arg(name));
    if (!module.free)
        throw Exception(QStringLiteral("'free' method is missed from extension '%1'").arg(name));

    QVariantMap *rawAnswer = nullptr;
    // callback and context go to the module unchanged, and the module calls callback with context
    // for each event.
    module.book(&request, callback, context, &rawAnswer);
    answer = takeAnswer(rawAnswer, module.free);
}

QVariantMap ExtensionManager::databaseModulesConfig(const QVariantMap &config)
{
    // Both database modules get the same configuration under their own names, which is the form
    // setup looks up.
    return {{QStringLiteral("dbpg"), config}, {QStringLiteral("dwpg"), config}};
}

} // namespace Extension
} // namespace vrk
