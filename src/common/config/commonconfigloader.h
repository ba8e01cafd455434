#pragma once
// The settings every program of the product shares: its data, run-time and
// temporary folders, the logger keys and two database files in the data
// folder. Each program's loader derives from it and names its product:
//
//   class MyLoader : public vrk::config::CommonConfigLoader {
//       using CommonConfigLoader::CommonConfigLoader;
//       QString productName() const override { return "myproduct"; }
//   };
//   MyLoader loader(source);
//   loader.reload();   // re-reads the source and rebuilds the logger's outputs
//
// Getters with a default never throw for an absent key; getters of required
// keys throw vrk::MissingKeyException or vrk::InvalidValueException; strict
// booleans throw vrk::InvalidValueException for anything but true/false/1/0.
// The folder getters throw vrk::ConfigException when the folder cannot be
// created or is not private to the effective user.
//
// Thread safety: as ConfigLoader; reload() must not run on two threads at once.

#include "common/config/configloader.h"

#include <QStringList>

namespace vrk::config {

class CommonConfigLoader : public ConfigLoader
{
public:
    explicit CommonConfigLoader(QSettings &source);

    // Synchronises the settings, then rebuilds the logger's outputs from the
    // logger keys. On a failure the logger keeps its previous outputs.
    void reload() override;

    virtual QString productName() const = 0;
    // <system temporary folder>/<product>, created when missing.
    virtual QString tempDirectory() const;
    // <InstallationFolder, default <generic config location>/<product>>/data/
    virtual QString defaultDataDirectory() const;
    virtual QString defaultConfigPath() const;

    bool boolValue(const QString &key, bool defaultValue) const;

    QString dataDirectory() const;
    QString runtimeDirectory() const;
    QString consoleLevel() const;
    QString logFile() const;
    QString logLevel() const;
    bool logRotation() const;
    QStringList syslogTargets() const;
    QString syslogLevel() const;
    QString winEventLogLevel() const;
    QStringList logOverrides() const;
    bool isCef() const;
    bool isLocalTimezone() const;

    bool hasConsoleLevel() const;
    bool hasLogFile() const;
    bool hasLogOverride() const;
    bool hasSyslog() const;
    bool hasWinEventLogLevel() const;

    // The first-run account's password; empty by default. A secret: never
    // log it.
    QString welcomeWizardPassword() const;

    QString auditLogDatabasePath() const;
    QString configDatabasePath() const;

private:
    void setupLogger();
};

} // namespace vrk::config
