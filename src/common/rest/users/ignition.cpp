#include "common/rest/users/ignition.h"

#include "common/base/exception.h"
#include "common/log/logger.h"
#include "common/rest/config/configdb.h"
#include "common/rest/users/ignitionvalidator.h"
#include "common/rest/users/user.h"
#include "common/rest/users/userfeature.h"
#include "common/schemaconfig/schemaconfig.h"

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

#include <cerrno>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vrk::rest {

namespace {

const QString kCategory = QStringLiteral("common.ignition");

const QString kEula = QStringLiteral("eula");
const QString kUserName = QStringLiteral("user/name");
const QString kUserPassword = QStringLiteral("user/password");
const QString kUserEmail = QStringLiteral("user/email");
const QString kConfigImport = QStringLiteral("config/import");
const QString kSameSite = QStringLiteral("security/session_cookie_samesite");
const QString kWelcomeWizardPath = QStringLiteral("/admin/welcome_wizard");
const QString kSessionCookiePath = QStringLiteral("/admin/config/sessioncookie");
const QString kFinished = QStringLiteral("finished");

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

struct Services
{
    ConfigDb *configDb = nullptr;
    UserFeature *users = nullptr;
};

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

void checkIgnitionFile(const IgnitionSettings &settings)
{
    if (!QFileInfo::exists(settings.fileName()) || settings.status() != QSettings::NoError)
        throw IgnitionException(IgnitionException::NotNeeded, QString());
}

void checkWelcomeWizardState(ConfigDb &configDb)
{
    if (configDb.getConfig(kWelcomeWizardPath).value(kFinished, false).toBool())
        throw IgnitionException(IgnitionException::NotNeeded, QStringLiteral("welcome wizard already finished"));
}

// Whoever can write the file could pick the administrator's password.
bool isSafeIgnitionFile(const QString &path)
{
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    if (status.st_uid != 0 && status.st_uid != ::geteuid())
        return false;
    return (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void validateIgnitionFile(IgnitionSettings &settings)
{
    if (!isSafeIgnitionFile(settings.fileName()))
        throw IgnitionException(IgnitionException::Skipped, QStringLiteral("ignition file is not safe to use"));
    try {
        IgnitionConfigValidator(&settings).validate();
    } catch (const ConfigException &e) {
        throw IgnitionException(IgnitionException::Skipped,
                                QStringLiteral("ignition file invalid, %1").arg(e.message()));
    }
    VRK_LOG(Log::LevelInfo, 3374, kCategory, "Ignition file present processing");
}

void acceptEula(const IgnitionSettings &settings)
{
    if (!settings.value(kEula).toBool())
        throw IgnitionException(IgnitionException::Skipped, QStringLiteral("eula not accepted"));
    VRK_LOG(Log::LevelInfo, 3375, kCategory, "Ignition: eula accepted");
}

enum class ImportRead { Read, CannotOpen, Invalid };

// Only a regular file is opened, since opening some others acts on them; a
// file swapped in after that test is caught on the opened descriptor, and
// O_NONBLOCK keeps a FIFO from holding the open.
ImportRead readImportFile(const QString &path, QByteArray &content)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat status;
    if (::stat(native.constData(), &status) != 0)
        return ImportRead::CannotOpen;
    if (!S_ISREG(status.st_mode))
        return ImportRead::Invalid;
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return ImportRead::CannotOpen;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > kMaxImportSize) {
        ::close(fd);
        return ImportRead::Invalid;
    }
    // One byte over the limit tells a file that grew since fstat.
    content.resize(int(status.st_size) + 1);
    qint64 filled = 0;
    ImportRead result = ImportRead::Read;
    while (filled <= kMaxImportSize) {
        if (filled == content.size())
            content.resize(int(qMin<qint64>(2 * filled, kMaxImportSize + 1)));
        const ssize_t n = ::read(fd, content.data() + filled, size_t(content.size() - filled));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result = ImportRead::CannotOpen;
            break;
        }
        if (n == 0)
            break;
        filled += n;
    }
    ::close(fd);
    if (result == ImportRead::Read && filled > kMaxImportSize)
        result = ImportRead::Invalid;
    content.truncate(int(filled));
    return result;
}

void importIgnitionConfig(const IgnitionSettings &settings)
{
    QString path = settings.value(kConfigImport).toString();
    if (path.isEmpty())
        return;
    if (QFileInfo(path).isRelative())
        path = QFileInfo(settings.fileName()).absoluteDir().filePath(path);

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
        if (parseError.error != QJsonParseError::NoError || !document.isObject())
            throw IgnitionException(IgnitionException::Skipped,
                                    QStringLiteral("import file format invalid, %1").arg(path));
        configuration = document.object().toVariantMap();
    }

    QString error;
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
    return user.id != 0 && user.status == kStateActive && user.roles.contains(kAdministratorRole);
}

void createIgnitionAdmin(const IgnitionSettings &settings, UserFeature &users)
{
    const QString name = settings.value(kUserName).toString();
    const QString password = settings.value(kUserPassword).toString();
    const QString email = settings.value(kUserEmail).toString();
    if (name.isEmpty() || password.isEmpty() || email.isEmpty())
        throw IgnitionException(IgnitionException::Skipped, QStringLiteral("user input is invalid"));

    if (!hasIgnitionAdmin(users, name)) {
        const QVariantMap payload{
            {QStringLiteral("directory_id"), 1},
            {QStringLiteral("name"), name},
            {QStringLiteral("display_name"), name},
            {QStringLiteral("roles"), QVariantList{kAdministratorRole}},
            {QStringLiteral("password"), password},
            {QStringLiteral("email"), email},
        };
        QString error;
        users.createUser(payload, error);
        // Another core starting on the same database with the same file may
        // have stored the administrator since the look-up.
        if (!error.isEmpty() && !(error == QLatin1String("UNIQUE") && hasIgnitionAdmin(users, name)))
            throw IgnitionException(IgnitionException::Skipped, QStringLiteral("failed to save user, %1").arg(error));
    }
    VRK_LOG(Log::LevelInfo, 3376, kCategory, "Ignition: user created");
}

void applySessionCookieSameSite(const IgnitionSettings &settings, ConfigDb &configDb)
{
    const QString sameSite = settings.value(kSameSite, QStringLiteral("Lax")).toString();
    if (!configDb.setConfig(kSessionCookiePath, {{QStringLiteral("samesite"), sameSite}}, QString()))
        throw IgnitionException(IgnitionException::Skipped, QStringLiteral("Invalid value for %1").arg(kSameSite));
}

// Another core starting on the same database may have removed the account
// between our read and our change, which then changes nothing.
bool removedMeanwhile(UserFeature &users, quint64 id)
{
    bool read = false;
    const User welcome = users.getUserByNameUnderDirectory(users.welcomeWizardUserName(), kLocalDirectoryId, &read);
    return read && (welcome.id != id || welcome.status != kStateActive);
}

// The welcome-wizard account goes first: a wizard marked finished is never
// processed again, so an account left active then would stay active.
bool finishWelcomeWizard(ConfigDb &configDb, UserFeature &users)
{
    bool read = false;
    const User welcome = users.getUserByNameUnderDirectory(users.welcomeWizardUserName(), kLocalDirectoryId, &read);
    if (!read) {
        // Not known to be gone: finishing now could leave it active for good.
        VRK_LOG(Log::LevelWarning, 3380, kCategory, "Failed to remove welcome wizard user");
        return false;
    }
    if (welcome.id == 0 || welcome.status != kStateActive) {
        // Removed by an earlier run that failed after it.
        VRK_LOG(Log::LevelWarning, 3379, kCategory, "Welcome wizard user not found");
    } else if (!users.changeUserState(welcome.id) && !removedMeanwhile(users, welcome.id)) {
        VRK_LOG(Log::LevelWarning, 3380, kCategory, "Failed to remove welcome wizard user");
        return false;
    }

    QVariantMap state = configDb.getConfig(kWelcomeWizardPath);
    state.insert(kFinished, true);
    if (!configDb.setConfig(kWelcomeWizardPath, state, QString())) {
        VRK_LOG(Log::LevelWarning, 3378, kCategory, "Failed to finish welcome wizard");
        return false;
    }
    return true;
}

// The password has done its work; the installer's other keys stay.
void removeIgnitionPassword(IgnitionSettings &settings)
{
    settings.remove(kUserPassword);
    settings.sync();
    if (settings.status() != QSettings::NoError)
        VRK_LOG(Log::LevelWarning, 3381, kCategory, "Failed to remove the password from the ignition file");
}

} // namespace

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
    Services services;
    try {
        checkIgnitionFile(settings);
        services = findServices(settings);
        checkWelcomeWizardState(*services.configDb);
        validateIgnitionFile(settings);
        acceptEula(settings);
        importIgnitionConfig(settings);
        createIgnitionAdmin(settings, *services.users);
        applySessionCookieSameSite(settings, *services.configDb);
    } catch (const IgnitionException &e) {
        if (e.code() == IgnitionException::Skipped)
            VRK_LOG(Log::LevelInfo, 4035, kCategory,
                    "Local admin account auto creation skipped, no pre-defined info found");
        else
            VRK_LOG(Log::LevelDebug, 3371, kCategory, "Ignition file processing not needed");
        return;
    }

    if (finishWelcomeWizard(*services.configDb, *services.users)) {
        removeIgnitionPassword(settings);
        VRK_LOG(Log::LevelInfo, 3372, kCategory, "Ignition file processed");
    } else {
        VRK_LOG(Log::LevelError, 3373, kCategory, "Ignition file processing failed");
    }
}

} // namespace vrk::rest
