// The front-end manager without servers: what it takes from the settings,
// and the nginx configuration, certificate and key it writes. Most cases
// generate from a probe template that puts each placeholder on a line of
// its own, so every value is compared whole; routes come from definition
// files written per test. The certificate chain is made by the openssl
// program.

#include "common/base/exception.h"
#include "common/config/restconfiguration.h"
#include "common/rest/config/baseconfig.h"
#include "common/rest/config/certmanager.h"
#include "common/rest/config/configdb.h"
#include "common/rest/frontend/restbackend.h"
#include "common/workflow/workflowfactory.h"
#include "common/workflow/workflowmanager.h"
#include "extensions/workflowblocks/workflowblocks.h"
#include "platform/nginx/nginxworkeraccount.h"
#include "support/log_capture.h"
#include "support/own_workers_account.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QTemporaryDir>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

using vrk::rest::CertManager;
using vrk::rest::RestBackend;

namespace {

::testing::Environment *const ownWorkersAccount =
    ::testing::AddGlobalTestEnvironment(new test::OwnWorkersAccount(QStringLiteral("qvx-config")));

// The settings come from public fields, so each test sets only the values it checks. The defaults
// are loopback on port 8008, a fixed socket path, empty prefix, library, runtime and static
// folders, and log rotation on. SetUp points the prefix, library and runtime at folders of its
// temporary tree.
class StubSettings : public vrk::config::RestConfiguration
{
public:
    QHostAddress address{QHostAddress::LocalHost};
    quint16 port = 8008;
    QString socketName = QStringLiteral("/run/quorvex/rest.sock");
    QString prefix;
    QString library;
    QString runtime;
    // The default is the placeholder's own name, not a path. FixedValuesOverHttp shows that this
    // value becomes the quoted "*.conf" pattern under the library folder.
    // ChosenValuesReachTheTemplate shows that any other text, including an empty one, is written
    // as it is.
    QString included = QStringLiteral("%INCLUDED_CONFIG_LOCATION%");
    QString staticContent;
    bool rotation = true;

    QHostAddress restAddress() const override { return address; }
    quint16 restPort() const override { return port; }
    QString restSocketName() const override { return socketName; }
    QString nginxPrefix() const override { return prefix; }
    QString nginxLibraryPath() const override { return library; }
    QString runtimeDirectory() const override { return runtime; }
    QString includedRestConfig() const override { return included; }
    QString staticContentDirectory() const override { return staticContent; }
    bool nginxLogRotation() const override { return rotation; }
};

// Generates from the given template; the real one when it is null.
class ProbeBackend : public RestBackend
{
public:
    using RestBackend::RestBackend;
    // Only a null string selects the shipped template, because the override tests isNull.
    // backend() always sets the probe text here, so a test that wants the shipped file must assign
    // QString() again, as ShippedTemplateLeavesNoPlaceholder does.
    QString templateText;

    QString readConfigTemplate() override
    {
        return templateText.isNull() ? RestBackend::readConfigTemplate() : templateText;
    }

    // The thread runs with its listener and timers but starts no nginx.
    bool withoutFrontend = false;

protected:
    // Without this override, start() would launch a real nginx.
    // LaterListenerReloadsOnChangesWhileRunning sets withoutFrontend so that the manager's thread
    // and its document handling run with no server process.
    void startFrontend() override
    {
        if (!withoutFrontend)
            RestBackend::startFrontend();
    }
};

// These keys must stay in the same order as the lines of kProbeTemplate. probeValues walks both in
// step and gives up at the first key that is not found at the current offset. RESOURCES has to be
// last, because its value spans many lines and ends only at the closing END line.
const char *const kProbeKeys[] = {
    "TOKEN", "ADDRESS", "SSL_CERTIFICATES", "SSL_PROTOCOL", "SSL_CIPHER_ON", "SSL_CIPHER", "HSTS", "NOSNIFF",
    "XSS", "REFERRER", "PID", "USER", "LOCK", "BODY", "LOG", "WORKERS", "WORKER_USER", "LOGIN_ZONE", "SCAN_ZONE", "HANDLER",
    "RESTRICT", "ROOT", "INCLUDED", "CORE", "PACKAGE", "STATIC", "WELCOME", "UNKNOWN", "LATIN1", "RESOURCES",
};

// Each placeholder stands alone after its key, so a compared value is exactly what the generator
// put in. UNKNOWN holds a name that is not a placeholder, to show it is left as it is. LATIN1
// carries a character above 127, to check the encoding of the output. END closes the multi-line
// RESOURCES value.
const QString kProbeTemplate = QString::fromUtf8(
    "TOKEN=%BACKEND_TOKEN%\nADDRESS=%REST_ADDRESS%\nSSL_CERTIFICATES=%SSL_CERTIFICATES%\n"
    "SSL_PROTOCOL=%SSL_PROTOCOL%\nSSL_CIPHER_ON=%SSL_CIPHER_ON%\nSSL_CIPHER=%SSL_CIPHER%\nHSTS=%HSTS_HEADER%\n"
    "NOSNIFF=%NOSNIFF%\nXSS=%XSS%\nREFERRER=%REFERRER%\nPID=%REST_PID%\nUSER=%REST_USER%\nLOCK=%REST_LOCK%\n"
    "BODY=%CLIENT_BODY_TEMP_PATH%\nLOG=%LOG_LOCATION%\nWORKERS=%WORKER_COUNT%\nWORKER_USER=%WORKER_USER%\n"
    "LOGIN_ZONE=%MAX_LOGIN_REQUEST%\n"
    "SCAN_ZONE=%MAX_SCAN_REQUEST%\nHANDLER=%RESOURCEHANDLER_PATH%\nRESTRICT=%RESTRICTHANDLER_PATH%\n"
    "ROOT=%NGINX_SERVER_ROOT%\nINCLUDED=%INCLUDED_CONFIG_LOCATION%\nCORE=%INCLUDED_CORE_CONFIG_STATUS%\n"
    "PACKAGE=%PACKAGE%\nSTATIC=%STATIC_CONTENT_PATH%\nWELCOME=%WELCOME_WIZARD%\nUNKNOWN=%NOT_A_PLACEHOLDER%\n"
    "LATIN1=caf\u00e9\nRESOURCES=%RESOURCES%\nEND\n");

// The probe's lines; RESOURCES runs up to the closing "END" line.
QMap<QString, QString> probeValues(const QString &text)
{
    // The values are keyed by probe name. Any missing, extra or reordered line makes the whole
    // result an empty map, and callers detect that with isEmpty or with mismatched values.
    QMap<QString, QString> values;
    // The offset advances past each consumed line. For "TOKEN=ab\nADDRESS=..." it moves from 0 to
    // 6 after the key, the value ends at the newline at 8, so the value is "ab" and the offset
    // becomes 9 for ADDRESS.
    int at = 0;
    for (const char *key : kProbeKeys) {
        const QString start = QString::fromLatin1(key) + QLatin1Char('=');
        // The key must start exactly at the offset, not just anywhere later in the text. This
        // keeps a value that happens to contain "KEY=" from being read as a line of its own.
        if (!text.midRef(at).startsWith(start))
            return {};
        at += start.size();
        // qstrcmp compares the C strings by content. A pointer comparison with the literal would
        // not reliably find the last key.
        const bool last = qstrcmp(key, "RESOURCES") == 0;
        // Only RESOURCES searches for the "\nEND\n" marker, so the embedded newlines and tabs of
        // its location blocks stay inside the one value.
        const int end = last ? text.indexOf(QStringLiteral("\nEND\n"), at) : text.indexOf(QLatin1Char('\n'), at);
        values.insert(QString::fromLatin1(key), text.mid(at, end - at));
        at = end + 1;
    }
    return values;
}

// Returns an empty array when the file cannot be opened, so a missing file and an empty file
// compare alike in the tests.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Succeeds only when the file opened and every byte was written. Truncate makes a shorter content
// fully replace a longer old one.
bool writeText(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// lstat reports a symbolic link's own mode rather than its target's, so a link never passes for an
// owner-only file. The mask keeps the permission bits together with setuid, setgid and sticky. On
// failure it returns 0, which no expected mode equals.
mode_t permissionsOf(const QString &path)
{
    struct stat status;
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return 0;
    return status.st_mode & 07777;
}

// Uses lstat as well, so a link pointing at a regular file, or a folder placed at the path, does
// not count.
bool isRegularFile(const QString &path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISREG(status.st_mode);
}

// One definition of a test route: a single block, so its type is all the
// loader checks.
struct Route
{
    // The definition file's name under the definitions folder. Routes are loaded in the order
    // useRoutes lists them.
    const char *file;
    // With a url but no method, the trigger is written without a method. RouteTest shows that such
    // a definition gets no location.
    const char *method; // null: no "method" key
    // Without a url the definition has no triggers key at all.
    const char *url;    // null: no trigger at all
};

// Builds the workflow JSON text by hand, so the url needs JSON escaping. Backslashes are doubled
// before quotes and newlines are escaped; if the order were reversed, the backslash added for a
// quote would be doubled again. For example, /a"b becomes /a\"b.
QByteArray definitionOf(const Route &route)
{
    QByteArray trigger;
    if (route.url) {
        trigger = QByteArray("\"triggers\": {\"rest\": {") +
                  (route.method ? QByteArray("\"method\": \"") + route.method + "\", " : QByteArray()) +
                  "\"url\": \"" +
                  QByteArray(route.url).replace("\\", "\\\\").replace("\"", "\\\"").replace("\n", "\\n") + "\"}}, ";
    }
    // A single block of type Empty is enough for the factory to accept the definition. The tests
    // only use its trigger.
    return "{" + trigger + R"("blocks": {"start": {"type": "Empty"}}})";
}

class GenerationTest : public ::testing::Test
{
protected:
    // Creates the folders the manager writes into or reads from. registerBlocks fills m_creators
    // so the factories can build the Empty block that every test definition uses.
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        // An ASSERT inside SetUp ends SetUp on failure, and gtest then skips the test body.
        for (const char *folder : {"config", "data", "lib", "run", "prefix", "definitions", "static"})
            ASSERT_TRUE(QDir(m_root.path()).mkpath(QString::fromLatin1(folder)));
        settings.prefix = path("prefix");
        settings.library = path("lib");
        settings.runtime = path("run");
        vrk::workflowblocks::registerBlocks(m_creators);
    }

    QString path(const QString &name) const { return m_root.filePath(name); }

    // Routes from definition files, in the given order.
    void useRoutes(std::initializer_list<Route> routes)
    {
        // Each route is written to its own file, and the paths are collected in the order given.
        // That is the order in which methods of the same pattern are joined.
        QStringList paths;
        for (const Route &route : routes) {
            const QString file = path(QStringLiteral("definitions/") + QString::fromLatin1(route.file));
            ASSERT_TRUE(writeText(file, definitionOf(route)));
            paths << file;
        }
        // The manager was given the old factory's pointer, so it is destroyed before the factory
        // is replaced. Otherwise it would briefly point at a freed factory.
        m_manager.reset();
        m_factory = std::make_unique<vrk::workflow::WorkflowFactory>(m_creators, &m_assets, paths);
        m_manager = std::make_unique<vrk::workflow::WorkflowManager>(m_factory.get());
    }

    // The embedded definitions, as the product serves them.
    void useEmbeddedRoutes()
    {
        m_manager.reset();
        // Without definition paths, the factory serves the definitions embedded in the program.
        m_factory = std::make_unique<vrk::workflow::WorkflowFactory>(m_creators, &m_assets);
        m_manager = std::make_unique<vrk::workflow::WorkflowManager>(m_factory.get());
    }

    // Tests that never call useRoutes or useEmbeddedRoutes pass a null manager.
    // FixedValuesOverHttp shows that this leaves only the loopback endpoint in RESOURCES. Both
    // optional collaborators default to null.
    std::unique_ptr<ProbeBackend> backend(CertManager *certificates = nullptr,
                                          vrk::rest::ConfigDb *configDb = nullptr)
    {
        // The config and data folders sit in the temporary tree, and nginx.conf is written into
        // the former. FailuresEndTheGeneration builds its manager directly to pass another config
        // folder.
        auto made = std::make_unique<ProbeBackend>(settings, path("config"), path("data"), m_manager.get(),
                                                   certificates, configDb);
        // Every manager starts with the probe template, so probe() can split its output line by
        // line.
        made->templateText = kProbeTemplate;
        return made;
    }

    // Generates; the failure's message, empty when there was none.
    static QString generate(RestBackend &backend)
    {
        try {
            backend.generateNginxConfig();
        } catch (const vrk::Exception &e) {
            EXPECT_TRUE(backend.failure() && backend.failure()->message() == e.message());
            return e.message();
        }
        return QString();
    }

    // Reads nginx.conf from the config folder, the path configFilePath() returns for these
    // settings.
    QByteArray written() const { return readAll(m_root.filePath("config/nginx.conf")); }
    QMap<QString, QString> probe() const { return probeValues(QString::fromUtf8(written())); }

    // Writes the rate file into the library folder SetUp configured. RateFileGivesZonesAndLimits
    // instead switches the library folder on each row.
    void setRates(const QByteArray &ini) { ASSERT_TRUE(writeText(path("lib/nginx_rate_limit.ini"), ini)); }

    // The tests change these values before calling backend(). MembersComeFromTheSettings shows the
    // manager's members matching the settings right after construction.
    StubSettings settings;

private:
    // Each test gets a fresh tree, removed when the fixture ends, so no generated file carries
    // over between tests.
    QTemporaryDir m_root;
    vrk::workflow::BlockCreators m_creators;
    vrk::AssetMap m_assets;
    // Declared before m_manager, so it is destroyed after it, since members are destroyed in
    // reverse order. The manager holds this factory's raw pointer.
    std::unique_ptr<vrk::workflow::WorkflowFactory> m_factory;
    std::unique_ptr<vrk::workflow::WorkflowManager> m_manager;
};

// Each row builds a new manager from changed settings. A trailing slash is added to the prefix if
// missing, and an empty prefix falls back to defaultNginxDirectory(). A static folder that does
// not exist, or an empty one, leaves staticContentPath empty.
TEST_F(GenerationTest, MembersComeFromTheSettings)
{
    // A non-loopback address and a port other than the default show that both values come from the
    // settings.
    settings.address = QHostAddress(QStringLiteral("192.0.2.7"));
    settings.port = 9443;
    const struct
    {
        QString prefix;
        QString staticContent;
        QString expectedPrefix;
        QString expectedStatic;
    } rows[] = {
        {path("prefix"), path("static"), path("prefix") + "/", path("static") + "/"},
        {path("prefix") + "/", path("static") + "/", path("prefix") + "/", path("static") + "/"},
        {QString(), path("missing"), settings.defaultNginxDirectory() + "/", QString()},
        {path("prefix"), QString(), path("prefix") + "/", QString()},
    };
    // The same manager fields are checked on every row. Only the prefix and the static folder
    // vary.
    for (const auto &row : rows) {
        SCOPED_TRACE((row.prefix + " " + row.staticContent).toStdString());
        settings.prefix = row.prefix;
        settings.staticContent = row.staticContent;
        auto made = backend();
        EXPECT_EQ(made->nginxPrefix, row.expectedPrefix);
        EXPECT_EQ(made->staticContentPath, row.expectedStatic);
        EXPECT_EQ(made->packageName, "quorvex");
        EXPECT_EQ(made->restAddress, QHostAddress(QStringLiteral("192.0.2.7")));
        EXPECT_EQ(made->restPort, 9443);
        EXPECT_EQ(made->restSocketPath, "/run/quorvex/rest.sock");
        EXPECT_EQ(made->nginxLibraryPath, path("lib"));
        EXPECT_EQ(made->runtimeDirectory, path("run"));
        EXPECT_EQ(made->configDirectory, path("config"));
        EXPECT_EQ(made->includedConfig, "%INCLUDED_CONFIG_LOCATION%");
        // The log path is derived from the data folder, not taken from the settings.
        EXPECT_EQ(made->nginxLogPath, path("data") + "/logs/nginx.log");
        EXPECT_TRUE(made->logRotation);
        EXPECT_EQ(made->configFilePath(), path("config") + "/nginx.conf");
        // The pid file name joins the runtime folder with a fixed name.
        EXPECT_EQ(made->pidFilePath(), path("run") + "/quorvex-nginx.pid");
    }
}

// Each manager draws a token of 64 lowercase hex digits when it is built. Two managers must not
// share one, and the generated file must carry the token of the manager that wrote it.
TEST_F(GenerationTest, EachManagerDrawsItsOwnToken)
{
    auto first = backend();
    auto second = backend();
    // anchoredPattern requires the whole token to match, so a longer or padded value fails.
    const QRegularExpression hex(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")));
    EXPECT_TRUE(hex.match(first->backendToken()).hasMatch()) << first->backendToken().toStdString();
    EXPECT_NE(first->backendToken(), second->backendToken());

    ASSERT_EQ(generate(*first), QString());
    EXPECT_EQ(probe().value("TOKEN"), first->backendToken());
}

// Without HTTPS, every SSL and HSTS placeholder becomes empty and the listen text ends in a space
// where "ssl" would stand. The security headers, paths and fixed names are written whatever the
// settings are.
TEST_F(GenerationTest, FixedValuesOverHttp)
{
    auto made = backend();
    // A path with backslashes shows that each backslash is doubled in the output. In the expected
    // text, C:\data comes out as C:\\data.
    made->nginxLogPath = QStringLiteral("C:\\data\\logs\\nginx.log");
    ASSERT_EQ(generate(*made), QString());
    const QMap<QString, QString> values = probe();
    const struct
    {
        const char *key;
        QString expected;
    } rows[] = {
        {"ADDRESS", "127.0.0.1:8008 "},
        {"SSL_CERTIFICATES", ""},
        {"SSL_PROTOCOL", ""},
        {"SSL_CIPHER_ON", ""},
        {"SSL_CIPHER", ""},
        {"HSTS", ""},
        {"NOSNIFF", "add_header X-Content-Type-Options nosniff;"},
        {"XSS", "add_header X-XSS-Protection \"1; mode=block\";"},
        {"REFERRER", "add_header Referrer-Policy \"no-referrer, strict-origin-when-cross-origin\";"},
        {"PID", "\"" + path("run") + "/quorvex-nginx.pid\""},
        {"USER", "uorvex"},
        {"LOCK", "nginx.lock"},
        {"BODY", "client-body"},
        {"LOG", "C:\\\\data\\\\logs\\\\nginx.log"},
        {"WORKERS", "1"},
        // Root's workers get an account of their own; others run as the core.
        {"WORKER_USER", ::geteuid() == 0 ? vrk::platform::NginxWorkerAccount::forWorkers(
                                                settings.prefix, vrk::platform::NginxWorkerAccount::Resolve).directive()
                                          : QString()},
        {"LOGIN_ZONE", ""},
        {"SCAN_ZONE", ""},
        {"HANDLER", "resource/resourcehandler.raw"},
        {"RESTRICT", "resource/restrict.raw"},
        {"ROOT", "html"},
        {"INCLUDED", "\"" + path("lib") + "/*.conf\""},
        {"CORE", "\"" + path("lib") + "/built-in/*.conf\""},
        {"PACKAGE", "quorvex"},
        {"STATIC", "return 302 /"},
        {"WELCOME", "rewrite ^/welcome/(index.html)?$ /;"},
        {"UNKNOWN", "%NOT_A_PLACEHOLDER%"},
        {"LATIN1", QString::fromUtf8("caf\u00e9")},
        // No manager, no routes: the loopback-only endpoint alone.
        {"RESOURCES", "location ~ \"^/_$\" {\n\t\t\tallow 127.0.0.1;\n\t\t\tdeny all;\n"
                      "\t\t\tadd_header Cache-Control no-cache;\n"
                      "\t\t\tcontent_by_lua_file resource/resourcehandler.raw;\n\t\t}"},
    };
    // The probe must have parsed before the rows are compared, or each row would fail against an
    // empty value with a less clear message.
    ASSERT_FALSE(values.isEmpty()) << written().toStdString();
    // The key is streamed with each failure, so a broken row names its placeholder.
    for (const auto &row : rows)
        EXPECT_EQ(values.value(QString::fromLatin1(row.key)), row.expected) << row.key;
    // Above 127 the character leaves as UTF-8.
    EXPECT_TRUE(written().contains("LATIN1=caf\xc3\xa9\n"));
}

// The rows cover the combinations. An included value other than the placeholder name is written
// verbatim, even when empty. A static folder gives an alias line, and none gives a redirect to the
// root. The wizard opens only when welcomeWizard is true and no restricted list is set.
TEST_F(GenerationTest, ChosenValuesReachTheTemplate)
{
    const struct
    {
        const char *name;
        QString included;
        QString staticContent;
        bool welcome;
        QStringList restricted;
        QString expectedIncluded;
        QString expectedStatic;
        QString expectedWelcome;
    } rows[] = {
        {"own include, welcome open", "\"/etc/extra/*.conf\"", "/srv/ui/", true, {}, "\"/etc/extra/*.conf\"",
         "alias '/srv/ui/'", "rewrite ^/(index.html)?$ /welcome/;"},
        {"restricted keeps the wizard closed", "%INCLUDED_CONFIG_LOCATION%", "", true, {"/a"},
         "\"" + path("lib") + "/*.conf\"", "return 302 /", "rewrite ^/welcome/(index.html)?$ /;"},
        {"wizard finished", "", "", false, {}, "", "return 302 /", "rewrite ^/welcome/(index.html)?$ /;"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The fields are set after construction, so the static folder here is not checked for
        // existence the way a settings value is in MembersComeFromTheSettings.
        auto made = backend();
        made->includedConfig = row.included;
        made->staticContentPath = row.staticContent;
        made->welcomeWizard = row.welcome;
        // The second row uses a list with "/a", which is not a route. Any non-empty list keeps the
        // wizard closed, whatever it contains.
        made->setRestrictedUrls(row.restricted);
        ASSERT_EQ(generate(*made), QString());
        const QMap<QString, QString> values = probe();
        EXPECT_EQ(values.value("INCLUDED"), row.expectedIncluded);
        EXPECT_EQ(values.value("STATIC"), row.expectedStatic);
        EXPECT_EQ(values.value("WELCOME"), row.expectedWelcome);
    }
}

// Writes a root, an intermediate and a leaf certificate and the leaf's key;
// the chain file holds leaf, intermediate and root, in that order.
class CertificateFiles
{
public:
    // Builds the chain with the openssl program in a temporary folder. The root is self-signed,
    // the intermediate is signed by the root with ca.ext, and the leaf is signed by the
    // intermediate. If a step fails, m_error holds that step's command and its error output.
    CertificateFiles()
    {
        if (!m_dir.isValid()) {
            m_error = QStringLiteral("no temporary folder");
            return;
        }
        // Without CA:TRUE and keyCertSign, the intermediate could not properly sign the leaf, and
        // a chain check would refuse it.
        writeText(m_dir.filePath("ca.ext"), "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n");
        // A P-256 key is created with each request. -nodes leaves the keys unencrypted, so the
        // manager can copy the leaf key without a passphrase.
        const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        // The && chain stops at the first failed step, so m_error always describes the step that
        // actually failed.
        const bool made =
            openssl(QStringList{"req", "-x509"} + ec +
                    QStringList{"-keyout", "root.key", "-out", "root.pem", "-subj", "/CN=Test Root", "-days", "2"}) &&
            openssl(QStringList{"req"} + ec +
                    QStringList{"-keyout", "mid.key", "-out", "mid.csr", "-subj", "/CN=Test Intermediate"}) &&
            openssl({"x509", "-req", "-in", "mid.csr", "-CA", "root.pem", "-CAkey", "root.key", "-set_serial", "2",
                     "-extfile", "ca.ext", "-days", "2", "-out", "mid.pem"}) &&
            openssl(QStringList{"req"} + ec +
                    QStringList{"-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=localhost"}) &&
            openssl({"x509", "-req", "-in", "leaf.csr", "-CA", "mid.pem", "-CAkey", "mid.key", "-set_serial", "3",
                     "-days", "2", "-out", "leaf.pem"});
        // The chain file is written only after all five steps succeeded, in leaf, intermediate,
        // root order, as HttpsWritesTheChainAndKeyOwnerOnly expects when it reads it back.
        if (made)
            writeText(chainPath(), readAll(path("leaf.pem")) + readAll(path("mid.pem")) + readAll(path("root.pem")));
    }

    const QString &error() const { return m_error; }
    QString path(const QString &name) const { return m_dir.filePath(name); }
    QString chainPath() const { return path("chain.pem"); }
    QString keyPath() const { return path("leaf.key"); }

private:
    // Runs openssl in the temporary folder, so the relative file names land there. Standard input
    // is the null device, so a prompt cannot block. It waits up to 60 seconds.
    bool openssl(const QStringList &arguments)
    {
        QProcess process;
        process.setWorkingDirectory(m_dir.path());
        process.setStandardInputFile(QProcess::nullDevice());
        // The program is run from a fixed absolute path, so no PATH lookup takes place.
        process.start(QStringLiteral("/usr/bin/openssl"), arguments);
        // A timeout, a crash and a non-zero exit code all count as failure. kill() then ends a
        // process that is still running before its error output is read.
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
            || process.exitCode() != 0) {
            process.kill();
            process.waitForFinished(5000);
            m_error = QStringLiteral("openssl %1: %2")
                          .arg(arguments.join(' '), QString::fromLocal8Bit(process.readAllStandardError()));
            return false;
        }
        return true;
    }

    QTemporaryDir m_dir;
    QString m_error;
};

// The function-local static builds the chain once, on first use, and every test that calls this
// shares it. Its temporary folder lasts until the program ends.
const CertificateFiles &certificateFiles()
{
    static const CertificateFiles files;
    return files;
}

// The shape of the /admin/config/certs document is a "certs" list of entries, each giving a name
// and the paths of its certificate chain and key.
QVariantMap certsDocument(const QString &name, const QString &cert, const QString &key)
{
    return {{"certs", QVariantList{QVariantMap{{"name", name}, {"cert", cert}, {"key", key}}}}};
}

// With HTTPS on and a known certificate name, the manager copies the chain and key into the config
// folder. Each written file, including nginx.conf, must be a regular owner-only file. The listen,
// protocol, cipher and HSTS placeholders get their HTTPS values.
TEST_F(GenerationTest, HttpsWritesTheChainAndKeyOwnerOnly)
{
    const CertificateFiles &files = certificateFiles();
    ASSERT_TRUE(files.error().isEmpty()) << files.error().toStdString();
    CertManager certificates;
    certificates.configurationChanged("/admin/config/certs", certsDocument("web", files.chainPath(), files.keyPath()));
    // Old files another account could read are replaced, not reused.
    const QString certPath = path("config/https_cert.pem");
    const QString keyPath = path("config/https_key.pem");
    // An old world-readable file at the certificate's path. The checks below require that it ends
    // up 0600 with the new chain.
    ASSERT_TRUE(writeText(certPath, "old"));
    ASSERT_EQ(::chmod(QFile::encodeName(certPath).constData(), 0644), 0);

    // The any-address listens on both IPv4 and IPv6, which is why ADDRESS below carries a second
    // [::] listen.
    settings.address = QHostAddress::Any;
    auto made = backend(&certificates);
    made->httpsEnabled = true;
    made->certName = QStringLiteral("web");
    test::LogCapture capture;
    ASSERT_EQ(generate(*made), QString());

    // fromPath reads every PEM block in the file, so a written chain of three certificates yields
    // three entries in file order.
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(certPath);
    ASSERT_EQ(chain.size(), 3);
    EXPECT_EQ(chain[0].subjectDisplayName(), "localhost");
    EXPECT_EQ(chain[1].subjectDisplayName(), "Test Intermediate");
    EXPECT_EQ(chain[2].subjectDisplayName(), "Test Root");
    // The key is copied byte for byte from the file the store points at.
    EXPECT_EQ(readAll(keyPath), readAll(files.keyPath()));
    // The loop covers all three written files. After it, the listing includes hidden entries, so a
    // dot-named temporary file left by a replacing write would also make the test fail.
    for (const QString &written : {certPath, keyPath, path("config/nginx.conf")}) {
        EXPECT_TRUE(isRegularFile(written)) << written.toStdString();
        EXPECT_EQ(permissionsOf(written), 0600u) << written.toStdString();
    }
    // Nothing but the three files: no temporary one stays behind.
    EXPECT_EQ(QDir(path("config")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              (QStringList{"https_cert.pem", "https_key.pem", "nginx.conf"}));

    const QMap<QString, QString> values = probe();
    EXPECT_EQ(values.value("ADDRESS"), "8008 ssl; listen [::]:8008 ssl");
    EXPECT_EQ(values.value("SSL_CERTIFICATES"),
              "ssl_certificate \"" + certPath + "\"; ssl_certificate_key \"" + keyPath + "\";");
    EXPECT_EQ(values.value("SSL_PROTOCOL"), "ssl_protocols TLSv1.2;");
    EXPECT_EQ(values.value("SSL_CIPHER_ON"), "ssl_prefer_server_ciphers on;");
    EXPECT_EQ(values.value("SSL_CIPHER"), "ssl_ciphers HIGH:!aNULL:!MD5;");
    EXPECT_EQ(values.value("HSTS"),
              "more_set_headers 'Strict-Transport-Security: max-age=31536000; includeSubDomains';");

    // The certificate and key writes are each logged with the file name. Both entries must be
    // present before their fields are read.
    const auto certLog = capture.find(2911);
    const auto keyLog = capture.find(2904);
    ASSERT_TRUE(certLog && keyLog);
    EXPECT_EQ(certLog->level, Log::LevelDebug);
    EXPECT_EQ(certLog->category, "common.base");
    EXPECT_EQ(certLog->message, "Writing SSL certificate to file");
    EXPECT_EQ(certLog->field("filename"), certPath);
    EXPECT_EQ(keyLog->message, "Writing SSL key to file");
    EXPECT_EQ(keyLog->field("filename"), keyPath);
}

TEST_F(GenerationTest, ListenTextFollowsAddressAndHttps)
{
    const CertificateFiles &files = certificateFiles();
    ASSERT_TRUE(files.error().isEmpty()) << files.error().toStdString();
    CertManager certificates;
    certificates.configurationChanged("/admin/config/certs", certsDocument("web", files.chainPath(), files.keyPath()));
    const struct
    {
        QHostAddress address;
        bool https;
        const char *certName;
        QString expected;
    } rows[] = {
        {QHostAddress::Any, false, "", "8008 ; listen [::]:8008 "},
        {QHostAddress(QStringLiteral("::1")), false, "", "[::1]:8008 "},
        {QHostAddress(QStringLiteral("::1")), true, "web", "[::1]:8008 ssl"},
        {QHostAddress(QStringLiteral("0.0.0.0")), true, "web", "0.0.0.0:8008 ssl"},
        // A name the store does not know serves plain HTTP.
        {QHostAddress::Any, true, "gone", "8008 ; listen [::]:8008 "},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.expected.toStdString());
        settings.address = row.address;
        // Every row shares the same store, so only the address, the HTTPS switch and the name
        // decide the text.
        auto made = backend(&certificates);
        made->httpsEnabled = row.https;
        made->certName = QString::fromLatin1(row.certName);
        ASSERT_EQ(generate(*made), QString());
        EXPECT_EQ(probe().value("ADDRESS"), row.expected);
    }
}

// The store is empty, so the name cannot be found. Generation still succeeds: it warns with the
// name, writes no certificate or key file, and leaves every SSL placeholder empty.
TEST_F(GenerationTest, UnknownCertificateServesPlainHttp)
{
    CertManager certificates;
    auto made = backend(&certificates);
    made->httpsEnabled = true;
    made->certName = QStringLiteral("gone");
    test::LogCapture capture;
    ASSERT_EQ(generate(*made), QString());

    const auto warning = capture.find(2910);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level, Log::LevelWarning);
    EXPECT_EQ(warning->category, "common.rest");
    EXPECT_EQ(warning->message, "Invalid certificate name, not enabling HTTPS");
    EXPECT_EQ(warning->field("certName"), "gone");
    EXPECT_FALSE(QFile::exists(path("config/https_cert.pem")));
    EXPECT_FALSE(QFile::exists(path("config/https_key.pem")));
    const QMap<QString, QString> values = probe();
    for (const char *key : {"SSL_CERTIFICATES", "SSL_PROTOCOL", "SSL_CIPHER_ON", "SSL_CIPHER", "HSTS"})
        EXPECT_EQ(values.value(key), QString()) << key;
    // The listen text falls back to the plain loopback address, the same as without HTTPS.
    EXPECT_EQ(values.value("ADDRESS"), "127.0.0.1:8008 ");
}

// Each row makes one step fail, and the failure ends generation with its own message. A missing
// certificate manager fails while HTTPS is on. A folder in place of the certificate, key or
// configuration fails at that write. A missing config folder fails at the configuration.
TEST_F(GenerationTest, FailuresEndTheGeneration)
{
    const CertificateFiles &files = certificateFiles();
    ASSERT_TRUE(files.error().isEmpty()) << files.error().toStdString();
    CertManager certificates;
    certificates.configurationChanged("/admin/config/certs", certsDocument("web", files.chainPath(), files.keyPath()));
    const QString config = path("config");
    const struct
    {
        const char *name;
        bool withCertificates;
        // A folder with an entry inside cannot be opened as a file or replaced by one, so the
        // write to that name fails.
        const char *blockedFile; // a non-empty folder in the way
        QString configDirectory;
        QString expected;
    } rows[] = {
        {"no certificate manager", false, nullptr, config, "Certificate manager missing"},
        {"certificate", true, "https_cert.pem", config,
         "Can not write certificate to file '" + config + "/https_cert.pem'"},
        {"key", true, "https_key.pem", config, "Can not write SSL key to file '" + config + "/https_key.pem'"},
        {"configuration", true, "nginx.conf", config,
         "Can not write REST server configuration to file '" + config + "/nginx.conf'"},
        {"missing folder", true, nullptr, path("absent"),
         "Can not write REST server configuration to file '" + path("absent") + "/nginx.conf'"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The config folder is rebuilt on each row, so files written by the previous row cannot
        // mask this row's failure.
        QDir(config).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(config));
        if (row.blockedFile) {
            ASSERT_TRUE(QDir(config).mkpath(QString::fromLatin1(row.blockedFile) + "/inside"));
        }
        // This manager gets no workflow manager and no settings store. Only the certificate
        // manager and the config folder vary by row.
        auto made = std::make_unique<ProbeBackend>(settings, row.configDirectory, path("data"), nullptr,
                                                   row.withCertificates ? &certificates : nullptr, nullptr);
        made->templateText = kProbeTemplate;
        // HTTPS is on only while the config folder exists. The missing-folder row therefore skips
        // the certificate and key and fails at nginx.conf itself.
        made->httpsEnabled = row.configDirectory == config;
        made->certName = QStringLiteral("web");
        EXPECT_EQ(generate(*made), row.expected);
        // No row may leave nginx.conf behind as a file. In the certificate and key rows, the
        // failure happens before the configuration is written.
        EXPECT_FALSE(isRegularFile(row.configDirectory + "/nginx.conf"));
    }
}

// Two entries frame the write: the target was opened, and then the config was written. The second
// entry carries exactly three fields in a fixed order, with the IPv6 host written without
// brackets.
TEST_F(GenerationTest, ConfigurationIsLoggedAsWritten)
{
    settings.address = QHostAddress(QStringLiteral("::1"));
    auto made = backend();
    test::LogCapture capture;
    ASSERT_EQ(generate(*made), QString());
    const QVector<test::LogEntry> entries = capture.entries();
    auto opened = std::find_if(entries.begin(), entries.end(), [](const test::LogEntry &e) { return e.id == 52; });
    auto done = std::find_if(entries.begin(), entries.end(), [](const test::LogEntry &e) { return e.id == 53; });
    ASSERT_TRUE(opened != entries.end() && done != entries.end());
    // The iterator distances compare the positions of the two entries, so the opened entry must
    // come first.
    EXPECT_LT(opened - entries.begin(), done - entries.begin());
    EXPECT_EQ(opened->level, Log::LevelDebug);
    EXPECT_EQ(opened->category, "common.base");
    EXPECT_EQ(opened->message, "Opened target config file");
    EXPECT_EQ(opened->field("filename"), path("config/nginx.conf"));
    EXPECT_EQ(done->level, Log::LevelInfo);
    EXPECT_EQ(done->category, "common.base");
    EXPECT_EQ(done->message, "REST config written");
    ASSERT_EQ(done->fields.size(), 3);
    EXPECT_EQ(done->fields[0], qMakePair(QStringLiteral("restPort"), QStringLiteral("8008")));
    EXPECT_EQ(done->fields[1], qMakePair(QStringLiteral("restHost"), QStringLiteral("::1")));
    EXPECT_EQ(done->fields[2], qMakePair(QStringLiteral("restSocketPath"), QStringLiteral("/run/quorvex/rest.sock")));
}

// Each row puts something different at the target before writeProtectedFile runs: nothing, a
// readable longer file, a link to another file, or a dangling link. In every case the result must
// be a new regular 0600 file holding only the new content, and nothing outside is touched or
// created.
TEST_F(GenerationTest, ProtectedFilesAreNewOwnerOnlyFiles)
{
    const QString target = path("config/secret.pem");
    const QString victim = path("data/victim");
    const struct
    {
        const char *name;
        std::function<void()> prepare;
    } rows[] = {
        {"new file", [] {}},
        {"readable old file", [&] {
             // Longer than "secret", so a write that did not truncate would leave the old tail
             // behind.
             writeText(target, "old content that is longer");
             ::chmod(QFile::encodeName(target).constData(), 0666);
         }},
        {"link to another file", [&] { QFile::link(victim, target); }},
        {"dangling link", [&] { QFile::link(path("data/never"), target); }},
    };
    // One manager serves every row. writeProtectedFile does not depend on the generated
    // configuration.
    auto made = backend();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QFile::remove(target);
        // The file the link points at is rewritten on each row. The later check then proves that
        // the write replaced the link instead of following it.
        ASSERT_TRUE(writeText(victim, "victim"));
        row.prepare();
        // A zero umask lets a mode of 0666 through unchanged. A 0600 result then shows the
        // function sets owner-only access itself, not the process mask. The old mask is restored
        // right after the call.
        const mode_t oldMask = ::umask(0);
        const bool written = made->writeProtectedFile(target, "secret");
        ::umask(oldMask);
        ASSERT_TRUE(written);
        EXPECT_TRUE(isRegularFile(target));
        EXPECT_EQ(permissionsOf(target), 0600u);
        EXPECT_EQ(readAll(target), "secret");
        EXPECT_EQ(readAll(victim), "victim");
        // The dangling link's target must still not exist, which proves that writing did not go
        // through the link.
        EXPECT_FALSE(QFile::exists(path("data/never")));
        // Only the target is in the config folder. The victim file sits under data, so this
        // listing also shows that no temporary file is left over.
        EXPECT_EQ(QDir(path("config")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList{"secret.pem"});
    }

    test::LogCapture capture;
    // A file in a missing folder cannot be opened. The warning carries the path and QFileDevice's
    // error number.
    EXPECT_FALSE(made->writeProtectedFile(path("absent/secret.pem"), "secret"));
    const auto warning = capture.find(2905);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level, Log::LevelWarning);
    EXPECT_EQ(warning->category, "common.rest");
    EXPECT_EQ(warning->message, "Can not open file for writing");
    EXPECT_EQ(warning->field("filePath"), path("absent/secret.pem"));
    EXPECT_EQ(warning->field("error"), QString::number(QFileDevice::OpenError));

    // A non-empty folder at the path makes the write fail. The entry for a failed data write is
    // reported with the path.
    ASSERT_TRUE(QDir().mkpath(path("config/blocked/inside")));
    EXPECT_FALSE(made->writeProtectedFile(path("config/blocked"), "secret"));
    const auto failed = capture.find(2906);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->message, "Can not write data to file");
    EXPECT_EQ(failed->field("filePath"), path("config/blocked"));
}

// This loopback-only location always comes first in RESOURCES, whether there are routes or not.
const QString kEndpoint = QStringLiteral("location ~ \"^/_$\" {\n\t\t\tallow 127.0.0.1;\n\t\t\tdeny all;\n"
                                         "\t\t\tadd_header Cache-Control no-cache;\n"
                                         "\t\t\tcontent_by_lua_file resource/resourcehandler.raw;\n\t\t}");
// The cache header most routes get.
const QString kNoCache = QStringLiteral("more_set_headers 'Cache-Control: no-cache';");
// The stronger header set. In these tests it goes to /admin/user and to the embedded
// /admin/config/(\w+) route.
const QString kNoStore = QStringLiteral("more_set_headers 'Cache-Control: no-cache, no-store';\n"
                                        "\t\t\tmore_set_headers 'Pragma: no-cache';\n"
                                        "\t\t\tmore_set_headers 'Expires: 0';");

// Rebuilds the expected text of one route. The pattern is anchored and quoted, the optional limit
// line follows, then a method test that answers 404 for other methods, then the headers and the
// handler. The trailing blank line and tabs let blocks be concatenated as the generator joins
// them.
QString routeBlock(const QString &url, const QString &limit, const QString &methods, const QString &headers)
{
    return "location ~ \"^" + url + "$\" {" + limit + "\n\t\t\tif ( $request_method !~ ^(" + methods +
           ")$ ) {\n\t\t\t\treturn 404;\n\t\t\t}\n\t\t\t" + headers +
           "\n\t\t\tcontent_by_lua_file resource/resourcehandler.raw;\n\t\t}\n\n\t\t";
}

// A route left out of the restricted list keeps its pattern, limit and headers, but answers 500 in
// place of the method test.
QString restrictedBlock(const QString &url, const QString &limit, const QString &headers)
{
    return "location ~ \"^" + url + "$\" {" + limit + "\n\t\t\treturn 500;\n\t\t\t" + headers +
           "\n\t\t\tcontent_by_lua_file resource/resourcehandler.raw;\n\t\t}\n\n\t\t";
}

// Opens and closes with indentation so it fits between the location's brace and the method test in
// routeBlock.
const QString kLoginLimit = QStringLiteral("\n\t\t\tlimit_req zone=max_login_request;\n\t\t\t");
const QString kScanLimit = QStringLiteral("\n\t\t\tlimit_req zone=max_scan_request;\n\t\t\t");

// Definition sets with every kind of route the blocks tell apart.
class RouteTest : public GenerationTest
{
protected:
    // With login, nine definitions cover the cases: three for /b in file order (GET, PUT and GET
    // again), a login route, a scan pattern, a sync route, an admin route, one with no trigger and
    // one whose trigger has no method. Without login, only two remain.
    void useMixed(bool withLogin)
    {
        if (withLogin) {
            useRoutes({{"b_get.workflow", "GET", "/b"},
                       {"login.workflow", "POST", "/login"},
                       {"b_put.workflow", "PUT", "/b"},
                       {"scan.workflow", "POST", "/(file|process)"},
                       {"sync.workflow", "POST", "/file/sync"},
                       {"users.workflow", "GET", "/admin/user"},
                       {"b_again.workflow", "GET", "/b"},
                       {"no_trigger.workflow", nullptr, nullptr},
                       {"no_method.workflow", nullptr, "/quiet"}});
        } else {
            useRoutes({{"b_get.workflow", "GET", "/b"}, {"scan.workflow", "POST", "/(file|process)"}});
        }
    }
};

// Locations appear once per pattern, sorted by pattern text. "/(file|process)" comes before
// "/admin/user", "/b", "/file/sync" and "/login", because '(' sorts below the letters. The methods
// of one pattern are joined in file order with duplicates kept, which gives GET|PUT|GET.
// Definitions without a trigger or without a method add nothing.
TEST_F(RouteTest, OneLocationPerPatternInTextOrder)
{
    useMixed(true);
    // A rate of 10 becomes "rate=10r/m" in the login zone line, and a rate of 5 becomes
    // "rate=5r/m" in the scan zone line.
    setRates("max_login_request=10\nmax_scan_request=5\n");
    auto made = backend();
    ASSERT_EQ(generate(*made), QString());
    const QMap<QString, QString> values = probe();
    EXPECT_EQ(values.value("LOGIN_ZONE"), "limit_req_zone $binary_remote_addr zone=max_login_request:10m rate=10r/m;");
    EXPECT_EQ(values.value("SCAN_ZONE"), "limit_req_zone $binary_remote_addr zone=max_scan_request:10m rate=5r/m;");
    // The scan limit goes to both the scan pattern and /file/sync, and the login limit goes only
    // to /login.
    EXPECT_EQ(values.value("RESOURCES"),
              kEndpoint + routeBlock("/(file|process)", kScanLimit, "POST", kNoCache) +
                  routeBlock("/admin/user", "", "GET", kNoStore) + routeBlock("/b", "", "GET|PUT|GET", kNoCache) +
                  routeBlock("/file/sync", kScanLimit, "POST", kNoCache) +
                  routeBlock("/login", kLoginLimit, "POST", kNoCache));
}

// A route's pattern stands quoted in nginx.conf and its methods in a bare
// regular expression; what would leave its place is refused.
TEST_F(RouteTest, RoutesThatWouldLeaveTheirPlaceAreRefused)
{
    // Each row is one route, with a pattern or method that would end its quoted string, or add to
    // the method regex, if written. A refused route ends generation with a message starting with
    // the expected text, and no nginx.conf is written. The message shows a newline as \x0a. Braces
    // and a semicolon stay inside the quotes, so that pattern is accepted.
    const struct
    {
        const char *name;
        const char *method;
        const char *url;
        QString refusal; // empty: accepted
    } rows[] = {
        {"quote in the pattern", "GET", "/a\"; allow all; #", "Can not write REST route '/a\"; allow all; #'"},
        {"line break in the pattern", "GET", "/a\nb", "Can not write REST route '/a\\x0ab'"},
        {"blank in the method", "GET POST", "/a", "Can not write REST route method 'GET POST'"},
        {"alternation in the method", "GET|DELETE", "/a", "Can not write REST route method 'GET|DELETE'"},
        {"method closing the test", "GET)$ ) { return 200; } if ( $uri ~ (x", "/a",
         "Can not write REST route method 'GET)$ ) { return 200; } if ( $uri ~ (x'"},
        // A later pass would put a quoted value there; escaped, its first
        // quote would no longer end the pattern.
        {"placeholder name in the pattern", "GET", "/a%INCLUDED_CORE_CONFIG_STATUS%",
         "Can not write REST route '/a%INCLUDED_CORE_CONFIG_STATUS%'"},
        {"escaped placeholder adding a directive", "GET",
         "/a\\%INCLUDED_CORE_CONFIG_STATUS% { return 200 injected; } location ~ /b",
         "Can not write REST route '/a\\%INCLUDED_CORE_CONFIG_STATUS% { return 200 injected; }"},
        {"placeholder of the route block in the pattern", "GET", "/%HEADERS%",
         "Can not write REST route '/%HEADERS%'"},
        {"braces and semicolon inside the quoted pattern", "GET", "/a{2};b", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        useRoutes({{"route.workflow", row.method, row.url}});
        QFile::remove(path("config/nginx.conf"));
        auto made = backend();
        const QString refusal = generate(*made);
        if (row.refusal.isEmpty()) {
            EXPECT_EQ(refusal, QString());
            EXPECT_TRUE(probe().value("RESOURCES").contains(QStringLiteral("location ~ \"^/a{2};b$\" {")));
            continue;
        }
        // startsWith keeps the comparison to the start of the message, which is enough to tell the
        // rows apart.
        EXPECT_TRUE(refusal.startsWith(row.refusal)) << refusal.toStdString();
        EXPECT_FALSE(QFile::exists(path("config/nginx.conf")));
    }
}

// Listed routes keep their usual block, and every other route becomes a restricted block, while
// the endpoint stays first. "/not/a/route" matches no route and adds nothing. The wizard stays
// closed while a list is set, even with welcomeWizard true.
TEST_F(RouteTest, RestrictedListKeepsOnlyItsRoutes)
{
    useMixed(true);
    auto made = backend();
    made->welcomeWizard = true;
    made->setRestrictedUrls(QVector<QString>{"/b", "/admin/user", "/not/a/route"});
    ASSERT_EQ(generate(*made), QString());
    const QMap<QString, QString> values = probe();
    EXPECT_EQ(values.value("RESOURCES"),
              kEndpoint + restrictedBlock("/(file|process)", "", kNoCache) +
                  routeBlock("/admin/user", "", "GET", kNoStore) + routeBlock("/b", "", "GET|PUT|GET", kNoCache) +
                  restrictedBlock("/file/sync", "", kNoCache) + restrictedBlock("/login", "", kNoCache));
    EXPECT_EQ(values.value("WELCOME"), "rewrite ^/welcome/(index.html)?$ /;");

    // An empty list lifts the restriction at the next generation.
    made->setRestrictedUrls(QStringList());
    // Generating again after an empty list restores every method test and reopens the wizard.
    ASSERT_EQ(generate(*made), QString());
    EXPECT_FALSE(probe().value("RESOURCES").contains("return 500;"));
    EXPECT_EQ(probe().value("WELCOME"), "rewrite ^/(index.html)?$ /welcome/;");
}

// A rate file only adds zone lines and limits for keys at its top level with positive whole
// numbers. If the file is missing, a value is not a number, or a value is zero, negative or under
// a named group, the key is ignored. A zone is written even when no route uses it. The counts
// follow the routes: two scan routes and one login route.
TEST_F(RouteTest, RateFileGivesZonesAndLimits)
{
    const struct
    {
        const char *name;
        const char *ini; // null: no file
        bool withLogin;
        QString loginZone;
        QString scanZone;
        int loginLimits;
        int scanLimits;
    } rows[] = {
        {"no file", nullptr, true, "", "", 0, 0},
        {"both", "max_login_request=10\nmax_scan_request=5\n", true,
         "limit_req_zone $binary_remote_addr zone=max_login_request:10m rate=10r/m;",
         "limit_req_zone $binary_remote_addr zone=max_scan_request:10m rate=5r/m;", 1, 2},
        {"login zone without a login route", "max_login_request=10\n", false,
         "limit_req_zone $binary_remote_addr zone=max_login_request:10m rate=10r/m;", "", 0, 0},
        {"not numbers", "max_login_request=ten\nmax_scan_request=5x\n", true, "", "", 0, 0},
        {"zero and negative", "max_login_request=0\nmax_scan_request=-3\n", true, "", "", 0, 0},
        {"inside a named group", "[limits]\nmax_login_request=10\nmax_scan_request=5\n", true, "", "", 0, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        useMixed(row.withLogin);
        // QSettings caches a file by name, size and time; a new name per row
        // keeps one row's file from answering for the next. No blanks: nginx
        // would read them as syntax.
        settings.library =
            path(QStringLiteral("lib/") + QString::fromLatin1(row.name).replace(QLatin1Char(' '), QLatin1Char('_')));
        // The per-row folder has to exist before the file is written into it, and also when there
        // is no file, so that only the rate file is absent.
        ASSERT_TRUE(QDir().mkpath(settings.library));
        if (row.ini) {
            ASSERT_TRUE(writeText(settings.library + "/nginx_rate_limit.ini", row.ini));
        }
        auto made = backend();
        ASSERT_EQ(generate(*made), QString());
        const QMap<QString, QString> values = probe();
        EXPECT_EQ(values.value("LOGIN_ZONE"), row.loginZone);
        EXPECT_EQ(values.value("SCAN_ZONE"), row.scanZone);
        // count() finds each limit line within RESOURCES only, so the zone lines outside it are
        // not counted.
        EXPECT_EQ(values.value("RESOURCES").count("limit_req zone=max_login_request;"), row.loginLimits);
        EXPECT_EQ(values.value("RESOURCES").count("limit_req zone=max_scan_request;"), row.scanLimits);
    }
}

// The list is replaced on another thread while generations run: each
// configuration is wholly one list's or the other's.
TEST_F(RouteTest, RestrictedListChangesDuringGenerations)
{
    // Two reference texts are produced first, one for each list, and must differ. Then another
    // thread keeps swapping the list while this thread generates. Every generation must match one
    // reference exactly, so a configuration that mixes the two lists shows up as a failure.
    useMixed(true);
    auto made = backend();
    const QStringList first{"/b"};
    const QStringList second{"/login", "/file/sync"};
    made->setRestrictedUrls(first);
    ASSERT_EQ(generate(*made), QString());
    const QString firstText = probe().value("RESOURCES");
    made->setRestrictedUrls(second);
    ASSERT_EQ(generate(*made), QString());
    const QString secondText = probe().value("RESOURCES");
    ASSERT_NE(firstText, secondText);

    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    // The setter alternates between the two lists until stop is set, or at most a million times,
    // so it cannot run forever if the generation loop ends early.
    std::thread setter([&] {
        for (int i = 0; i < 1000000 && !stop.load(); ++i) {
            made->setRestrictedUrls(i % 2 ? first : second);
            ++swaps;
        }
    });
    int firstSeen = 0;
    int secondSeen = 0;
    // Sixty generations give the setter time to swap between them. Each result is compared whole
    // with the references.
    for (int i = 0; i < 60; ++i) {
        ASSERT_EQ(generate(*made), QString());
        const QString text = probe().value("RESOURCES");
        if (text == firstText)
            ++firstSeen;
        else if (text == secondText)
            ++secondSeen;
        else
            ADD_FAILURE() << "a mixed configuration at generation " << i;
    }
    stop = true;
    setter.join();
    // At least one swap must have happened, or the loop would only have tested a list that never
    // changed.
    EXPECT_GT(swaps.load(), 0);
    // Restates as a count that no mixed text appeared. Each generation was either the first list's
    // or the second's.
    EXPECT_EQ(firstSeen + secondSeen, 60);
}

// With no database, a new manager reads HTTPS as off, no certificate name and the wizard as open.
// Each row passes one settings document. A reload is signalled only when the document changes a
// value: repeating the same ssl document and an unrelated path both give none.
TEST_F(GenerationTest, SettingsDocumentsDriveHttpsAndWizard)
{
    // No database behind it: every document reads as empty.
    vrk::rest::BaseConfig parameters;
    vrk::AssetMap assets;
    vrk::rest::ServiceContext context{&parameters, &assets};
    vrk::rest::ConfigDb configDb(&context, nullptr, QString());
    auto made = backend(nullptr, &configDb);
    EXPECT_FALSE(made->httpsEnabled);
    EXPECT_TRUE(made->certName.isEmpty());
    EXPECT_TRUE(made->welcomeWizard);

    // A functor connected without a context object is called directly, so the count is up to date
    // when configurationChanged returns.
    int reloads = 0;
    QObject::connect(made.get(), &RestBackend::reloadConfig_signal, [&reloads] { ++reloads; });
    const struct
    {
        const char *path;
        QVariantMap document;
        bool https;
        const char *certName;
        bool wizard;
        int reloads;
    } rows[] = {
        {"/admin/config/ssl", {{"enabled", true}, {"cert", "web"}}, true, "web", true, 1},
        {"/admin/config/ssl", {{"enabled", true}, {"cert", "web"}}, true, "web", true, 0},
        {"/admin/config/ssl", {{"enabled", true}, {"cert", "api"}}, true, "api", true, 1},
        {"/admin/welcome_wizard", {{"finished", true}}, true, "api", false, 1},
        {"/admin/config/other", {{"enabled", false}}, true, "api", false, 0},
        {"/admin/config/ssl", {{"enabled", false}, {"cert", "api"}}, false, "api", false, 1},
        {"/admin/welcome_wizard", {{"finished", false}}, false, "api", true, 1},
    };
    for (const auto &row : rows) {
        // The pointer difference gives the row's index for the trace.
        SCOPED_TRACE(testing::Message() << "row " << (&row - rows));
        reloads = 0;
        made->configurationChanged(QString::fromLatin1(row.path), row.document);
        EXPECT_EQ(made->httpsEnabled, row.https);
        EXPECT_EQ(made->certName, row.certName);
        EXPECT_EQ(made->welcomeWizard, row.wizard);
        EXPECT_EQ(reloads, row.reloads);
    }
}

// The core builds the manager before any database exists and adds it to the
// store's listeners once there is one.
TEST_F(GenerationTest, LaterListenerReloadsOnChangesWhileRunning)
{
    // Before start(), a document is only stored and no reload is signalled. While the thread runs,
    // a document that changes a value signals one reload, and a repeated or unrelated document
    // signals none. After the thread ended, nothing reloads. Destroying the finished manager must
    // print no Qt warning.
    vrk::rest::BaseConfig parameters;
    vrk::AssetMap assets;
    vrk::rest::ServiceContext context{&parameters, &assets};
    vrk::rest::ConfigDb configDb(&context, nullptr, QString());
    auto made = backend();
    made->withoutFrontend = true;
    std::atomic<int> reloads{0};
    QObject::connect(made.get(), &RestBackend::reloadConfig_signal, [&reloads] { ++reloads; });

    // Before the thread runs the documents are only taken: its start reads
    // them.
    configDb.addListener(made.get());
    // Adding the listener did not close the wizard. The empty store reads as unfinished.
    EXPECT_TRUE(made->welcomeWizard);
    made->configurationChanged(QStringLiteral("/admin/config/ssl"), {{"enabled", true}, {"cert", "web"}});
    EXPECT_TRUE(made->httpsEnabled);
    EXPECT_EQ(reloads, 0);

    made->start();
    const struct
    {
        const char *path;
        QVariantMap document;
        int reloads;
    } rows[] = {
        {"/admin/config/ssl", {{"enabled", true}, {"cert", "web"}}, 0},
        {"/admin/config/ssl", {{"enabled", true}, {"cert", "api"}}, 1},
        {"/admin/welcome_wizard", {{"finished", true}}, 1},
        {"/admin/config/other", {{"enabled", false}}, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        reloads = 0;
        made->configurationChanged(QString::fromLatin1(row.path), row.document);
        EXPECT_EQ(reloads, row.reloads);
    }

    // quit() ends the thread's event loop. wait() must return within 30 seconds and the manager
    // must report no failure.
    made->quit();
    ASSERT_TRUE(made->wait(30000));
    EXPECT_EQ(made->failure(), nullptr);
    reloads = 0;
    made->configurationChanged(QStringLiteral("/admin/config/ssl"), {{"enabled", false}});
    EXPECT_EQ(reloads, 0);

    // A finished manager goes without a word about timers, sockets or
    // processes left to another thread.
    static QStringList warnings;
    warnings.clear();
    // A captureless lambda is needed to convert to the handler's function pointer. That is why
    // warnings is a static rather than a local the lambda could capture.
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &m) { warnings << m; });
    // The manager is destroyed while the capturing handler is installed, so any warning printed
    // during its destruction is collected.
    made.reset();
    qInstallMessageHandler(previous);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char('\n')).toStdString();
}

// Each row points the store at one kind of file. Only a real chain with a matching key file is
// found. Garbage PEM, a certificate given as the key, a folder, a FIFO, an oversized key, a
// relative path and a missing file all leave the name unfound. An unknown name is never found.
TEST(CertificateLookupTest, ReadsTheEntryFilesWithTheirChecks)
{
    const CertificateFiles &files = certificateFiles();
    ASSERT_TRUE(files.error().isEmpty()) << files.error().toStdString();
    QTemporaryDir odd;
    ASSERT_TRUE(odd.isValid());
    const QString garbage = odd.filePath("garbage.pem");
    ASSERT_TRUE(writeText(garbage, "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"));
    const QString fifo = odd.filePath("fifo");
    // A FIFO with no writer would block a plain read, so the store has to refuse it without
    // waiting on it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString large = odd.filePath("large.pem");
    // The real key is followed by 4 MiB of newlines. The content still begins with a valid key, so
    // only its size can be why it is refused.
    ASSERT_TRUE(writeText(large, readAll(files.keyPath()) + QByteArray(4 * 1024 * 1024, '\n')));

    const struct
    {
        const char *name;
        QString cert;
        QString key;
        bool found;
    } rows[] = {
        {"chain and key", files.chainPath(), files.keyPath(), true},
        {"certificate that is not one", garbage, files.keyPath(), false},
        {"key that is a certificate", files.chainPath(), files.chainPath(), false},
        {"folder", odd.path(), files.keyPath(), false},
        {"FIFO", files.chainPath(), fifo, false},
        {"key over the size limit", files.chainPath(), large, false},
        {"relative path", "chain.pem", files.keyPath(), false},
        {"missing file", odd.filePath("absent.pem"), files.keyPath(), false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        CertManager certificates;
        // A new store on each row, so an entry accepted on an earlier row cannot answer for this
        // one.
        certificates.configurationChanged("/admin/config/certs", certsDocument("web", row.cert, row.key));
        EXPECT_FALSE(certificates.findCertificate("other").has_value());
        const auto entry = certificates.findCertificate("web");
        ASSERT_EQ(entry.has_value(), row.found);
        if (!entry)
            continue;
        ASSERT_EQ(entry->chain.size(), 3);
        EXPECT_EQ(entry->chain[0].subjectDisplayName(), "localhost");
        EXPECT_EQ(entry->chain[1].subjectDisplayName(), "Test Intermediate");
        EXPECT_EQ(entry->chain[2].subjectDisplayName(), "Test Root");
        // The store keeps the key bytes exactly as the file holds them.
        EXPECT_EQ(entry->key, readAll(files.keyPath()));
    }
}

// The shipped template is read from the Qt resource ":/restconfig.tpl". Every placeholder must be
// filled, the token must appear, the three modules must load in order, and the fixed lines must be
// present. The user directive appears only when running as root. The temporary paths must match
// workerTempFolders().
TEST_F(GenerationTest, ShippedTemplateLeavesNoPlaceholder)
{
    auto made = backend();
    // Only a null string selects the shipped template, so this replaces the probe text that
    // backend() set.
    made->templateText = QString();
    test::LogCapture capture;
    ASSERT_EQ(generate(*made), QString());
    const auto opened = capture.find(54);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->level, Log::LevelDebug);
    EXPECT_EQ(opened->category, "common.base");
    EXPECT_EQ(opened->message, "Opened REST config file template");
    EXPECT_EQ(opened->field("filename"), ":/restconfig.tpl");

    const QString text = QString::fromUtf8(written());
    // Any %NAME% left in capitals would show a placeholder the generator did not fill.
    EXPECT_FALSE(text.contains(QRegularExpression(QStringLiteral("%[A-Z_]+%")))) << text.toStdString();
    EXPECT_TRUE(text.contains(made->backendToken()));
    const int ndk = text.indexOf("load_module /usr/lib/nginx/modules/ndk_http_module.so;");
    const int lua = text.indexOf("load_module /usr/lib/nginx/modules/ngx_http_lua_module.so;");
    const int headers = text.indexOf("load_module /usr/lib/nginx/modules/ngx_http_headers_more_filter_module.so;");
    // indexOf gives -1 for a missing line, so the first comparison also checks that the ndk line
    // is present. The chain of comparisons requires ndk, then lua, then headers-more.
    EXPECT_TRUE(ndk >= 0 && ndk < lua && lua < headers);
    for (const char *line : {"daemon off;", "env BACKEND_REST_SOCKET;", "env BACKEND_REST_SOCKET_PORT;",
                             "client_max_body_size 32m;"})
        EXPECT_TRUE(text.contains(QLatin1String(line))) << line;
    // Under root nginx would give its workers to nobody, whom other
    // programs share; a core of another account keeps its workers.
    const QRegularExpressionMatch user = QRegularExpression(QStringLiteral("^\\s*user\\s+(\\S+)\\s+(\\S+);$"),
                                                            QRegularExpression::MultilineOption)
                                             .match(text);
    // The directive must be present exactly when the test runs as root. The named account must
    // exist and be the one NginxWorkerAccount configures, and its uid may be neither 0 nor the
    // other excluded value.
    EXPECT_EQ(user.hasMatch(), ::geteuid() == 0) << text.toStdString();
    if (user.hasMatch()) {
        const passwd *account = ::getpwnam(user.captured(1).toLocal8Bit().constData());
        ASSERT_NE(account, nullptr) << user.captured(1).toStdString();
        EXPECT_NE(account->pw_uid, 0u);
        EXPECT_NE(account->pw_uid, 65534u);
        EXPECT_EQ(user.captured(1), vrk::platform::NginxWorkerAccount::configuredName(QString()));
    }
    // The folders a start takes back from an earlier run's workers are the
    // ones the configuration gives them.
    QStringList temporary;
    // Collects every "*_temp_path" directive's folder from the shipped configuration.
    QRegularExpressionMatchIterator paths =
        QRegularExpression(QStringLiteral("^\\s*[a-z_]+_temp_path\\s+(\\S+);$"), QRegularExpression::MultilineOption)
            .globalMatch(text);
    while (paths.hasNext())
        temporary << paths.next().captured(1);
    // Both lists are sorted, so only the names and their count must agree, not their order in the
    // file.
    temporary.sort();
    QStringList taken = vrk::rest::RestBackend::workerTempFolders();
    taken.sort();
    EXPECT_EQ(temporary, taken);
}

// The method alternation of the location of url, in its order.
QStringList admittedMethods(const QString &resources, const QString &url)
{
    // Matches the head of the location for url, escaped so its brackets and backslashes stand for
    // themselves, then captures the method alternation of the test that follows. For "GET|HEAD" it
    // returns {"GET", "HEAD"}. If no location matches, the capture is empty and SkipEmptyParts
    // turns it into an empty list.
    const QRegularExpression location(QRegularExpression::escape("location ~ \"^" + url + "$\" {") +
                                      QStringLiteral("\\s*if \\( \\$request_method !~ \\^\\(([A-Z|]+)\\)\\$ \\)"));
    return location.match(resources).captured(1).split(QLatin1Char('|'), Qt::SkipEmptyParts);
}

// Written last: these routes come from the definitions the product ships,
// in the order the factory lists them.
TEST_F(RouteTest, EmbeddedDefinitionsGiveTheirRoutes)
{
    // Uses the definitions embedded in the program. Each listed pattern must have one location,
    // its methods in the order given, and its header set once inside that location. No restricted
    // block may appear, since no list was set.
    useEmbeddedRoutes();
    auto made = backend();
    ASSERT_EQ(generate(*made), QString());
    const QString resources = probe().value("RESOURCES");
    const struct
    {
        QString url;
        QStringList methods;
        QString headers;
    } rows[] = {
        {"/admin/config/(\\w+)", {"GET", "POST", "PUT"}, kNoStore},
        {"/admin/config/(\\w+)/(\\d+)", {"GET", "PUT", "DELETE"}, kNoCache},
        {"/admin/export", {"GET", "HEAD"}, kNoCache},
        {"/admin/import", {"POST"}, kNoCache},
        {"/admin/schema", {"GET"}, kNoCache},
        {"/vpack-config/2/config", {"GET", "PUT"}, kNoCache},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.url.toStdString());
        const QStringList methods = admittedMethods(resources, row.url);
        EXPECT_EQ(methods, row.methods) << methods.join(' ').toStdString();
        // Each pattern must have exactly one location, even when several definitions share it.
        EXPECT_EQ(resources.count("location ~ \"^" + row.url + "$\" {"), 1);
        const int at = resources.indexOf("location ~ \"^" + row.url + "$\" {");
        // The search runs from the location's head up to its content_by_lua_file line, so the
        // header set is counted in this block alone and not in a later one.
        EXPECT_EQ(resources.mid(at, resources.indexOf("content_by_lua_file", at) - at).count(row.headers), 1);
    }
    EXPECT_FALSE(resources.contains("return 500;"));
}

} // namespace
