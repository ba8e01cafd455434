/*
 * Builds nginx.conf for the REST front end from a template resource by replacing %NAME%
 * placeholders one after another across the whole text, and writes it together with the HTTPS
 * certificate chain and key as owner-only files. Every outside value is checked first, so none can
 * carry nginx syntax or a placeholder name that a later replacement would expand. Routes come from
 * the workflow manager's REST workflows, grouped by URL pattern into one location block each, with
 * rate limits from an ini file and cache headers chosen per pattern. It also derives the paths
 * nginx and its leftover handling use: prefix, configuration, program, pid file and program
 * record.
 */
#include "common/rest/frontend/restbackend.h"

#include "common/base/exception.h"
#include "common/config/restconfiguration.h"
#include "common/log/logger.h"
#include "common/rest/config/certmanager.h"
#include "common/workflow/baseworkflow.h"
#include "common/workflow/workflowmanager.h"
#include "platform/settings/privatefile.h"

#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>
#include <QMap>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSettings>
#include <QSslCertificate>


namespace vrk::rest {

namespace {

const QString kConfigTemplate = QStringLiteral(":/restconfig.tpl");
const QString kConfigFileName = QStringLiteral("nginx.conf");
const QString kLockFileName = QStringLiteral("nginx.lock");
const QString kRateFileName = QStringLiteral("nginx_rate_limit.ini");
const QString kResourceHandler = QStringLiteral("resource/resourcehandler.raw");
const QString kRestrictHandler = QStringLiteral("resource/restrict.raw");
const QString kCertFileName = QStringLiteral("https_cert.pem");
const QString kKeyFileName = QStringLiteral("https_key.pem");
const QString kClientBodyFolder = QStringLiteral("client-body");
const QString kServerRoot = QStringLiteral("html");
const QString kWorkerCount = QStringLiteral("1");
// Ours: the Lua init block hands the token to the request handler.
const QString kBackendTokenPlaceholder = QStringLiteral("%BACKEND_TOKEN%");
const QString kIncludedPlaceholder = QStringLiteral("%INCLUDED_CONFIG_LOCATION%");

// "<run-time folder>/<package><suffix>": nginx's pid file and our record
// beside it, in the folder private to the account.
QString runtimeFile(const QString &runtimeDirectory, const QString &package, const char *suffix)
{
    // With run-time folder "/run/a", package "pkg" and suffix "-nginx.pid" this gives
    // "/run/a/pkg-nginx.pid".
    return runtimeDirectory + QLatin1Char('/') + package + QLatin1String(suffix);
}

const QStringList &noStoreRoutes()
{
    // Matched by exact string equality against a route's pattern; listed routes get the no-store
    // headers, all others only no-cache.
    static const QStringList routes{
        QStringLiteral("/admin/config/(\\w+)"),  QStringLiteral("/admin/user"),
        QStringLiteral("/admin/user/(\\d+)"),    QStringLiteral("/admin/audit/(\\w+)"),
        QStringLiteral("/admin/userrights"),     QStringLiteral("/admin/userdirectory"),
        QStringLiteral("/admin/userdirectory/(\\d+)"), QStringLiteral("/admin/role"),
        QStringLiteral("/admin/role/(\\d+)"),    QStringLiteral("/user"),
    };
    return routes;
}

const QString kLocalEndpoint = QStringLiteral("location ~ \"^/_$\" {\n\t\t\tallow 127.0.0.1;\n\t\t\tdeny all;\n"
                                              "\t\t\tadd_header Cache-Control no-cache;\n"
                                              "\t\t\tcontent_by_lua_file %RESOURCEHANDLER_PATH%;\n\t\t}");
// Used for routes outside a non-empty restricted list: every request to them gets status 500.
const QString kRestrictedBlock = QStringLiteral("location ~ \"^%URL%$\" {%LIMIT%\n\t\t\treturn 500;\n\t\t\t%HEADERS%\n"
                                                "\t\t\tcontent_by_lua_file %RESOURCEHANDLER_PATH%;\n\t\t}\n\n\t\t");
// A method not in the route's list is answered with 404 before the handler runs.
const QString kRouteBlock =
    QStringLiteral("location ~ \"^%URL%$\" {%LIMIT%\n"
                   "\t\t\tif ( $request_method !~ ^(%METHOD%)$ ) {\n\t\t\t\treturn 404;\n\t\t\t}\n"
                   "\t\t\t%HEADERS%\n\t\t\tcontent_by_lua_file %RESOURCEHANDLER_PATH%;\n\t\t}\n\n\t\t");
const QString kNoStoreHeaders = QStringLiteral("more_set_headers 'Cache-Control: no-cache, no-store';\n"
                                               "\t\t\tmore_set_headers 'Pragma: no-cache';\n"
                                               "\t\t\tmore_set_headers 'Expires: 0';");
const QString kNoCacheHeader = QStringLiteral("more_set_headers 'Cache-Control: no-cache';");

// 0 when absent, not a number or not above 0.
qint64 rateOf(const QSettings &rates, const QString &key)
{
    bool ok = false;
    // The value is read as text, so "120" gives 120 while "abc", "0" and "-5" all give 0.
    const qint64 rate = rates.value(key).toString().toLongLong(&ok);
    return ok && rate > 0 ? rate : 0;
}

QString rateZone(const QString &zone, qint64 rate)
{
    if (rate <= 0)
        return QString();
    // For zone "max_login_request" and rate 120 this yields "limit_req_zone $binary_remote_addr
    // zone=max_login_request:10m rate=120r/m;"; a rate of 0 leaves the placeholder empty.
    return QStringLiteral("limit_req_zone $binary_remote_addr zone=%1:10m rate=%2r/m;").arg(zone).arg(rate);
}

// nginx reads these as syntax wherever they stand: quotes end an argument,
// ';', '{' and '}' end a directive or open a block, '#' starts a comment,
// '$' names a variable, a backslash takes the next character literally,
// blanks and line breaks separate arguments. A value holding one could add
// directives that nginx, started as root, would run; no folder needs them.
bool holdsSyntax(const QString &value, bool backslashDoubled)
{
    for (const QChar ch : value) {
        if (ch.isSpace() || ch.category() == QChar::Other_Control)
            return true;
        switch (ch.unicode()) {
        case '"':
        case '\'':
        case ';':
        case '{':
        case '}':
        case '#':
        case '$':
            return true;
        case '\\':
            // Only the log path passes true, because its backslashes are doubled where it is
            // inserted.
            if (!backslashDoubled)
                return true;
            break;
        default:
            break;
        }
    }
    return false;
}

// Placeholders are replaced one after the other in the whole text, so a
// name of one in a value would be replaced by a later step.
bool holdsPlaceholder(const QString &value)
{
    // Matches names such as "%PACKAGE%" anywhere in the value.
    static const QRegularExpression placeholder(QStringLiteral("%[A-Z_]+%"));
    return placeholder.match(value).hasMatch();
}

bool fitsConfiguration(const QString &value, bool backslashDoubled = false)
{
    return !holdsSyntax(value, backslashDoubled) && !holdsPlaceholder(value);
}

// For the message: a line break in a value must not start a log line.
QString shown(const QString &value)
{
    QString text;
    for (const QChar ch : value) {
        if (ch.category() == QChar::Other_Control)
            text += QStringLiteral("\\x%1").arg(ch.unicode(), 2, 16, QLatin1Char('0'));
        else
            text += ch;
    }
    return text;
}

// An included pattern may arrive quoted, as the default one is written.
QString unquoted(const QString &pattern)
{
    if (pattern.size() >= 2 && pattern.startsWith(QLatin1Char('"')) && pattern.endsWith(QLatin1Char('"')))
        return pattern.mid(1, pattern.size() - 2);
    return pattern;
}

// A route's pattern stands in double quotes, its methods in a bare regular
// expression.
bool isSafeMethod(const QString &method)
{
    for (const QChar ch : method) {
        // Only ASCII letters, digits, '_' and '-' pass, so "GET" fits while "GET|PUT" does not,
        // since '|' would add an alternative to the joined method expression.
        if (ch.unicode() > 127 || !(ch.isLetterOrNumber() || ch == QLatin1Char('_') || ch == QLatin1Char('-')))
            return false;
    }
    return !method.isEmpty();
}

// A placeholder name in a pattern would be replaced by a later pass, and
// some values carry quotes of their own. Backslashes stay: the patterns use
// them (\\w, \\d), and the "$" after a pattern keeps one from escaping the
// closing quote.
bool isSafePattern(const QString &pattern)
{
    for (const QChar ch : pattern) {
        if (ch == QLatin1Char('"') || ch.category() == QChar::Other_Control)
            return false;
    }
    return !holdsPlaceholder(pattern);
}

} // namespace

QString RestBackend::configFilePath() const
{
    return configFileIn(configDirectory);
}

QString RestBackend::configFileIn(const QString &configDirectory)
{
    return QDir(configDirectory).filePath(kConfigFileName);
}

QStringList RestBackend::workerTempFolders()
{
    return {kClientBodyFolder, QStringLiteral("proxy-temp"), QStringLiteral("fastcgi-temp"),
            QStringLiteral("uwsgi-temp"), QStringLiteral("scgi-temp")};
}

QString RestBackend::pidFilePath() const
{
    return runtimeFile(runtimeDirectory, packageName, "-nginx.pid");
}

QString RestBackend::programRecordPath() const
{
    return runtimeFile(runtimeDirectory, packageName, "-nginx.program");
}

platform::NginxLeftovers::Paths RestBackend::frontendPaths() const
{
    const QStringList arguments = frontendArguments();
    // Positions 1 and 3 of frontendArguments fill the prefix and configuration fields, so that
    // list must hold at least four entries.
    return {arguments.at(1), arguments.at(3), nginxProgram(), pidFilePath(), programRecordPath()};
}

platform::NginxLeftovers::Paths RestBackend::frontendPaths(const config::RestConfiguration &settings,
                                                           const QString &configDirectory)
{
    const QString runtime = settings.runtimeDirectory();
    // Uses the default package name rather than an instance's, so the paths can be built without a
    // RestBackend.
    const QString package = QLatin1String(kDefaultPackageName);
    return {QDir::toNativeSeparators(frontendPrefix(settings)), QDir::toNativeSeparators(configFileIn(configDirectory)),
            nginxProgramIn(settings.nginxLibraryPath()), runtimeFile(runtime, package, "-nginx.pid"),
            runtimeFile(runtime, package, "-nginx.program")};
}

QString RestBackend::readConfigTemplate()
{
    QFile file(kConfigTemplate);
    if (!file.open(QIODevice::ReadOnly))
        fail(new ConfigException(
            QStringLiteral("Can not read REST server configuration template from file '%1'").arg(kConfigTemplate)));
    VRK_LOG(Log::LevelDebug, 54, "common.base", "Opened REST config file template",
            logField("filename", kConfigTemplate));
    // Latin-1 maps each byte to one character; the text is encoded as UTF-8 when written.
    return QString::fromLatin1(file.readAll());
}

// The key, the certificate and nginx.conf (which carries the token) are
// created owner-only next to their target and renamed over it: no other
// account ever holds a handle on them, and a link planted at the target is
// replaced, not followed.
bool RestBackend::writeProtectedFile(const QString &path, const QByteArray &bytes)
{
    switch (platform::writePrivateFile(path, bytes)) {
    case platform::PrivateFileWrite::Written:
        return true;
    case platform::PrivateFileWrite::CannotCreate:
        VRK_LOG(Log::LevelWarning, 2905, "common.rest", "Can not open file for writing", logField("filePath", path),
                logField("error", int(QFileDevice::OpenError)));
        return false;
    case platform::PrivateFileWrite::CannotWrite:
        // Falls through to the write-error log below, as does any result not named in the switch.
        break;
    }
    VRK_LOG(Log::LevelWarning, 2906, "common.rest", "Can not write data to file", logField("filePath", path),
            logField("error", int(QFileDevice::WriteError)));
    return false;
}

void RestBackend::writeNginxConfig(const QByteArray &bytes)
{
    const QString path = configFilePath();
    const QString failure = QStringLiteral("Can not write REST server configuration to file '%1'").arg(path);
    // It carries the token, so it is written as the key is.
    const platform::PrivateFileWrite written = platform::writePrivateFile(path, bytes);
    // The "opened" message is logged only once the file could be created; a later write failure is
    // reported afterwards.
    if (written == platform::PrivateFileWrite::CannotCreate)
        fail(new ConfigException(failure));
    VRK_LOG(Log::LevelDebug, 52, "common.base", "Opened target config file", logField("filename", path));
    if (written != platform::PrivateFileWrite::Written)
        fail(new ConfigException(failure));
    VRK_LOG(Log::LevelInfo, 53, "common.base", "REST config written", logField("restPort", restPort),
            logField("restHost", restAddress.toString()), logField("restSocketPath", restSocketPath));
}

void RestBackend::generateNginxConfig()
{
    bool https;
    QString certificateName;
    bool welcome;
    QVector<QString> restricted;
    {
        QMutexLocker lock(&m_restrictedMutex);
        https = httpsEnabled;
        certificateName = certName;
        welcome = welcomeWizard;
        restricted = m_restrictedUrls;
    }

    QString text = readConfigTemplate();
    const auto refuse = [this](const QString &setting, const QString &value) {
        fail(new ConfigException(QStringLiteral("Can not write %1 '%2' into REST server configuration: nginx would "
                                                "read part of it as configuration")
                                     .arg(setting, shown(value))));
    };
    // Each setting is checked against the rules nginx would apply to it; a failing one is reported
    // through refuse with its name and its value made printable.
    const struct
    {
        const char *setting;
        QString value;
        bool fits;
    } values[] = {
        {"package name", packageName, fitsConfiguration(packageName)},
        {"run-time folder", runtimeDirectory, fitsConfiguration(runtimeDirectory)},
        // Its backslashes are doubled as it is written.
        {"log file", nginxLogPath, fitsConfiguration(nginxLogPath, true)},
        {"nginx library folder", nginxLibraryPath, fitsConfiguration(nginxLibraryPath)},
        // The default is the placeholder itself, replaced below.
        {"included configuration", includedConfig,
         includedConfig == kIncludedPlaceholder || fitsConfiguration(unquoted(includedConfig))},
        {"static content folder", staticContentPath, fitsConfiguration(staticContentPath)},
        {"REST address", restAddress.toString(), fitsConfiguration(restAddress.toString())},
    };
    // All settings are checked before any text is filled in.
    for (const auto &value : values) {
        if (!value.fits)
            refuse(QLatin1String(value.setting), value.value);
    }
    // Before anything is inserted, so no inserted value can pull the token in.
    text.replace(kBackendTokenPlaceholder, m_backendToken);
    QString ssl;
    QString hsts;

    if (https) {
        if (!certManager)
            fail(new ConfigException(QStringLiteral("Certificate manager missing")));
        const std::optional<CertManager::Certificate> entry = certManager->findCertificate(certificateName);
        // The absolute folder is checked only when a certificate exists, since only then are its
        // paths written, inside quotes, into the ssl directives.
        const QDir folder(QFileInfo(configDirectory).absoluteFilePath());
        const QString certPath = folder.absoluteFilePath(kCertFileName);
        const QString keyPath = folder.absoluteFilePath(kKeyFileName);
        if (entry && !fitsConfiguration(folder.absolutePath()))
            refuse(QStringLiteral("configuration folder"), folder.absolutePath());
        // An unknown certificate name turns HTTPS off: ssl stays empty, the SSL placeholders are
        // cleared below and the listen line has no "ssl".
        if (!entry) {
            VRK_LOG(Log::LevelWarning, 2910, "common.rest", "Invalid certificate name, not enabling HTTPS",
                    logField("certName", certificateName));
        } else {
            VRK_LOG(Log::LevelDebug, 2911, "common.base", "Writing SSL certificate to file",
                    logField("filename", certPath));
            QByteArray chain;
            // The chain's certificates are written one after another as PEM blocks in a single
            // file.
            for (const QSslCertificate &certificate : entry->chain)
                chain += certificate.toPem();
            if (!writeProtectedFile(certPath, chain))
                fail(new ConfigException(QStringLiteral("Can not write certificate to file '%1'").arg(certPath)));
            VRK_LOG(Log::LevelDebug, 2904, "common.base", "Writing SSL key to file", logField("filename", keyPath));
            if (!writeProtectedFile(keyPath, entry->key))
                fail(new ConfigException(QStringLiteral("Can not write SSL key to file '%1'").arg(keyPath)));
            text.replace(QStringLiteral("%SSL_CERTIFICATES%"),
                         QStringLiteral("ssl_certificate \"%1\"; ssl_certificate_key \"%2\";").arg(certPath, keyPath));
            text.replace(QStringLiteral("%SSL_PROTOCOL%"), QStringLiteral("ssl_protocols TLSv1.2;"));
            text.replace(QStringLiteral("%SSL_CIPHER_ON%"), QStringLiteral("ssl_prefer_server_ciphers on;"));
            text.replace(QStringLiteral("%SSL_CIPHER%"), QStringLiteral("ssl_ciphers HIGH:!aNULL:!MD5;"));
            ssl = QStringLiteral("ssl");
            // A max-age of 31536000 seconds is 365 days of 86400 seconds.
            hsts = QStringLiteral("more_set_headers 'Strict-Transport-Security: max-age=31536000; includeSubDomains';");
        }
    }

    text.replace(QStringLiteral("%HSTS_HEADER%"), hsts);
    text.replace(QStringLiteral("%NOSNIFF%"), QStringLiteral("add_header X-Content-Type-Options nosniff;"));
    text.replace(QStringLiteral("%XSS%"),
                 QStringLiteral("add_header X-XSS-Protection \"%1\";").arg(QStringLiteral("1; mode=block")));
    text.replace(QStringLiteral("%REFERRER%"),
                 QStringLiteral("add_header Referrer-Policy \"%1\";")
                     .arg(QStringLiteral("no-referrer, strict-origin-when-cross-origin")));
    // Empty ssl means HTTPS was off or had no certificate, so the SSL placeholders are removed.
    if (ssl.isEmpty()) {
        for (const char *placeholder : {"%SSL_CERTIFICATES%", "%SSL_PROTOCOL%", "%SSL_CIPHER_ON%", "%SSL_CIPHER%"})
            text.replace(QLatin1String(placeholder), QString());
    }

    const QString port = QString::number(restPort);
    QString listen;
    if (restAddress == QHostAddress(QHostAddress::Any))
        listen = QStringLiteral("%1 %2; listen [::]:%1 %2").arg(port, ssl);
    else if (restAddress.protocol() == QAbstractSocket::IPv6Protocol)
        listen = QStringLiteral("[%1]:%2 %3").arg(restAddress.toString(), port, ssl);
    else
        listen = QStringLiteral("%1:%2 %3").arg(restAddress.toString(), port, ssl);
    text.replace(QStringLiteral("%REST_ADDRESS%"), listen);

    text.replace(QStringLiteral("%REST_PID%"), QLatin1Char('"') + pidFilePath() + QLatin1Char('"'));
    // Drops the package name's first character: "xabc" becomes "abc".
    text.replace(QStringLiteral("%REST_USER%"), packageName.mid(1));
    text.replace(QStringLiteral("%REST_LOCK%"), kLockFileName);
    text.replace(QStringLiteral("%CLIENT_BODY_TEMP_PATH%"), kClientBodyFolder);
    // "C:\logs\a.log" is written as "C:\\logs\\a.log", which is why the log path's single
    // backslashes passed the check.
    text.replace(QStringLiteral("%LOG_LOCATION%"),
                 QString(nginxLogPath).replace(QLatin1Char('\\'), QStringLiteral("\\\\")));
    text.replace(QStringLiteral("%WORKER_COUNT%"), kWorkerCount);
    // Under root nginx would switch its workers to "nobody", an account
    // other programs share, and any of them could take the REST port's
    // socket from a worker.
    text.replace(QStringLiteral("%WORKER_USER%"), workerAccount().directive());

    // Ordered by pattern; QString's operator< is the ordinal UTF-16 order.
    QMap<QString, QStringList> routes;
    // Workflows without a method or pattern add no route; each returned workflow is deleted once
    // both are read.
    if (workflowManager) {
        const QList<workflow::BaseWorkflow *> workflows = workflowManager->restWorkflows();
        for (workflow::BaseWorkflow *workflow : workflows) {
            const QString method = workflow->triggerMethod();
            const QString pattern = workflow->urlExpression().pattern();
            if (!method.isEmpty() && !pattern.isEmpty())
                routes[pattern].append(method);
            delete workflow;
        }
    }
    // Every pattern and method is checked before any route is written.
    for (auto route = routes.constBegin(); route != routes.constEnd(); ++route) {
        if (!isSafePattern(route.key()))
            refuse(QStringLiteral("REST route"), route.key());
        for (const QString &method : route.value()) {
            if (!isSafeMethod(method))
                refuse(QStringLiteral("REST route method"), method);
        }
    }

    // A missing file or key reads as no value, which rateOf turns into 0, so that limit is left
    // out.
    const QSettings rates(QDir(nginxLibraryPath).filePath(kRateFileName), QSettings::IniFormat);
    const qint64 loginRate = rateOf(rates, QStringLiteral("max_login_request"));
    const qint64 scanRate = rateOf(rates, QStringLiteral("max_scan_request"));
    text.replace(QStringLiteral("%MAX_LOGIN_REQUEST%"), rateZone(QStringLiteral("max_login_request"), loginRate));
    text.replace(QStringLiteral("%MAX_SCAN_REQUEST%"), rateZone(QStringLiteral("max_scan_request"), scanRate));

    QString locations = kLocalEndpoint;
    for (auto route = routes.constBegin(); route != routes.constEnd(); ++route) {
        const QString &pattern = route.key();
        // An empty restricted list serves all routes normally; a non-empty one serves only its own
        // patterns and answers the rest with 500.
        QString block = !restricted.isEmpty() && !restricted.contains(pattern) ? kRestrictedBlock : kRouteBlock;
        QString limit;
        // Only the exact patterns "/login", "/(file|process)" and "/file/sync" get a zone, and
        // only when that zone's rate is above 0.
        if (pattern == QLatin1String("/login") && loginRate > 0)
            limit = QStringLiteral("\n\t\t\tlimit_req zone=max_login_request;\n\t\t\t");
        else if ((pattern == QLatin1String("/(file|process)") || pattern == QLatin1String("/file/sync"))
                 && scanRate > 0)
            limit = QStringLiteral("\n\t\t\tlimit_req zone=max_scan_request;\n\t\t\t");
        block.replace(QStringLiteral("%LIMIT%"), limit);
        block.replace(QStringLiteral("%URL%"), pattern);
        // Methods ["GET", "POST"] become "GET|POST" inside ^(GET|POST)$.
        block.replace(QStringLiteral("%METHOD%"), route.value().join(QLatin1Char('|')));
        block.replace(QStringLiteral("%HEADERS%"),
                      noStoreRoutes().contains(pattern) ? kNoStoreHeaders : kNoCacheHeader);
        locations += block;
    }
    // The locations go in before the handler path is replaced next, since each block still holds
    // %RESOURCEHANDLER_PATH%.
    text.replace(QStringLiteral("%RESOURCES%"), locations);

    text.replace(QStringLiteral("%RESOURCEHANDLER_PATH%"), kResourceHandler);
    text.replace(QStringLiteral("%RESTRICTHANDLER_PATH%"), kRestrictHandler);
    text.replace(QStringLiteral("%NGINX_SERVER_ROOT%"), kServerRoot);
    text.replace(kIncludedPlaceholder, includedConfig);
    text.replace(kIncludedPlaceholder,
                 QLatin1Char('"') + nginxLibraryPath + QStringLiteral("/*.conf\""));
    text.replace(QStringLiteral("%INCLUDED_CORE_CONFIG_STATUS%"),
                 QLatin1Char('"') + nginxLibraryPath + QStringLiteral("/built-in/*.conf\""));
    text.replace(QStringLiteral("%PACKAGE%"), packageName);
    // Empty redirects to "/"; otherwise the folder is served through an alias in single quotes.
    text.replace(QStringLiteral("%STATIC_CONTENT_PATH%"), staticContentPath.isEmpty()
                                                               ? QStringLiteral("return 302 /")
                                                               : QStringLiteral("alias '%1'").arg(staticContentPath));
    // The welcome page is served only when the wizard is on and no restricted list is set;
    // otherwise requests for it are rewritten to "/".
    text.replace(QStringLiteral("%WELCOME_WIZARD%"), welcome && restricted.isEmpty()
                                                          ? QStringLiteral("rewrite ^/(index.html)?$ /welcome/;")
                                                          : QStringLiteral("rewrite ^/welcome/(index.html)?$ /;"));

    writeNginxConfig(text.toUtf8());
}

} // namespace vrk::rest
