#pragma once
// Holds the loaded extension modules by name and calls their entry points
// (zel_abi.h) with Qt variant maps.
//
//   vrk::Extension::ExtensionManager manager(installFolder);
//   manager.load(QStringLiteral("dbpg"));      // <installFolder>/extensions/libdbpg.so
//   manager.setup(ExtensionManager::databaseModulesConfig(connection));
//   QVariantMap answer;
//   manager.invoke({{"module", "dbpg"}, {"mid", 1010}, {"input", input}}, answer);
//
// Modules are loaded only by absolute path from the installation's
// "extensions" folder, never through a library search path.
//
// Thread safety: load runs before any call, and setup once, before the
// calls that need its results. Only load changes the modules' map, so once
// the loads are done invoke and book may be called from any thread at once,
// also while setup runs on another (a stop that must reach a module whose
// set-up waits); setupResult once setup has returned. The modules stay
// loaded as long as the manager.

#include "common/extension/zel_abi.h"

#include <QLibrary>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <memory>

namespace vrk {
namespace Extension {

class ExtensionManager : public QObject
{
    Q_OBJECT

public:
    explicit ExtensionManager(const QString &installationFolder = QString(), QObject *parent = nullptr);
    ~ExtensionManager() override;

    // The folder whose "extensions" subfolder holds the modules; must be absolute.
    void setInstallationFolder(const QString &folder);
    QString installationFolder() const { return m_installationFolder; }
    // Absolute path of a module's file: <installation>/extensions/lib<name>.so.
    QString modulePath(const QString &name) const;

    // Loads lib<name>.so and appends the name to the set-up order. Throws
    // vrk::Exception when the name, the folder or the file is unusable.
    void load(const QString &name);
    QStringList moduleNames() const { return m_names; }

    void setup(const QVariantMap &config);
    QVariant setupResult(const QString &name) const;

    void invoke(const QVariantMap &request, QVariantMap &answer);
    void book(const QVariantMap &request, zel_callback callback, void *context, QVariantMap &answer);

    static QVariantMap databaseModulesConfig(const QVariantMap &config);

private:
    // Entry points are resolved once at load: QLibrary::resolve takes a
    // global lock, which every database command would otherwise pay twice.
    struct Module
    {
        std::shared_ptr<QLibrary> library;
        zel_invoke_fn invoke = nullptr;
        zel_book_fn book = nullptr;
        zel_free_fn free = nullptr;
    };

    const Module &module(const QVariantMap &request, QString *name) const;

    QString m_installationFolder;
    QMap<QString, Module> m_libraries;
    QStringList m_names;
    QVariantMap m_setupResults;
};

} // namespace Extension
} // namespace vrk
