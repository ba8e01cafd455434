// What quorvex-core reads and locks before it serves: its settings are the
// one system-scope file, checked and read alike (the organisation-wide file
// beneath it is neither); a lock file another account could open, or one a
// process other than a core holds, stops the start with the file named
// instead of passing for another core; and so does a key file others could
// read or someone else may have written, or a link in its place, for the
// core and the tool that writes the record alike. No server is needed: each
// case stops before the core serves.

#include "installation.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace {

using coreprogram::Installation;

const char kSettingsName[] = "HKEY_LOCAL_MACHINE\\Software\\Korvan\\Velmora";

// Points the system-scope settings at a folder of the test's own while it lives.
class SystemSettingsFolder
{
public:
    SystemSettingsFolder() : m_old(qgetenv("XDG_CONFIG_DIRS"))
    {
        EXPECT_TRUE(m_dir.isValid());
        EXPECT_TRUE(QDir(m_dir.path()).mkpath(QStringLiteral("Korvan")));
        qputenv("XDG_CONFIG_DIRS", QFile::encodeName(m_dir.path()));
    }
    ~SystemSettingsFolder()
    {
        if (m_old.isNull())
            qunsetenv("XDG_CONFIG_DIRS");
        else
            qputenv("XDG_CONFIG_DIRS", m_old);
    }
    QString applicationFile() const { return m_dir.filePath(QStringLiteral("Korvan/Velmora.conf")); }
    QString organisationFile() const { return m_dir.filePath(QStringLiteral("Korvan.conf")); }

private:
    QTemporaryDir m_dir;
    QByteArray m_old;
};

void setValues(const QString &path, const QVariantMap &values, const QStringList &removed = {})
{
    QSettings settings(path, QSettings::IniFormat);
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        settings.setValue(it.key(), it.value());
    for (const QString &key : removed)
        settings.remove(key);
    settings.sync();
    ASSERT_EQ(settings.status(), QSettings::NoError);
}

TEST(CoreStartFilesTest, OnlyTheApplicationsSettingsFileIsCheckedAndRead)
{
    const struct
    {
        const char *name;
        // Changes to the installation's settings, then the organisation's file.
        QVariantMap application;
        QStringList removed;
        QVariantMap organisation;
        const char *reason;
    } rows[] = {
        // The check used to pass on the fall-back's key that the core then could not read.
        {"required key only in the organisation's file",
         {},
         {"global/restaddress"},
         {{"global/restaddress", "127.0.0.1"}},
         "Required key missing from config: global/restaddress"},
        // The address stops the start once the check has passed.
        {"unknown key only in the organisation's file",
         {{"global/restaddress", "localhost"}},
         {},
         {{"global/bogus", "1"}},
         "Cannot build the core: Invalid address: localhost"},
        {"value out of range only in the organisation's file",
         {{"global/restaddress", "localhost"}},
         {},
         {{"internal/body_transfer_method", "2"}},
         "Cannot build the core: Invalid address: localhost"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        SystemSettingsFolder system;
        Installation install;
        // No file of the key's name in the working folder: the system scope is read.
        ASSERT_TRUE(QFile::rename(install.file(QLatin1String(kSettingsName)), system.applicationFile()));
        ASSERT_NO_FATAL_FAILURE(setValues(system.applicationFile(), row.application, row.removed));
        ASSERT_NO_FATAL_FAILURE(setValues(system.organisationFile(), row.organisation));

        const Installation::Outcome run = install.runAnother();
        EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QLatin1String(row.reason))) << run.err.toStdString();
        EXPECT_EQ(run.err.count(QLatin1Char('\n')), 1) << run.err.toStdString();
        EXPECT_FALSE(install.nginxRunning());
    }
}

TEST(CoreStartFilesTest, LockFileAnotherAccountCouldOpenStopsTheStartNamingItsMode)
{
    const struct
    {
        const char *folder; // in the installation
        mode_t mode;
        const char *text;
    } rows[] = {
        {"run", 0644, "0644"},
        {"", 0640, "0640"},
        {"data", 0604, "0604"},
        {"data", 0666, "0666"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << row.folder << " " << row.text);
        Installation install;
        const QString folder = *row.folder ? install.file(QLatin1String(row.folder)) : install.path();
        const QString lock = folder + QStringLiteral("/quorvex-core.lock");
        QFile file(lock);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("4242\n");
        file.close();
        ASSERT_EQ(::chmod(QFile::encodeName(lock).constData(), row.mode), 0);

        const Installation::Outcome run = install.runAnother();
        EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
        EXPECT_EQ(run.err, QStringLiteral("ERROR: Cannot lock the installation: Can't lock %1: other accounts may open "
                                          "it (mode %2)\n")
                               .arg(lock, row.text));
        EXPECT_FALSE(QFileInfo::exists(install.logPath()));
        EXPECT_FALSE(install.nginxRunning());
        EXPECT_FALSE(QFileInfo::exists(install.clusterFolder()));
    }
}

// This test program is no core: its lock is a failure named with its pid,
// not "another quorvex-core".
TEST(CoreStartFilesTest, LockHeldByAProcessThatIsNoCoreIsNamedAndNotTakenForACore)
{
    Installation install;
    const QString lock = install.file(QStringLiteral("data/quorvex-core.lock"));
    const int fd = ::open(QFile::encodeName(lock).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

    const Installation::Outcome run = install.runAnother();
    ::close(fd);
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    EXPECT_EQ(run.err, QStringLiteral("ERROR: Cannot lock the installation: Can't lock %1: it is locked by process %2, "
                                      "which is not a quorvex-core run by user %3\n")
                           .arg(lock)
                           .arg(::getpid())
                           .arg(::geteuid()));
    EXPECT_FALSE(QFileInfo::exists(install.logPath()));
    EXPECT_FALSE(install.nginxRunning());
}

// The key of the connection record is refused, not used, once other
// accounts may read it, once someone else may have written it, or when a
// link stands at its name: by the core at its start and by the tool that
// writes the record. Nothing is connected to before the key is read, and
// the key file and the record are left as they were.
TEST(CoreStartFilesTest, KeyFileOthersCouldReadStopsTheCoreAndTheTool)
{
    const QString self = QString::number(::geteuid());
    const struct
    {
        const char *name;
        mode_t mode;
        uid_t owner; // 0: the account the programs run as
        bool link;   // the key moved aside, a link to it in its place
        QString reason;
    } rows[] = {
        {"all may read", 0644, 0, false, "other accounts may open it (mode 0644)"},
        {"all may write", 0666, 0, false, "other accounts may change it (owner user " + self + ", mode 0666)"},
        {"another account's", 0600, 65534, false, "it belongs to user 65534, not to user " + self + " (mode 0600)"},
        {"link to the key", 0600, 0, true, "it is a symbolic link"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Only root can give a file away.
        if (row.owner != 0 && ::geteuid() != 0)
            continue;
        Installation install;
        const QByteArray record = QJsonDocument(QJsonObject{{"host", "127.0.0.1"},
                                                            {"port", 9},
                                                            {"user", "quorvex"},
                                                            {"password", "Unused-Pass1"},
                                                            {"type", "remote"},
                                                            {"upgrade_v2_status", true}})
                                      .toJson(QJsonDocument::Compact);
        const auto writeRecord = [&] {
            QProcess tool;
            tool.start(QStringLiteral(POSTGRES_INFO_PROGRAM), {install.path()});
            EXPECT_TRUE(tool.waitForStarted());
            tool.write(record);
            tool.closeWriteChannel();
            EXPECT_TRUE(tool.waitForFinished(30000));
            return std::pair{tool.exitCode(), QString::fromUtf8(tool.readAllStandardError())};
        };
        ASSERT_EQ(writeRecord().first, 0);
        const QString key = install.file(QStringLiteral("quorvex_postgres.cat"));
        const QString aside = install.file(QStringLiteral("aside.cat"));
        const QString sealed = install.file(QStringLiteral("quorvex_postgres.dat"));
        QFile before(sealed);
        ASSERT_TRUE(before.open(QIODevice::ReadOnly));
        const QByteArray recordBytes = before.readAll();
        if (row.link) {
            ASSERT_TRUE(QFile::rename(key, aside));
            ASSERT_TRUE(QFile::link(aside, key));
        }
        ASSERT_EQ(::chmod(QFile::encodeName(row.link ? aside : key).constData(), row.mode), 0);
        if (row.owner != 0) {
            ASSERT_EQ(::chown(QFile::encodeName(key).constData(), row.owner, gid_t(-1)), 0);
        }
        struct stat status;
        ASSERT_EQ(::lstat(QFile::encodeName(key).constData(), &status), 0);
        const struct stat keyBefore = status;
        const QString reason = QStringLiteral("Failed to read password key: %1: %2").arg(key, row.reason);

        const Installation::Outcome run = install.runAnother();
        EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
        EXPECT_TRUE(run.err.startsWith(QLatin1String("ERROR: "))) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(reason)) << run.err.toStdString();
        EXPECT_EQ(run.err.count(QLatin1Char('\n')), 1) << run.err.toStdString();
        EXPECT_FALSE(install.nginxRunning());

        const auto [toolExit, toolError] = writeRecord();
        EXPECT_EQ(toolExit, 1);
        EXPECT_EQ(toolError, QStringLiteral("ERROR: ") + reason + QLatin1Char('\n'));
        QFile after(sealed);
        ASSERT_TRUE(after.open(QIODevice::ReadOnly));
        EXPECT_EQ(after.readAll(), recordBytes) << "the record is left as it was";
        ASSERT_EQ(::lstat(QFile::encodeName(key).constData(), &status), 0);
        EXPECT_EQ(status.st_ino, keyBefore.st_ino) << "the key file is left as it was";
        EXPECT_EQ(status.st_mode, keyBefore.st_mode) << "the key file is left as it was";
        EXPECT_EQ(status.st_uid, keyBefore.st_uid) << "the key file is left as it was";
        if (row.link) {
            EXPECT_EQ(QFileInfo(key).symLinkTarget(), aside);
        }
    }
}

} // namespace
