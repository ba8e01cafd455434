#include "tools/migrate_db/toolsetup.h"

#include "common/base/exception.h"
#include "common/crypto/passwordkey.h"
#include "core/config/coreconfigloader.h"
#include "core/postgres/clusterconnection.h"
#include "core/postgres/postgresinfofile.h"
#include "core/postgres/postgresinforeader.h"
#include "platform/files/files.h"
#include "platform/settings/settingsorigin.h"
#include "platform/settings/settingssource.h"
#include "platform/system/stopsignalpipe.h"
#include "tools/migrate_db/productschema.h"

#include <QFile>

namespace vrk::tools {

int answerCommandLine(int argc, char **argv, const QString &program, const QString &usage)
{
    if (argc < 2)
        return -1;
    const QString first = QFile::decodeName(argv[1]);
    const bool help = first == QLatin1String("-h") || first == QLatin1String("--help");
    if (help && argc == 2) {
        printText(stdout, usage);
        return 0;
    }
    // Help followed by more is refused for what follows it.
    const QString offending = help ? QFile::decodeName(argv[2]) : first;
    printText(stderr,
              QStringLiteral("%1: unknown argument '%2'; it takes none, see %1 --help\n").arg(program, offending));
    return 2;
}

std::unique_ptr<core::CoreConfigLoader> loadProductSettings()
{
    const QString path = platform::settingsPath();
    std::unique_ptr<QSettings> source = platform::openSettings(path);
    try {
        if (source->status() != QSettings::NoError)
            throw ConfigException(QStringLiteral("Can't read config from %1").arg(path));
        core::CoreConfigLoader::validate(*source);
        return std::make_unique<core::CoreConfigLoader>(*source);
    } catch (const Exception &e) {
        throw ConfigException(e.message(), platform::settingsOrigin(*source, path));
    }
}

bool readConnectionRecord(const core::CoreConfigLoader &settings, core::PostgresInfo &info, QString &error)
{
    const core::PostgresInfoPaths paths{settings.postgresInfoFilePath(), settings.postgresSharedInfoFilePath(),
                                        settings.postgresKeyFilePath()};
    // A link is no missing file: the key refuses it by name.
    if (platform::entryAt(paths.keyFile, platform::Links::Refuse).type == platform::EntryType::Missing) {
        error = QStringLiteral("Missing key file of the connection information: %1").arg(paths.keyFile);
        return false;
    }
    try {
        PasswordKey key;
        core::PostgresInfoReader reader;
        QVariantMap source;
        QString message;
        QString detail;
        QString path;
        if (!core::PostgresInfoFile::read(key, paths, true, reader, source, message, detail, path)) {
            error = QStringLiteral("%1: %2").arg(message, detail);
            return false;
        }
        info = core::connectionRecord(reader.info(), core::localClusterFolder(settings.dataDirectory()));
    } catch (const Exception &e) {
        error = e.message();
        return false;
    }
    if (info.dbname.isEmpty()) {
        error = QStringLiteral("The connection information names no database");
        return false;
    }
    return true;
}

int stopped(const QString &what, int signo)
{
    // Not an ERROR: whoever sent the signal asked for the end. What the run
    // cut short is a transaction of its own, so the next run finishes it.
    printText(stderr, QStringLiteral("%1 stopped by %2 before it was done: the statement under way was cancelled "
                                     "and the connection closed; the next run finishes what is left\n")
                          .arg(what, platform::StopSignalPipe::signalName(signo)));
    return kStoppedExitCode;
}

} // namespace vrk::tools
