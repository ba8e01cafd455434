#pragma once
// A private installation for PostgresService tests: settings in an INI file,
// an installation folder holding the connection-information and key files,
// and a data directory, all under one temporary folder the tools' account
// may pass through. A cluster the service starts there ends with the test
// process, however that ends (product_folder.h).

#include "common/base/jsonutils.h"
#include "common/crypto/passwordkey.h"
#include "core/config/coreconfigloader.h"
#include "core/postgres/postgresservice.h"
#include "platform/postgres/machineidentity.h"
#include "support/free_port.h"
#include "support/log_capture.h"
#include "support/product_folder.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sys/stat.h>

namespace test {

// The service reports through the "info" or "error" field; these look for
// a report by the start of its text.
inline int countMessages(const LogCapture &capture, const QString &prefix)
{
    int n = 0;
    for (const LogEntry &e : capture.entries())
        if (e.field("info").startsWith(prefix) || e.field("error").startsWith(prefix))
            ++n;
    return n;
}

inline std::optional<LogEntry> findMessage(const LogCapture &capture, const QString &prefix)
{
    for (const LogEntry &e : capture.entries())
        if (e.field("info").startsWith(prefix) || e.field("error").startsWith(prefix))
            return e;
    return std::nullopt;
}

class PgServiceFixture : public ::testing::Test
{
protected:
    // "efghij" is the short id of this identifier.
    static constexpr const char *machineId = "ABCDEFGHIJKLMNOP";

    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid()) << m_dir.errorString().toStdString();
        ::chmod(QFile::encodeName(m_dir.path()).constData(), 0711);
        QDir().mkpath(installFolder());
        QDir().mkpath(dataFolder());
        vrk::platform::replaceMachineIdentifier(QString::fromLatin1(machineId));
        configure({});
    }

    void TearDown() override { vrk::platform::replaceMachineIdentifier(std::nullopt); }

    // Writes the settings; keys not given keep their defaults.
    void configure(const QVariantMap &keys)
    {
        {
            QSettings ini(settingsPath(), QSettings::IniFormat);
            ini.clear();
            ini.setValue("InstallationFolder", installFolder());
            ini.setValue("internal/data_directory", dataFolder());
            ini.setValue("global/restaddress", "127.0.0.1");
            ini.setValue("global/restport", 8008);
            for (auto it = keys.begin(); it != keys.end(); ++it)
                ini.setValue(it.key(), it.value());
            ini.sync();
        }
        QSettings source(settingsPath(), QSettings::IniFormat);
        m_config = std::make_unique<vrk::core::CoreConfigLoader>(source);
    }

    QString settingsPath() const { return m_dir.filePath("settings.ini"); }
    QString installFolder() const { return m_dir.filePath("install"); }
    QString dataFolder() const { return m_dir.filePath("data"); }
    QString clusterFolder() const { return QDir(dataFolder()).absoluteFilePath("pg_data"); }
    QString infoPath() const { return m_config->postgresInfoFilePath(); }

    // A record of a remote server that nothing answers on.
    QVariantMap remoteRecord() const
    {
        return {{"host", "127.0.0.1"}, {"port", m_closedPort}, {"user", "vrk_super"},
                {"password", "pw"},     {"type", "remote"}};
    }

    QVariantMap localRecord(int port) const
    {
        return {{"host", "127.0.0.1"}, {"port", port},      {"user", "vrk_super"},
                {"password", "pw-" + QUuid::createUuid().toString(QUuid::WithoutBraces)},
                {"type", "local"}};
    }

    void writeInfo(const QVariantMap &object, const QString &path = QString())
    {
        vrk::PasswordKey key;
        key.setKeyFile(m_config->postgresKeyFilePath());
        QFile file(path.isEmpty() ? infoPath() : path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(key.encryptData(vrk::variantMapToJson(object).toUtf8()));
    }

    QVariantMap readInfo(const QString &path = QString()) const
    {
        vrk::PasswordKey key;
        key.setKeyFile(m_config->postgresKeyFilePath());
        QFile file(path.isEmpty() ? infoPath() : path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return vrk::jsonToVariantMap(key.decrypt(file.readAll()));
    }

    ProductFolder m_dir;
    std::unique_ptr<vrk::core::CoreConfigLoader> m_config;
    int m_closedPort = freeLoopbackPort();
};

} // namespace test
