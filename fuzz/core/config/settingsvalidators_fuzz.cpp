// Feeds arbitrary JSON documents to the validators of the REST settings
// paths, each built as the core registers it. The validators that ask other
// services get what their unit tests give them: a certificate store holding
// two names, and a rule feature over a configuration store that holds the
// core's default configuration (no rule names a certificate). The stored
// HTTPS settings are left out, as they need the database.
//
// Input: one byte that picks the path, then the document's JSON text, read
// by the REST body's parser (a text that is no JSON object is passed over,
// as the REST path refuses it). The update settings create a missing pickup
// folder; an absolute one is moved under a scratch folder, emptied after
// each input, so that nothing outside it is created.
// What must hold: no crash, hang or unbounded growth; an answer, empty or
// the reason, and the same answer when asked again (a validator keeps no
// state) whether it is asked to log the refusal or not; only the update URL
// and the certificate list may throw, and only a RestException.
#include "support/qt_leak_suppressions.h"
#include "support/null_log_output.h"
#include "common/base/exception.h"
#include "common/log/logger.h"
#include "common/log/logoutput.h"
#include "common/rest/config/certmanager.h"
#include "common/rest/config/configdb.h"
#include "common/rest/config/externalvalidators.h"
#include "common/rest/config/numericvalidators.h"
#include "common/rest/config/proxyvalidator.h"
#include "common/rest/config/rulefeature.h"
#include "common/rest/config/skiplistvalidator.h"
#include "common/rest/config/statisticdatavalidator.h"
#include "common/rest/config/updatevalidators.h"
#include "common/rest/config/webaccessvalidators.h"
#include "common/schemaconfig/schemaconfig.h"
#include "common/schemaconfig/schemafieldvalidator.h"
#include "core/config/corecertsvalidator.h"
#include "common/json/jsonbodyparser.h"
#include "platform/system/cryptoatexit.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

static void registerCoreSchemaResources()
{
    Q_INIT_RESOURCE(coreschema);
}

namespace {

using namespace vrk::rest;

using fuzz::NullOutput;

QVariantMap resource(const char *name)
{
    QFile file(QStringLiteral(":/schema/core/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        std::abort();
    return QJsonDocument::fromJson(file.readAll()).object().toVariantMap();
}

struct Fixture
{
    Fixture()
    {
        {
            QWriteLocker lock(&Log::loggerLock);
            Log::Logger::instance().addOutput(lock, new NullOutput, Log::LevelDump, {});
        }
        registerCoreSchemaResources();
        store = std::make_unique<vrk::schemaconfig::SchemaConfig>(
            resource("default.json"), resource("schema.json"), &vrk::schemaconfig::SchemaFieldValidator::build);
        QObject::connect(store.get(), &vrk::schemaconfig::SchemaConfig::newConfiguration_signal,
                         [](const QString &, bool *ok) { *ok = true; });
        store->loadDefaultConfig_slot();
        rules = std::make_unique<RuleFeature>(nullptr, store.get());
        certificates.configurationChanged(
            QStringLiteral("/admin/config/certs"),
            QJsonDocument::fromJson(R"({"certs": [{"name": "web", "cert": "/c/web.pem", "key": "/c/web.key"},
                                                  {"name": "api", "cert": "/c/api.pem", "key": "/c/api.key"}]})")
                .object()
                .toVariantMap());

        // The paths and validators of ConfigDb::init, the core's
        // registration and the user manager's.
        const auto add = [this](const char *path, ConfigDb::Validator *validator) {
            validators.emplace_back(QLatin1String(path), std::unique_ptr<ConfigDb::Validator>(validator));
        };
        add("/admin/welcome_wizard", new WelcomeWizardValidator);
        add("/admin/config/auditlog", new AuditLogValidator);
        add("/admin/config/user", new LockoutParametersValidator);
        add("/admin/config/ssl", new SslValidator(&certificates));
        add("/admin/config/sessioncookie", new SessionCookieValidator);
        add("/admin/config/session", new SessionValidator);
        add("/admin/config/scanhistory", new ScanHistoryValidator);
        add("/admin/config/quarantine", new QuarantineCleanupValidator);
        add("/admin/config/update", new UpdateValidator);
        add("/admin/config/updateurl", new UpdateUrlValidator);
        add("/admin/config/scan", new ScanValidator);
        add("/admin/config/sanitize", new SanitizeValidator);
        add("/admin/config/dlp", new DLPValidator);
        add("/admin/config/external/actions", new ExternalActionsValidator);
        add("/admin/config/external/scanners", new ExternalScannersValidator(nullptr));
        add("/admin/config/skip", new SkiplistValidator(nullptr));
        add("/admin/config/sandbox", new SandboxValidator);
        add("/admin/config/cloud", new CloudValidator);
        add("/admin/config/diagnostics", new DiagnosticsDataValidator);
        add("/admin/config/statistic", new StatisticDataValidator);
        add("/admin/config/email", new EmailServerValidator);
        add("/admin/config/password", new PasswordValidator);
        add("/admin/config/webhook", new WebhookValidator);
        add("/admin/config/proxy", new ProxyValidator);
        add("/admin/config/statsetting", new StatSettingValidator);
        add("/admin/config/file/sync", new SyncFileScanValidator);
        add("/admin/config/certs", new vrk::core::CoreCertsValidator(rules.get(), nullptr));
    }

    int argc = 1;
    char name[8] = "fuzz";
    char *argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
    std::unique_ptr<vrk::schemaconfig::SchemaConfig> store;
    std::unique_ptr<RuleFeature> rules;
    CertManager certificates;
    std::vector<std::pair<QString, std::unique_ptr<ConfigDb::Validator>>> validators;
    QTemporaryDir scratch;
};

Fixture &fixture()
{
    static Fixture *made = new Fixture;
    return *made;
}

// The answer, or for a thrown RestException its code and message; the
// logging form must agree with it.
QString answer(const QString &path, const ConfigDb::Validator &validator, const QVariantMap &document)
{
    try {
        const QString text = validator.validate(document);
        if (validator.isValid(path, document) != text.isEmpty())
            std::abort();
        return text;
    } catch (const vrk::RestException &e) {
        if (path != QLatin1String("/admin/config/certs") && path != QLatin1String("/admin/config/updateurl"))
            std::abort();
        return QStringLiteral("throws %1 %2").arg(e.code()).arg(e.message());
    }
}

} // namespace

// Built before the first input, so that what the fixture keeps for good is
// not taken for a leak of that input.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vrk::platform::keepCryptoStateAtExit();
    fixture();
    // The fixture is never destroyed, and with it the scratch folder.
    std::atexit([] { QDir(fixture().scratch.path()).removeRecursively(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fixture &f = fixture();
    if (size < 1)
        return 0;
    const auto &[path, validator] = f.validators.at(data[0] % f.validators.size());
    const vrk::JsonBodyParser::Result parsed = vrk::JsonBodyParser::parse(
        QByteArray::fromRawData(reinterpret_cast<const char *>(data) + 1, int(size - 1)));
    if (parsed.outcome != vrk::JsonBodyParser::Parsed
        || parsed.value.userType() != QMetaType::QVariantMap)
        return 0;
    QVariantMap document = parsed.value.toMap();
    const QString pickup = QStringLiteral("pickupfolder");
    const auto folder = document.find(pickup);
    const bool confined = path == QLatin1String("/admin/config/update") && folder != document.end()
                          && folder->userType() == QMetaType::QString && folder->toString().startsWith(QLatin1Char('/'));
    if (confined)
        *folder = f.scratch.path() + QDir::cleanPath(folder->toString());
    const QString first = answer(path, *validator, document);
    if (answer(path, *validator, document) != first)
        std::abort(); // a validator keeps no state
    if (confined) {
        QDir(f.scratch.path()).removeRecursively();
        QDir().mkpath(f.scratch.path());
    }
    return 0;
}
