// The configuration key of a set-up installation
// (data/config/config.db.sqlite.key) found open to other accounts at a
// start. One that others could only read is the one key file the core goes
// on with, since every core of the database and every secret stored in it
// share the key, but never without a word: the start names the file and
// its mode and says the key was exposed, and leaves a file only its own
// account can open, with the same key. One that someone else may have
// written (a file others may change, another account's, a link) may hold
// their key: the start stops on it in one ERROR line naming the file, its
// owner and mode, and leaves it as it is.

#include "common/log/qstring_printer.h"
#include "installation.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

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

// Each case changes the key file of a stopped installation, starts the
// core and puts the file back as it was, so that the next case starts from
// a good one; the last start proves that a refused file, once put right,
// serves again with the key it always had. A refused file holds a key of
// its own meanwhile, so a core that took it would leave it in the
// database's copy.
TEST(CoreConfigKeyTest, KeyFileSomeoneElseMayHaveWrittenStopsTheStartAndIsLeftAsItIs)
{
    Installation install;
    ASSERT_NO_FATAL_FAILURE(install.writeIgnitionFile());
    const QString dbname = freshDatabase();
    ASSERT_NO_FATAL_FAILURE(firstSetUp(install, dbname));
    const QString key = install.file(QStringLiteral("data/config/config.db.sqlite.key"));
    ASSERT_TRUE(waitFor([&] { return contentOf(key).size() == 24; }, kStartMs)) << install.runLog().toStdString();
    install.markLog();
    ASSERT_EQ(install.terminate(), 0) << install.runLog().toStdString();
    const QByteArray held = contentOf(key);
    const QByteArray native = QFile::encodeName(key);
    const QString aside = install.file(QStringLiteral("data/config/aside.key"));
    const QString self = QString::number(::geteuid());

    const struct
    {
        const char *name;
        mode_t mode;
        uid_t owner; // 0: the core's own account
        bool link;   // the key moved aside, a link to it in its place
        QString refusal; // null: kept, told as exposed
    } rows[] = {
        {"group may read", 0640, 0, false, QString()},
        {"all may write", 0666, 0, false, "other accounts may change it (owner user " + self + ", mode 0666)"},
        {"group may write", 0660, 0, false, "other accounts may change it (owner user " + self + ", mode 0660)"},
        {"another account's", 0600, 65534, false, "it belongs to user 65534, not to user " + self + " (mode 0600)"},
        {"link to the key", 0600, 0, true, "it is a symbolic link"},
    };
    const auto put = [](const QString &path, const QByteArray &content) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size()
            && file.flush();
    };
    char seed = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Only root can give a file away.
        if (row.owner != 0 && ::geteuid() != 0)
            continue;
        if (row.link) {
            ASSERT_TRUE(QFile::rename(key, aside));
            ASSERT_TRUE(QFile::link(aside, key));
        }
        const QByteArray theirs = row.refusal.isNull() ? held : QByteArray(24, char('a' + seed++));
        ASSERT_TRUE(put(row.link ? aside : key, theirs));
        ASSERT_EQ(::chmod(QFile::encodeName(row.link ? aside : key).constData(), row.mode), 0);
        if (row.owner != 0) {
            ASSERT_EQ(::chown(native.constData(), row.owner, gid_t(-1)), 0);
        }
        struct stat before;
        ASSERT_EQ(::lstat(native.constData(), &before), 0);

        if (row.refusal.isNull()) {
            install.markLog();
            install.start();
            ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 403)) << install.runLog().toStdString();
            EXPECT_TRUE(install.runLog().contains(QStringLiteral("other accounts may open it (mode %1)")
                                                      .arg(row.mode, 4, 8, QLatin1Char('0'))))
                << install.runLog().toStdString();
            EXPECT_EQ(modeOf(key), 0600u);
            EXPECT_EQ(contentOf(key), held);
            install.markLog();
            ASSERT_EQ(install.terminate(), 0) << install.runLog().toStdString();
            continue;
        }

        install.markLog();
        const Installation::Outcome run = install.runAnother();
        EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
        EXPECT_EQ(run.err, QStringLiteral("ERROR: Core stopped on an error: Secret file %1 is refused: %2\n")
                               .arg(key, row.refusal));
        EXPECT_FALSE(install.runLog().contains(QLatin1String("[msgid: 7340]"))) << install.runLog().toStdString();
        EXPECT_FALSE(install.nginxRunning());
        struct stat after;
        ASSERT_EQ(::lstat(native.constData(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the file is left as it is";
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(contentOf(key), theirs);
        if (row.link) {
            EXPECT_EQ(QFileInfo(key).symLinkTarget(), aside);
        }

        // Put right as an operator would.
        if (row.link) {
            ASSERT_TRUE(QFile::remove(key));
            ASSERT_TRUE(QFile::rename(aside, key));
        }
        ASSERT_EQ(::chown(native.constData(), ::geteuid(), gid_t(-1)), 0);
        ASSERT_EQ(::chmod(native.constData(), 0600), 0);
        ASSERT_TRUE(put(key, held));
    }
    // The database's copy was never replaced by a refused file's key.
    EXPECT_EQ(pg().query(dbname, QStringLiteral("SELECT value FROM setup.secret WHERE key = 'pzhyq_mmjl_xht'"))
                  .value(0)
                  .value(0),
              QString::fromLatin1(held.toBase64()));

    install.markLog();
    install.start();
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 403)) << install.runLog().toStdString();
    EXPECT_FALSE(install.runLog().contains(QLatin1String("[msgid: 7340]"))) << install.runLog().toStdString();
    EXPECT_EQ(contentOf(key), held);
    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
}

} // namespace
