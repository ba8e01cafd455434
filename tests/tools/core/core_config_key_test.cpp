// The configuration key of a set-up installation
// (data/config/config.db.sqlite.key) found open to other accounts at a
// start: the one key file the core goes on with, since every core of the
// database and every secret stored in it share the key, but never without
// a word. The start names the file and its mode and says the key was
// exposed, and leaves a file only its own account can open, with the same
// key.

#include "installation.h"

#include <gtest/gtest.h>

#include <QFile>

#include <sys/stat.h>

namespace {

using namespace coreprogram;

const auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

unsigned modeOf(const QString &path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? unsigned(status.st_mode & 07777) : 0u;
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(CoreConfigKeyTest, KeyFileOthersCouldReadIsToldAsExposedAndMadePrivate)
{
    Installation install;
    ASSERT_NO_FATAL_FAILURE(install.writeIgnitionFile());
    const QString dbname = freshDatabase();
    ASSERT_NO_FATAL_FAILURE(firstSetUp(install, dbname));
    const QString key = install.file(QStringLiteral("data/config/config.db.sqlite.key"));
    ASSERT_TRUE(waitFor([&] { return contentOf(key).size() == 24; }, kStartMs)) << install.runLog().toStdString();
    EXPECT_EQ(modeOf(key), 0600u);
    EXPECT_FALSE(install.runLog().contains(QLatin1String("[msgid: 7340]")));
    install.markLog();
    ASSERT_EQ(install.terminate(), 0) << install.runLog().toStdString();

    // As a copy from a backup made under umask 022 leaves it.
    const QByteArray held = contentOf(key);
    ASSERT_EQ(::chmod(QFile::encodeName(key).constData(), 0644), 0);
    install.markLog();
    install.start();
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 403)) << install.runLog().toStdString();

    const QString log = install.runLog();
    QString told;
    for (const QString &line : log.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1String("[msgid: 7340]")))
            told = line;
    }
    ASSERT_FALSE(told.isEmpty()) << log.toStdString();
    EXPECT_TRUE(told.startsWith(QLatin1String("[WARNING"))) << told.toStdString();
    EXPECT_TRUE(told.contains(QLatin1String("its key was exposed"))) << told.toStdString();
    EXPECT_TRUE(told.contains(key)) << told.toStdString();
    EXPECT_TRUE(told.contains(QLatin1String("other accounts may open it (mode 0644)"))) << told.toStdString();
    EXPECT_FALSE(told.contains(QString::fromLatin1(held.toBase64()))) << "no key byte in the log";
    EXPECT_EQ(modeOf(key), 0600u);
    EXPECT_EQ(contentOf(key), held);
    // The database's copy is that key: every core of the database uses it.
    EXPECT_EQ(pg().query(dbname, QStringLiteral("SELECT value FROM setup.secret WHERE key = 'pzhyq_mmjl_xht'"))
                  .value(0)
                  .value(0),
              QString::fromLatin1(held.toBase64()));
    EXPECT_EQ(errorLinesButTheUpdateSources(log).toStdString(), "");

    // Told once: the next start finds a private file.
    install.markLog();
    ASSERT_EQ(install.terminate(), 0) << install.runLog().toStdString();
    install.markLog();
    install.start();
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 403)) << install.runLog().toStdString();
    EXPECT_FALSE(install.runLog().contains(QLatin1String("[msgid: 7340]"))) << install.runLog().toStdString();
    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
}

} // namespace
