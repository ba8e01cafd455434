// quorvex-data-normalizer: rewrites the stored file-type details of every
// scanning instance so that the column reads as JSON again.

#include "common/base/exception.h"
#include "core/config/coreconfigloader.h"
#include "core/postgres/postgresservice.h"
#include "platform/settings/settingsorigin.h"
#include "platform/settings/settingssource.h"
#include "platform/system/cryptoatexit.h"
#include "tools/data_normalizer/datanormalizer.h"
#include "tools/data_normalizer/normalizerlog.h"

#include <QCoreApplication>
#include <QDate>
#include <QSqlDatabase>
#include <QStringList>

#include <cstdio>
#include <memory>

namespace {

void print(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

std::unique_ptr<vrk::core::CoreConfigLoader> loadCoreConfig(QSettings &source, const QString &path)
{
    if (source.status() != QSettings::NoError)
        throw vrk::ConfigException(QStringLiteral("Can't read config from %1").arg(path));
    vrk::core::CoreConfigLoader::validate(source);
    return std::make_unique<vrk::core::CoreConfigLoader>(source);
}

enum class Arguments { Normalize, Help, Unusable };

// Only no argument repairs; a command line it cannot use is said before any
// database work, so that a typo neither starts a cluster nor reads as a run.
Arguments parseArguments()
{
    const QStringList args = QCoreApplication::arguments();
    if (args.size() == 2 && (args.at(1) == QLatin1String("-h") || args.at(1) == QLatin1String("--help"))) {
        for (const char *line : {"Usage:\n", " * quorvex-data-normalizer\n",
                                 " Options and arguments (and corresponding environment variables):\n",
                                 " * no options\t: Normalize the data, default: filetype details\n",
                                 " * -h\t\t: (--help) instruction\n",
                                 " More: docs/data-normalizer.md in the source tree\n"}) {
            std::fputs(line, stdout);
            std::fflush(stdout);
        }
        return Arguments::Help;
    }
    if (args.size() < 2)
        return Arguments::Normalize;
    print(stderr, QStringLiteral("quorvex-data-normalizer: takes no argument but -h or --help alone, not '%1'; "
                                 "see quorvex-data-normalizer --help\n")
                      .arg(args.mid(1).join(QLatin1Char(' '))));
    return Arguments::Unusable;
}

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    std::unique_ptr<vrk::core::CoreConfigLoader> config;
    const QString settingsPath = vrk::platform::settingsPath();
    const std::unique_ptr<QSettings> settings = vrk::platform::openSettings(settingsPath);
    try {
        config = loadCoreConfig(*settings, settingsPath);
    } catch (const vrk::Exception &e) {
        // Nothing is set up yet to report through but the console; the
        // settings file is named, or where none was found.
        print(stderr, QStringLiteral("ERROR: %1 (%2)\n")
                          .arg(e.message().simplified(), vrk::platform::settingsOrigin(*settings, settingsPath)));
        return 1;
    }

    // One line for a failure; a refused setting is named with its key and
    // the settings file.
    const auto errorLine = [&settings, &settingsPath](const QString &message, const QString &hint) {
        const QString look = vrk::core::CoreConfigLoader::whereToLook(*settings, settingsPath, message, hint);
        return look.isEmpty() ? QStringLiteral("ERROR: %1\n").arg(message.simplified())
                              : QStringLiteral("ERROR: %1 (%2)\n").arg(message.simplified(), look);
    };

    vrk::tools::NormalizerLog log;
    const QString logPath = vrk::tools::NormalizerLog::pathFor(config->logsDirectory(), QDate::currentDate());
    QString logError;
    if (!log.open(logPath, &logError)) {
        print(stderr, QStringLiteral("ERROR: Cannot open file log: %1 (%2)\n").arg(logPath, logError.simplified()));
        return 1;
    }
    print(stdout, QStringLiteral("File log: %1\n").arg(logPath));

    QString connectionName;
    int exitCode = 0;
    {
        QCoreApplication app(argc, argv);
        // Declared after the application so that it is destroyed, and may
        // stop the server, before the application goes.
        std::unique_ptr<vrk::core::PostgresService> service;
        try {
            switch (parseArguments()) {
            case Arguments::Help:
                return 1;
            case Arguments::Unusable:
                return 2;
            case Arguments::Normalize:
                break;
            }

            service = std::make_unique<vrk::core::PostgresService>(config.get(), false, false);
            service->stopAlways = true;
            if (!service->init(false, true, false)) {
                // The service reports nowhere here: a reason it gives is passed on.
                if (!service->initError().isEmpty()) {
                    print(stderr, errorLine(service->initError(), service->initErrorKey()));
                    log.error(service->initError());
                } else {
                    print(stderr, QStringLiteral("ERROR: Failed to init Postgres service\n"));
                }
                log.error(QStringLiteral("Failed to init Postgres service"));
                return 1;
            }

            const vrk::core::PostgresInfo info = service->postgresInfo();
            {
                QSqlDatabase db;
                QString connectError;
                if (!service->connectDatabase(db, info.dbname, connectionName, &connectError)) {
                    const QString failure = QStringLiteral("Cannot connect to Postgres server: %1").arg(info.dbname);
                    // The server's address and port, and what it answered, if anything.
                    print(stderr, QStringLiteral("ERROR: %1 (%2)\n").arg(failure, connectError.simplified()));
                    log.error(failure);
                    return 1;
                }
                exitCode = vrk::tools::DataNormalizer(db, log).run();
            }
            if (exitCode == 0) {
                service.reset();
                QSqlDatabase::removeDatabase(connectionName);
            }
        } catch (const vrk::Exception &e) {
            print(stderr, errorLine(e.message(), e.hint()));
            log.plain(e.message());
            service.reset();
            QSqlDatabase::removeDatabase(connectionName);
            exitCode = 1;
        }
    }
    log.close();
    // The repair went on and its console lines told of it, but whoever reads
    // the log later finds nothing: the run did not fully succeed.
    return log.writeFailed() ? 1 : exitCode;
}
