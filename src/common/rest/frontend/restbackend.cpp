/*
 * Sets up the nginx front-end manager from its settings, draws its connection token, wires the
 * three reload signals to their slots and joins the settings store as a listener. The restricted
 * URLs and the HTTPS and wizard values are kept under one mutex, because the store's listener call
 * arrives on the settings writer's thread. A change of those values asks for a reload through a
 * queued signal.
 */
#include "common/rest/frontend/restbackend.h"

#include "common/base/exception.h"
#include "common/config/restconfiguration.h"
#include "platform/system/systemrandom.h"

#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>

// The template and the Lua files live in this static library's resources,
// which are registered only on request.
static void initRestBackendResources()
{
    // Q_INIT_RESOURCE cannot be used inside a namespace, which is why this function sits at file
    // scope.
    Q_INIT_RESOURCE(restbackend);
}

namespace vrk::rest {

namespace {

const QString kSslPath = QStringLiteral("/admin/config/ssl");
const QString kWelcomeWizardPath = QStringLiteral("/admin/welcome_wizard");

constexpr int kTokenBytes = 32;

// The token is what lets a connection act as nginx, so it comes from the
// kernel's generator and nothing weaker.
QString drawBackendToken()
{
    unsigned char bytes[kTokenBytes];
    // A failed draw throws, so no manager is built without a token.
    if (!platform::drawSystemRandom(bytes, sizeof bytes))
        throw Exception(QStringLiteral("Can not draw the front end's token"));
    // 32 bytes give 64 lowercase hex characters.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes), kTokenBytes).toHex());
}

QString withTrailingSlash(const QString &path)
{
    // Example: "/opt/x" becomes "/opt/x/", and "/opt/x/" stays as it is.
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

} // namespace

RestBackend::RestBackend(const config::RestConfiguration &settings, const QString &configDirectory,
                         const QString &dataDirectory, workflow::WorkflowManager *workflowManager,
                         CertManager *certManager, ConfigDb *configDb)
    : workflowManager(workflowManager),
      certManager(certManager),
      configDirectory(configDirectory),
      m_configDb(configDb),
      m_backendToken(drawBackendToken())
{
    restAddress = settings.restAddress();
    restPort = settings.restPort();
    restSocketPath = settings.restSocketName();
    nginxPrefix = frontendPrefix(settings);
    nginxLibraryPath = settings.nginxLibraryPath();
    runtimeDirectory = settings.runtimeDirectory();
    includedConfig = settings.includedRestConfig();
    // The alias location maps a URL folder onto this one; without the
    // trailing slash "/static../x" would reach the folder's siblings.
    const QString staticContent = settings.staticContentDirectory();
    // An unset path, or one that is not a folder, leaves staticContentPath empty.
    if (!staticContent.isEmpty() && QFileInfo(staticContent).isDir())
        staticContentPath = withTrailingSlash(staticContent);
    nginxLogPath = QDir(dataDirectory).filePath(QStringLiteral("logs/nginx.log"));
    logRotation = settings.nginxLogRotation();
    initRestBackendResources();

    // The connection is queued, so an emit from any thread returns at once and the slot runs later
    // in the event loop of the thread the manager belongs to.
    connect(this, &RestBackend::reloadConfig_signal, this, &RestBackend::reloadConfig_slot, Qt::QueuedConnection);
    connect(this, &RestBackend::reloadConfigWhenMigrationDone_signal, this,
            &RestBackend::reloadConfigWhenMigrationDone_slot, Qt::QueuedConnection);
    connect(this, &RestBackend::reloadConfigAndResetRestrictedUrl_signal, this,
            &RestBackend::reloadConfigAndResetRestrictedUrl_slot, Qt::QueuedConnection);

    if (m_configDb) {
        // The flag is set only after addListener, so a configurationChanged call made while
        // registering, with the thread not yet running, stores the values without asking for a
        // reload.
        m_configDb->addListener(this);
        m_reloadOnChange = true;
    }
}

RestBackend::~RestBackend() = default;

QString RestBackend::frontendPrefix(const config::RestConfiguration &settings)
{
    const QString prefix = settings.nginxPrefix();
    // An empty prefix falls back to the default folder, and either one gets a trailing slash.
    return withTrailingSlash(prefix.isEmpty() ? settings.defaultNginxDirectory() : prefix);
}

void RestBackend::setRestrictedUrls(const QVector<QString> &urls)
{
    QMutexLocker lock(&m_restrictedMutex);
    m_restrictedUrls = urls;
}

void RestBackend::setRestrictedUrls(const QStringList &urls)
{
    setRestrictedUrls(urls.toVector());
}

QVector<QString> RestBackend::restrictedUrls() const
{
    QMutexLocker lock(&m_restrictedMutex);
    return m_restrictedUrls;
}

void RestBackend::configurationChanged(const QString &path, const QVariantMap &document)
{
    bool changed = false;
    {
        QMutexLocker lock(&m_restrictedMutex);
        if (path == kSslPath) {
            // Example: enabled going from false to true with the same cert sets changed; the same
            // pair sent again leaves it false and asks for nothing.
            const bool enabled = document.value(QStringLiteral("enabled")).toBool();
            const QString cert = document.value(QStringLiteral("cert")).toString();
            changed = enabled != httpsEnabled || cert != certName;
            httpsEnabled = enabled;
            certName = cert;
        } else if (path == kWelcomeWizardPath) {
            // The stored flag is the inverse of "finished": finished true means no wizard.
            const bool open = !document.value(QStringLiteral("finished")).toBool();
            changed = open != welcomeWizard;
            welcomeWizard = open;
        }
    }
    // Before the thread runs, initialize() reads what was written here.
    if (changed && (m_reloadOnChange || isRunning()))
        emit reloadConfig_signal();
}

QStringList RestBackend::watchedPaths()
{
    return {kSslPath, kWelcomeWizardPath};
}

} // namespace vrk::rest
