/*
 * Applies an installer's ignition file at start-up as a chain of steps that each either return or
 * throw an IgnitionException. First the file must exist and read cleanly, the settings store and
 * user feature must be found, the welcome wizard must still be open, and the file must pass the
 * ownership and key checks. Then the EULA, the optional configuration import, the administrator
 * account and the SameSite value are applied in that order. processIgnitionFile catches the
 * exception and logs by its code alone. Only when every step passed does finishWelcomeWizard
 * deactivate the wizard account and mark the wizard finished, and only then is the password taken
 * out of the file.
 */
#include "common/rest/users/ignition.h"

#include "common/base/exception.h"
#include "common/log/logger.h"
#include "common/rest/config/configdb.h"
#include "common/rest/users/ignitionvalidator.h"
#include "common/rest/users/user.h"
#include "common/rest/users/userfeature.h"
#include "common/schemaconfig/schemaconfig.h"
#include "platform/files/files.h"
#include "platform/system/localpeer.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <utility>

namespace vrk::rest {

namespace {

const QString kCategory = QStringLiteral("common.ignition");

// Keys as QSettings addresses an INI file, section and key joined by a slash; user/name reads key
// name under [user].
const QString kEula = QStringLiteral("eula");
const QString kUserName = QStringLiteral("user/name");
const QString kUserPassword = QStringLiteral("user/password");
const QString kUserEmail = QStringLiteral("user/email");
const QString kConfigImport = QStringLiteral("config/import");
const QString kSameSite = QStringLiteral("security/session_cookie_samesite");
// Settings-store paths; the wizard's state object holds the finished flag that
// checkWelcomeWizardState reads and finishWelcomeWizard sets.
const QString kWelcomeWizardPath = QStringLiteral("/admin/welcome_wizard");
const QString kSessionCookiePath = QStringLiteral("/admin/config/sessioncookie");
const QString kFinished = QStringLiteral("finished");

// Compared with a user record's directory, status and roles when deciding whether an administrator
// already exists.
constexpr quint64 kLocalDirectoryId = 1;
const QString kAdministratorRole = QStringLiteral("1");
constexpr qint32 kStateActive = 1;

// The configuration store's callers bound what they parse.
constexpr qint64 kMaxImportSize = 64 * 1024 * 1024;

// Code 0 stops with the wizard left open; code 1 means there is nothing to
// do. Only the code is looked at: the message may hold the file's values.
class IgnitionException
{
public:
    enum Code { Skipped = 0, NotNeeded = 1 };

    IgnitionException(Code code, QString message) : m_code(code), m_message(std::move(message)) {}

    Code code() const { return m_code; }
    const QString &message() const { return m_message; }

private:
    Code m_code;
    QString m_message;
};

// findServices throws rather than leave either pointer null, so the steps after it dereference
// both directly.
struct Services
{
    ConfigDb *configDb = nullptr;
    UserFeature *users = nullptr;
};

// The settings store is looked up in the settings' registry, the user feature in the store's own
// context assets; a null registry, context or asset map ends in the same exception as a missing
// asset.
Services findServices(const IgnitionSettings &settings)
{
    Services services;
    if (settings.registry())
        services.configDb = assetOf<ConfigDb>(*settings.registry());
    if (!services.configDb)
        throw Exception(QStringLiteral("Ignition file: no configuration database registered"));
    if (services.configDb->context() && services.configDb->context()->assets)
        services.users = assetOf<UserFeature>(*services.configDb->context()->assets);
    if (!services.users)
        throw Exception(QStringLiteral("Ignition file: no user feature registered"));
    return services;
}

// A missing file, or one QSettings could not read, ends the run as NotNeeded, which is logged only
// at debug level.
void checkIgnitionFile(const IgnitionSettings &settings)
{
    if (!QFileInfo::exists(settings.fileName()) || settings.status() != QSettings::NoError)
        throw IgnitionException(IgnitionException::NotNeeded, QString());
}

// A stored state without the finished key counts as open, because of the false default.
void checkWelcomeWizardState(ConfigDb &configDb)
{
    if (configDb.getConfig(kWelcomeWizardPath).value(kFinished, false).toBool())
        throw IgnitionException(IgnitionException::NotNeeded, QStringLiteral("welcome wizard already finished"));
}

// Whoever can write the file could pick the administrator's password.
bool isSafeIgnitionFile(const QString &path)
{
    // Links are followed, so the checks below apply to the link's target and not to the link
    // itself.
    const platform::FileEntry entry = platform::entryAt(path, platform::Links::Follow);
    // A directory, device or other non-regular entry is refused, as is one owned by anyone but the
    // superuser or the process's own user.
    if (entry.type != platform::EntryType::Regular || !platform::isSuperuserOrSelf(entry.owner))
        return false;
    // Neither group nor others may write it.
    return (entry.permissions & 022) == 0;
}

void validateIgnitionFile(IgnitionSettings &settings)
{
    if (!isSafeIgnitionFile(settings.fileName()))
        throw IgnitionException(IgnitionException::Skipped, QStringLiteral("ignition file is not safe to use"));
    try {
        IgnitionConfigValidator(&settings).validate();
    } catch (const ConfigException &e) {
        // The validator's text goes into the message, but processIgnitionFile logs only the code,
        // so the failing key is not reported.
        throw IgnitionException(IgnitionException::Skipped,
                                QStringLiteral("ignition file invalid, %1").arg(e.message()));
    }
    VRK_LOG(Log::LevelInfo, 3374, kCategory, "Ignition file present processing");
}

void acceptEula(const IgnitionSettings &settings)
{
    // QVariant::toBool makes a missing key false, and a string false only when it is empty, "0" or
    // "false" in any case.
    if (!settings.value(kEula).toBool())
        throw IgnitionException(IgnitionException::Skipped, QStringLiteral("eula not accepted"));
    VRK_LOG(Log::LevelInfo, 3375, kCategory, "Ignition: eula accepted");
}

// Failures of the platform read folded into the two outcomes the import reports.
enum class ImportRead { Read, CannotOpen, Invalid };

// Only a regular file is opened, since opening some others acts on them.
ImportRead readImportFile(const QString &path, QByteArray &content)
{
    switch (platform::readRegularFile(path, platform::Links::Follow, kMaxImportSize, &content)) {
    case platform::FileRead::Read:
        return ImportRead::Read;
    case platform::FileRead::CannotOpen:
    case platform::FileRead::ReadFailed:
        return ImportRead::CannotOpen;
    case platform::FileRead::NotRegular:
    case platform::FileRead::TooLarge:
        break;
    }
    // Reached for NotRegular and TooLarge, and for any FileRead value the switch does not list.
    return ImportRead::Invalid;
}

void importIgnitionConfig(const IgnitionSettings &settings)
{
    // An absent key gives empty text, so the import is optional and then needs no configuration
    // store.
    QString path = settings.value(kConfigImport).toString();
    if (path.isEmpty())
        return;
    // Resolved against the ignition file's directory, not the working directory; with the file at
    // /opt/x/ignition.ini, conf.json becomes /opt/x/conf.json.
    if (QFileInfo(path).isRelative())
        path = QFileInfo(settings.fileName()).absoluteDir().filePath(path);

    // Taken from the settings' registry directly, unlike the user feature; its absence matters
    // only when an import is asked for.
    auto *store = settings.registry() ? assetOf<schemaconfig::SchemaConfig>(*settings.registry()) : nullptr;
    if (!store)
        throw IgnitionException(IgnitionException::Skipped, QStringLiteral("no configuration store registered"));

    QByteArray content;
    switch (readImportFile(path, content)) {
    case ImportRead::Read:
        break;
    case ImportRead::CannotOpen:
        throw IgnitionException(IgnitionException::Skipped, QStringLiteral("failed to open import file, %1").arg(path));
    case ImportRead::Invalid:
        throw IgnitionException(IgnitionException::Skipped, QStringLiteral("import file format invalid, %1").arg(path));
    }
    // The text and the parsed document go before the import, which then
    // reuses their memory instead of faulting in its own.
    QVariantMap configuration;
    {
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(content, &parseError);
        content = QByteArray();
        // A top-level array or scalar is refused like a parse error, since the import takes a map.
        if (parseError.error != QJsonParseError::NoError || !document.isObject())
            throw IgnitionException(IgnitionException::Skipped,
                                    QStringLiteral("import file format invalid, %1").arg(path));
        configuration = document.object().toVariantMap();
    }

    QString error;
    // A false return leaves its reason in error, which reaches only the exception's message.
    if (!store->importConfig(configuration, QString(), &error))
        throw IgnitionException(IgnitionException::Skipped, QStringLiteral("failed to import config, %1").arg(error));
    VRK_LOG(Log::LevelInfo, 3377, kCategory, "Ignition: config imported");
}

// An administrator an earlier run created before a later step failed. The
// welcome-wizard account is never one: it is removed when the wizard closes.
bool hasIgnitionAdmin(UserFeature &users, const QString &name)
{
    if (name == users.welcomeWizardUserName())
        return false;
    const User user = users.getUserByNameUnderDirectory(name, kLocalDirectoryId);
    // An id of 0 is treated as no such user; a disabled account or one without the administrator
    // role does not count, so createUser is tried and its error decides.
    return user.id != 0 && user.status == kStateActive && user.roles.contains(kAdministratorRole);
}

void createIgnitionAdmin(const IgnitionSettings &settings, UserFeature &users)
{
    // Empty text after conversion ends the run as Skipped before any user is looked up.
    const QString name = settings.value(kUserName).toString();
    const QString password = settings.value(kUserPassword).toString();
    const QString email = settings.value(kUserEmail).toString();
    if (name.isEmpty() || password.isEmpty() || email.isEmpty())
        throw IgnitionException(IgnitionException::Skipped, QStringLiteral("user input is invalid"));

    // An existing active administrator of that name lets a rerun, after a later step failed, pass
    // this step without creating anyone.
    if (!hasIgnitionAdmin(users, name)) {
        // directory_id 1 and the role "1" carry the same values as kLocalDirectoryId and
        // kAdministratorRole, which hasIgnitionAdmin checks.
        const QVariantMap payload{
            {QStringLiteral("directory_id"), 1},
            {QStringLiteral("name"), name},
            {QStringLiteral("display_name"), name},
            {QStringLiteral("roles"), QVariantList{kAdministratorRole}},
            {QStringLiteral("password"), password},
            {QStringLiteral("email"), email},
        };
        QString error;
        // Failure is reported only through error. A UNIQUE error is forgiven only when a re-read
        // finds an active administrator of that name; a clash with a disabled or non-administrator
        // account still throws.
        users.createUser(payload, error);
        // Another core starting on the same database with the same file may
        // have stored the administrator since the look-up.
        if (!error.isEmpty() && !(error == QLatin1String("UNIQUE") && hasIgnitionAdmin(users, name)))
            throw IgnitionException(IgnitionException::Skipped, QStringLiteral("failed to save user, %1").arg(error));
    }
    // Also logged when the account already existed and nothing was created.
    VRK_LOG(Log::LevelInfo, 3376, kCategory, "Ignition: user created");
}

void applySessionCookieSameSite(const IgnitionSettings &settings, ConfigDb &configDb)
{
    // Lax when the file leaves the key out; any other text is passed through and the settings
    // store decides, a refusal ending the run as Skipped.
    const QString sameSite = settings.value(kSameSite, QStringLiteral("Lax")).toString();
    if (!configDb.setConfig(kSessionCookiePath, {{QStringLiteral("samesite"), sameSite}}, QString()))
        throw IgnitionException(IgnitionException::Skipped, QStringLiteral("Invalid value for %1").arg(kSameSite));
}

// Another core starting on the same database may have removed the account
// between our read and our change, which then changes nothing.
bool removedMeanwhile(UserFeature &users, quint64 id)
{
    // read reports whether the look-up itself worked; a failed read answers false, so the failed
    // state change counts as a real failure.
    bool read = false;
    const User welcome = users.getUserByNameUnderDirectory(users.welcomeWizardUserName(), kLocalDirectoryId, &read);
    // Gone means the name now resolves to another id, to none (id 0), or to an inactive account.
    return read && (welcome.id != id || welcome.status != kStateActive);
}

// The welcome-wizard account goes first: a wizard marked finished is never
// processed again, so an account left active then would stay active.
bool finishWelcomeWizard(ConfigDb &configDb, UserFeature &users)
{
    // read separates a failed look-up from a user that does not exist, which comes back with id 0.
    bool read = false;
    const User welcome = users.getUserByNameUnderDirectory(users.welcomeWizardUserName(), kLocalDirectoryId, &read);
    if (!read) {
        // Not known to be gone: finishing now could leave it active for good.
        VRK_LOG(Log::LevelWarning, 3380, kCategory, "Failed to remove welcome wizard user");
        return false;
    }
    // Both an absent and an inactive account are passed over with a warning so the wizard can
    // still be marked finished.
    if (welcome.id == 0 || welcome.status != kStateActive) {
        // Removed by an earlier run that failed after it.
        VRK_LOG(Log::LevelWarning, 3379, kCategory, "Welcome wizard user not found");
    } else if (!users.changeUserState(welcome.id) && !removedMeanwhile(users, welcome.id)) {
        // Reached when changeUserState failed and the account cannot be shown to have been removed
        // meanwhile.
        VRK_LOG(Log::LevelWarning, 3380, kCategory, "Failed to remove welcome wizard user");
        return false;
    }

    // Read and updated rather than replaced, so keys other than finished keep their values.
    QVariantMap state = configDb.getConfig(kWelcomeWizardPath);
    state.insert(kFinished, true);
    // On failure the account is already deactivated but the wizard stays open; the next start runs
    // the steps again and takes the not-found branch above.
    if (!configDb.setConfig(kWelcomeWizardPath, state, QString())) {
        VRK_LOG(Log::LevelWarning, 3378, kCategory, "Failed to finish welcome wizard");
        return false;
    }
    return true;
}

// The password has done its work; the installer's other keys stay.
void removeIgnitionPassword(IgnitionSettings &settings)
{
    // sync writes the file back at once instead of when the object is destroyed.
    settings.remove(kUserPassword);
    settings.sync();
    // A failed write is only logged: the run still counts as processed and the password stays in
    // the file.
    if (settings.status() != QSettings::NoError)
        VRK_LOG(Log::LevelWarning, 3381, kCategory, "Failed to remove the password from the ignition file");
}

} // namespace

// Read as INI whatever the file's extension.
IgnitionSettings::IgnitionSettings(const QString &path, AssetMap *registry)
    : QSettings(path, QSettings::IniFormat), m_registry(registry)
{
}

IgnitionSettings::~IgnitionSettings() = default;

std::unique_ptr<IgnitionSettings> openIgnitionSettings(const QString &path, AssetMap *registry)
{
    return std::make_unique<IgnitionSettings>(path, registry);
}

void processIgnitionFile(IgnitionSettings &settings)
{
    VRK_LOG(Log::LevelDebug, 3369, kCategory, "Check for ignition config");
    // Declared outside the try so finishWelcomeWizard can use what findServices returned inside
    // it.
    Services services;
    try {
        // The order matters: the existence check comes first, the wizard state is read before the
        // file is validated, and every step that writes follows the EULA check.
        checkIgnitionFile(settings);
        services = findServices(settings);
        checkWelcomeWizardState(*services.configDb);
        validateIgnitionFile(settings);
        acceptEula(settings);
        importIgnitionConfig(settings);
        createIgnitionAdmin(settings, *services.users);
        applySessionCookieSameSite(settings, *services.configDb);
    } catch (const IgnitionException &e) {
        // Either code returns without finishing the wizard, so writes made by steps before the
        // failing one stay, and the wizard stays open.
        if (e.code() == IgnitionException::Skipped)
            VRK_LOG(Log::LevelInfo, 4035, kCategory,
                    "Local admin account auto creation skipped, no pre-defined info found");
        else
            VRK_LOG(Log::LevelDebug, 3371, kCategory, "Ignition file processing not needed");
        return;
    }

    // A failure here also keeps the password in the file for the next start.
    if (finishWelcomeWizard(*services.configDb, *services.users)) {
        removeIgnitionPassword(settings);
        VRK_LOG(Log::LevelInfo, 3372, kCategory, "Ignition file processed");
    } else {
        VRK_LOG(Log::LevelError, 3373, kCategory, "Ignition file processing failed");
    }
}

} // namespace vrk::rest
