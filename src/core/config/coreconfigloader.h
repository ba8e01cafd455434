#pragma once
// The settings object of the core and of the data normalizer: the common
// settings under the product name "quorvex", the core's own keys, every path
// derived from the data directory, the installation folder and the program
// folder, and the REST front end's view of them.
//
//   std::unique_ptr<QSettings> source = vrk::platform::openSettings(vrk::platform::settingsPath());
//   vrk::core::CoreConfigLoader::validate(*source);   // throws vrk::ConfigException family
//   auto *config = new vrk::core::CoreConfigLoader(*source);
//   config->reload();                                  // sets up the logger
//   QString logs = config->logsDirectory();
//
// Every getter reads the source at each call. Only restAddress/restPort, the
// required logger getters, the strict booleans and the folder getters that
// create or check folders throw; the rest never do.
//
// Thread safety: one object per process, shared by all threads; see
// vrk::config::ConfigLoader.

#include "common/config/commonconfigloader.h"
#include "common/config/restconfiguration.h"

namespace vrk::core {

class CoreConfigLoader : public config::CommonConfigLoader, public config::RestConfiguration
{
    Q_OBJECT

public:
    explicit CoreConfigLoader(QSettings &source);

    // Checks the whole source against the core's 50 known keys, its required
    // keys, its all-or-none groups and value ranges; throws the first failure.
    static void validate(QSettings &source);
    // What an operator looks at for a refusal (a vrk::Exception's message
    // and hint) of the settings that vrk::platform::openSettings(path) opened
    // as source: a hint that is one of the core's keys goes with the file
    // it is read from, "global/restport in /opt/q/HKEY_...", or the file
    // alone, "in /opt/q/HKEY_...", when the message names the key already.
    // Any other hint (a log, a port) is returned as it is.
    static QString whereToLook(QSettings &source, const QString &path, const QString &message, const QString &hint);

    // "quorvex"
    QString productName() const override;
    virtual QString defaultNginxLibraryPath() const;
    virtual QString defaultUpdateUrl() const;
    // The update source used when the update settings name none:
    // "internal/updateurl" when the installation sets it, else
    // defaultUpdateUrl().
    QString installationUpdateUrl() const;
    virtual QString defaultQuarantineDirectory() const;
    virtual QString defaultSanitizedDirectory() const;
    virtual QString defaultDlpDirectory() const;

    // The REST front end's view.
    QHostAddress restAddress() const override;
    quint16 restPort() const override;
    QString restSocketName() const override;
    QString nginxPrefix() const override;
    QString nginxLibraryPath() const override;
    QString runtimeDirectory() const override;
    QString includedRestConfig() const override;
    QString staticContentDirectory() const override;
    bool nginxLogRotation() const override;

    // Installation folder (InstallationFolder, default the program's folder,
    // made absolute) and the PostgreSQL files in it.
    QString installationFolder() const;
    QString postgresInfoFilePath() const;
    QString postgresKeyFilePath() const;
    QString postgresSharedInfoFilePath() const;

    // Program folder.
    QString postgresDirectory() const;
    QString migrateExePath() const;
    QString upgradeExePath() const;

    // Data directory.
    QString logsDirectory() const;
    QString updatesDirectory() const;
    QString cloudDatabasePath() const;
    QString sandboxDatabasePath() const;
    QString statinfoDatabasePath() const;
    QString oldDatabasePath() const;
    QString migrationLogPath() const;
    QString upgradeLogPath() const;

    // Storage folders: the configured folder, or the default when the key is
    // absent or empty; the database file is that folder + "/" + its name.
    QString dlpPath() const;
    QString dlpDatabasePath() const;
    QString quarantinePath() const;
    QString quarantineDatabasePath() const;
    QString sanitizePath() const;
    QString sanitizeDatabasePath() const;

    // global/dbmode: 1 standalone, 3 non-persistence, 4 shared; a value that
    // is no number reads as 0.
    int dbMode() const;
    QString instanceName() const;
    // Stores global/instance_name and writes it to the storage at once.
    void setInstanceName(const QString &name);
    int totalDbConnections() const;
    // internal/package_testing_interval, seconds between two package
    // testing cycles (default 60), in milliseconds.
    int packageTestingIntervalMs() const;
    // "internal/db_stop_wait_ms": how long a stop lets the requests under
    // way end before it cancels their statements, and how long a statement
    // after the stop may take (the dbpg module's stop_wait_ms).
    int dbStopWaitMs() const;
    // True when the key's text is empty or the key is absent.
    bool isValueEmpty(const QString &key) const;

private:
    QString storagePath(const QString &key, const QString &defaultPath) const;
};

} // namespace vrk::core
