// Feeds ignition files to the steps the core runs on one before it asks any
// service: the INI reading of openIgnitionSettings, the check of its keys
// (IgnitionConfigValidator) and the reading of each answer as the processing
// reads it. The later steps store what was read and need the database.
//
// Input: the file's bytes, written owner-only to a file of its own name (a
// settings object keeps what it read of a name for the next one).
//
// Must hold: no crash, no hang, bounded memory; a file the check passes
// holds its four answers non-empty and no key beyond the known ones.
#include "common/base/exception.h"
#include "common/rest/users/ignition.h"
#include "common/rest/users/ignitionvalidator.h"
#include "platform/system/cryptoatexit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

namespace {

const QStringList kRequired{"eula", "user/name", "user/password", "user/email"};
const QStringList kKnown{"config/import",        "security/session_cookie_samesite",
                         "dbserver/type",        "dbserver/host",
                         "dbserver/port",        "dbserver/dbname",
                         "dbserver/user",        "dbserver/password",
                         "dbserver/private_password", "dbserver/current_host",
                         "global/instance_name", "global/storage_path",
                         "global/dbmode",        "internal/skip_upgrade_scan_data"};

QString folder()
{
    // Memory-backed where there is one: every input is a file.
    static QTemporaryDir dir(QFileInfo::exists(QStringLiteral("/dev/shm")) ? QStringLiteral("/dev/shm/ignition_fuzz-XXXXXX")
                                                                      : QDir::tempPath() + QStringLiteral("/ignition_fuzz-XXXXXX"));
    if (!dir.isValid())
        std::abort();
    return dir.path();
}

} // namespace

// libFuzzer owns main(): this runs first of ours, before any input.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vrk::platform::keepCryptoStateAtExit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static quint64 counter = 0;
    if (size > 64 * 1024)
        return 0;
    const QString path = QStringLiteral("%1/ignition-%2.ini").arg(folder()).arg(++counter);
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size)
            || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            std::abort();
    }

    {
        auto settings = vrk::rest::openIgnitionSettings(path, nullptr);
        if (settings->status() == QSettings::NoError) {
            bool valid = true;
            try {
                vrk::rest::IgnitionConfigValidator(settings.get()).validate();
            } catch (const vrk::ConfigException &) {
                valid = false;
            }
            // What the processing reads once the file passed.
            const bool eula = settings->value(QStringLiteral("eula")).toBool();
            const QString import = settings->value(QStringLiteral("config/import")).toString();
            const QString sameSite =
                settings->value(QStringLiteral("security/session_cookie_samesite"), QStringLiteral("Lax")).toString();
            (void)eula;
            (void)import;
            (void)sameSite;
            if (valid) {
                for (const QString &key : kRequired) {
                    if (settings->value(key).toString().isEmpty())
                        std::abort(); // an answer passed empty
                }
                for (const QString &key : settings->allKeys()) {
                    if (!kRequired.contains(key) && !kKnown.contains(key))
                        std::abort(); // an unknown key passed
                }
            }
        }
    }
    QFile::remove(path);
    return 0;
}
