// The folder of the local cluster's socket: which one it is, the short one
// a start makes where the cluster folder's path is too long, and which
// folders prove themselves the cluster's before its password is sent. The
// run's Python (scripts/start-core/cluster.py) must find and judge the same
// folders: each row asks it too.

#include "platform/postgres/clustersocket.h"
#include "platform/postgres/postgresaccount.h"

#include <gtest/gtest.h>

#include <functional>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace ClusterSocket = vrk::platform::ClusterSocket;

// What cluster.py says of each argument: its socket folder ("folder"), or
// "" when the folder proves itself and its reason when not ("unproven").
QStringList askPython(const QString &function, const QStringList &arguments)
{
    // Runs python3 with a small script that puts the scripts folder (argv[1]) first on sys.path,
    // imports cluster, and calls the function named by argv[2] on each later argument. It prints
    // one line per argument, in the order the arguments were given.
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 QStringList{QStringLiteral("-c"),
                             QStringLiteral("import sys; sys.path.insert(0, sys.argv[1]); import cluster\n"
                                            "for a in sys.argv[3:]: print(getattr(cluster, sys.argv[2])(a))"),
                             QStringLiteral(START_CORE_SCRIPTS), function}
                     + arguments);
    // These are EXPECTs rather than ASSERTs because the function returns a value. A hang or
    // failure is reported, and the caller's size check then catches the short output.
    EXPECT_TRUE(python.waitForFinished(60000));
    // On a nonzero exit, such as a failed import of cluster, Python's stderr is shown.
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    QStringList lines = QString::fromUtf8(python.readAllStandardOutput()).split(QLatin1Char('\n'));
    // print ends every line with a newline, so split leaves one empty element at the end; dropping
    // it makes the count equal the number of arguments. For example, the output "\nx\n" splits to
    // ["", "x", ""] and becomes ["", "x"], so a proven folder's empty answer is kept.
    lines.removeLast();
    return lines;
}

// Builds the expected short folder by hand: the fixed /tmp prefix plus the first 16 hex characters
// of the SHA-256 of the path's encoded bytes. The path is hashed exactly as passed, and the rows
// that use this only pass paths that are already clean.
QString shortFolderOf(const QString &cluster)
{
    return QStringLiteral("/tmp/quorvex-pg-")
        + QString::fromLatin1(
            QCryptographicHash::hash(QFile::encodeName(cluster), QCryptographicHash::Sha256).toHex().left(16));
}

// Each row is checked against both folderOf and cluster.py's socket_folder, and the answers are
// matched by index.
TEST(ClusterSocketTest, TheSocketFolderIsTheClusterFolderWhereItsPathFitsAndAShortOneElse)
{
    // 91 bytes of folder and "/.s.PGSQL.65535" fill the 107 a socket's
    // path may have.
    const QString fits = QStringLiteral("/") + QString(90, QLatin1Char('f'));
    // over is 92 bytes, one past what fits, so it must get the short folder.
    const QString over = fits + QLatin1Char('g');
    const struct
    {
        const char *name;
        QString cluster;
        QString folder;
    } rows[] = {
        {"a short path", QStringLiteral("/srv/q/data/pg_data"), QStringLiteral("/srv/q/data/pg_data")},
        {"a path given with dots and slashes", QStringLiteral("/srv/q/data/./pg_data/"),
         QStringLiteral("/srv/q/data/pg_data")},
        {"the longest that fits", fits, fits},
        {"one byte more", over, shortFolderOf(over)},
        {"a comma, which the setting would split", QStringLiteral("/srv/q,1/pg_data"),
         shortFolderOf(QStringLiteral("/srv/q,1/pg_data"))},
        {"a double quote", QStringLiteral("/srv/q\"1/pg_data"), shortFolderOf(QStringLiteral("/srv/q\"1/pg_data"))},
    };
    QStringList clusters;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The second row shows that "./" and a trailing slash are cleaned away before the result
        // is compared.
        EXPECT_EQ(ClusterSocket::folderOf(row.cluster), row.folder);
        clusters << row.cluster;
    }
    const QStringList python = askPython(QStringLiteral("socket_folder"), clusters);
    // This is an ASSERT so that the loop below never indexes past rows when Python printed a
    // different number of lines.
    ASSERT_EQ(python.size(), int(std::size(rows)));
    for (int i = 0; i < python.size(); ++i)
        EXPECT_EQ(python.at(i), rows[i].folder) << rows[i].name;
}

// Builds folders and links with chosen owners and modes inside a temporary folder, which takes
// root for chown and lchown.
class ClusterSocketProofTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to make folders and links of other accounts";
        ASSERT_TRUE(m_dir.isValid());
        // The tools' account is the owner a folder must have to prove itself; its uid and gid are
        // kept for the helpers.
        const vrk::platform::PostgresAccount account = vrk::platform::PostgresAccount::forTools();
        ASSERT_TRUE(account.isValid()) << account.error().toStdString();
        m_account = account.uid();
        m_accountGroup = account.gid();
        // nobody stands as the other account, which is why the expected refusals below name
        // "nobody".
        const passwd *nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        m_other = nobody->pw_uid;
    }

    // Every made path lies under m_dir, so it goes when m_dir is destroyed.
    QString path(const QString &name) const { return m_dir.filePath(name); }

    // A folder of owner with mode (umask aside).
    ::testing::AssertionResult folder(const QString &name, uid_t owner, mode_t mode) const
    {
        const QByteArray native = QFile::encodeName(path(name));
        // The account's folders get its own group; any other owner gets the gid numerically equal
        // to its uid, for example 0 for root.
        const gid_t group = owner == m_account ? m_accountGroup : gid_t(owner);
        // mkdir's mode is cut by the umask, so chmod runs last to set the exact mode, sticky bit
        // included, after the chown.
        if (::mkdir(native.constData(), 0700) != 0 || ::chown(native.constData(), owner, group) != 0
            || ::chmod(native.constData(), mode) != 0)
            return ::testing::AssertionFailure() << "cannot make " << native.constData();
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult link(const QString &name, const QString &target, uid_t owner) const
    {
        const QByteArray native = QFile::encodeName(path(name));
        // lchown changes the link itself, not its target; the owner of a link is what a sticky
        // parent folder makes matter.
        if (::symlink(QFile::encodeName(target).constData(), native.constData()) != 0
            || ::lchown(native.constData(), owner, owner) != 0)
            return ::testing::AssertionFailure() << "cannot make " << native.constData();
        return ::testing::AssertionSuccess();
    }

    QTemporaryDir m_dir;
    uid_t m_account = 0;
    gid_t m_accountGroup = 0;
    uid_t m_other = 0;
};

// Each row changes one thing of a folder that proves itself, so that each
// rule decides alone somewhere.
TEST_F(ClusterSocketProofTest, OnlyAFolderNoOtherAccountCanChangeOrReachThroughIsTheClusters)
{
    // good is the folder that proves itself; open, sticky and theirs each put a good under a
    // parent that differs in one thing.
    ASSERT_TRUE(folder("good", m_account, 0700));
    ASSERT_TRUE(folder("open", 0, 0777));
    ASSERT_TRUE(folder("open/good", m_account, 0700));
    ASSERT_TRUE(folder("sticky", 0, 01777));
    ASSERT_TRUE(folder("sticky/good", m_account, 0700));
    ASSERT_TRUE(folder("theirs", m_other, 0755));
    ASSERT_TRUE(folder("theirs/good", m_account, 0700));
    ASSERT_TRUE(link("roots-link", path("good"), 0));
    // This link has the same target as roots-link, but it belongs to nobody and sits in a sticky
    // folder, so it must be refused.
    ASSERT_TRUE(link("sticky/their-link", path("good"), m_other));
    const struct
    {
        const char *name;
        QString folder;
        // Empty: proven; else a part of the reason.
        QString refusal;
    } rows[] = {
        {"the account's folder, closed to others", path("good"), {}},
        {"the account's folder under a sticky folder others may write", path("sticky/good"), {}},
        {"through a link of root's", path("roots-link"), {}},
        {"the account's folder that its group may write", path("group"),
         QStringLiteral("may be written by other accounts (mode 0770)")},
        {"another account's folder", path("other"), QStringLiteral("belongs to the account nobody, not to")},
        {"root's folder", path("root"), QStringLiteral("belongs to the account root, not to")},
        {"under a folder others may change", path("open/good"),
         QStringLiteral("may be changed by other accounts (mode 0777) and is not sticky")},
        {"under another account's folder", path("theirs/good"), QStringLiteral("theirs belongs to the account nobody")},
        {"through another account's link in a sticky folder", path("sticky/their-link"),
         QStringLiteral("is a link of the account nobody")},
        {"missing", path("missing"), QStringLiteral("cannot be looked at")},
    };
    // These are made after the table because the rows hold only path strings; "missing" is never
    // made, so looking at it fails.
    ASSERT_TRUE(folder("group", m_account, 0770));
    ASSERT_TRUE(folder("other", m_other, 0700));
    ASSERT_TRUE(folder("root", 0, 0700));
    QStringList folders;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QString error;
        // prove must return true exactly when the row expects no refusal.
        EXPECT_EQ(ClusterSocket::prove(row.folder, &error), row.refusal.isEmpty()) << error.toStdString();
        // Every string contains an empty refusal, so this check only constrains the reason for
        // rows that are refused.
        EXPECT_TRUE(error.contains(row.refusal)) << error.toStdString();
        folders << row.folder;
    }
    // Only whether Python's answer is empty is compared, not its wording.
    const QStringList python = askPython(QStringLiteral("unproven"), folders);
    ASSERT_EQ(python.size(), int(std::size(rows)));
    for (int i = 0; i < python.size(); ++i)
        EXPECT_EQ(python.at(i).isEmpty(), rows[i].refusal.isEmpty())
            << rows[i].name << ": " << python.at(i).toStdString();
}

// A cluster folder too long for a socket's path gets the short folder in
// /tmp, made for the account; one another account made there first is
// refused as it is, never taken over.
TEST_F(ClusterSocketProofTest, TheShortFolderIsMadeForTheAccountAndAnotherAccountsIsRefused)
{
    // 100 characters plus "/pg_data" is far past the 91 that fit, so folderOf gives a short
    // folder; the cluster folder itself need not exist.
    const QString cluster = path(QString(100, QLatin1Char('c')) + QStringLiteral("/pg_data"));
    const QString shortFolder = ClusterSocket::folderOf(cluster);
    ASSERT_TRUE(shortFolder.startsWith(QLatin1String("/tmp/quorvex-pg-")));
    // The short folder lies in /tmp, outside m_dir, so this destructor removes it at every exit,
    // including failed ASSERTs. rmdir only removes it when it is empty.
    struct Removed
    {
        ~Removed() { ::rmdir(QFile::encodeName(folder).constData()); }
        QString folder;
    } removed{shortFolder};

    QString error;
    ASSERT_TRUE(ClusterSocket::prepare(cluster, &error)) << error.toStdString();
    struct stat made;
    // lstat is used so that a link in the folder's place would not pass as a folder.
    ASSERT_EQ(::lstat(QFile::encodeName(shortFolder).constData(), &made), 0);
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    EXPECT_EQ(made.st_uid, m_account);
    EXPECT_EQ(made.st_mode & 07777, 0700u);
    // A second prepare on the account's own existing folder still succeeds, as a repeated start
    // needs.
    EXPECT_TRUE(ClusterSocket::prepare(cluster, &error)) << error.toStdString();
    EXPECT_TRUE(ClusterSocket::prove(shortFolder, &error)) << error.toStdString();

    // Made first by another account, as anyone may in /tmp.
    ASSERT_EQ(::rmdir(QFile::encodeName(shortFolder).constData()), 0);
    // The folder is remade under the same name and given to nobody.
    ASSERT_EQ(::mkdir(QFile::encodeName(shortFolder).constData(), 0700), 0);
    ASSERT_EQ(::chown(QFile::encodeName(shortFolder).constData(), m_other, m_other), 0);
    EXPECT_FALSE(ClusterSocket::prepare(cluster, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("belongs to the account nobody"))) << error.toStdString();
    // The owner is still nobody, so prepare neither took the folder over nor removed it.
    ASSERT_EQ(::lstat(QFile::encodeName(shortFolder).constData(), &made), 0);
    EXPECT_EQ(made.st_uid, m_other);
}

// A stop removes the short folder with what a server leaves there, and only
// that: a folder holding anything else, another account's, or a link in its
// place stays, and is named.
TEST_F(ClusterSocketProofTest, TheShortFolderGoesAtTheStopOnlyWithWhatAServerLeavesThere)
{
    const QString cluster = path(QString(100, QLatin1Char('c')) + QStringLiteral("/pg_data"));
    const QString shortFolder = ClusterSocket::folderOf(cluster);
    ASSERT_TRUE(shortFolder.startsWith(QLatin1String("/tmp/quorvex-pg-")));
    const QByteArray native = QFile::encodeName(shortFolder);
    struct Removed
    {
        // rm -rf is used because rows leave files or a link behind; on a link it removes the link,
        // not its target.
        ~Removed() { QProcess::execute(QStringLiteral("/bin/rm"), {QStringLiteral("-rf"), folder}); }
        QString folder;
    } removed{shortFolder};
    // This is the target of the link row; the last check shows it outlives the release.
    const QString elsewhere = path(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    // Creates an empty file in the short folder owned by the account, so rows differ only in the
    // files' names.
    const auto put = [&](const char *name) {
        QFile file(shortFolder + QLatin1Char('/') + QLatin1String(name));
        return file.open(QIODevice::WriteOnly) && ::chown(QFile::encodeName(file.fileName()).constData(), m_account,
                                                          m_accountGroup) == 0;
    };
    const struct
    {
        const char *name;
        std::function<bool()> plant;
        const char *kept; // empty: removed
    } rows[] = {
        {"empty", [] { return true; }, ""},
        {"a server's socket and its lock file", [&] { return put(".s.PGSQL.5432") && put(".s.PGSQL.5432.lock"); },
         ""},
        {"another file beside them", [&] { return put(".s.PGSQL.5432") && put("notes"); },
         "it holds notes, which no server puts there"},
        {"another account's folder",
         [&] { return ::chown(native.constData(), m_other, m_other) == 0; },
         "it belongs to the account nobody, not to "},
        {"a link in its place",
         [&] {
             // The freshly prepared folder is still empty, so rmdir succeeds and the link takes
             // its name.
             return ::rmdir(native.constData()) == 0
                    && ::symlink(QFile::encodeName(elsewhere).constData(), native.constData()) == 0;
         },
         "it is no folder"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts fresh, clearing whatever the row before left: files, another owner or a
        // link.
        QProcess::execute(QStringLiteral("/bin/rm"), {QStringLiteral("-rf"), shortFolder});
        QString error;
        ASSERT_TRUE(ClusterSocket::prepare(cluster, &error)) << error.toStdString();
        // This tells a failed setup apart from a failed release.
        ASSERT_TRUE(row.plant()) << "harness: the row could not be set up";
        const bool released = ClusterSocket::release(cluster, &error);
        // An empty kept means removal is expected. exists follows links, so isSymLink also rules
        // out a dangling link left behind.
        if (*row.kept == '\0') {
            EXPECT_TRUE(released) << error.toStdString();
            EXPECT_FALSE(QFileInfo::exists(shortFolder) || QFileInfo(shortFolder).isSymLink());
        } else {
            EXPECT_FALSE(released);
            // The reason must follow the fixed prefix that names the folder, for example
            // "...stays: it is no folder".
            EXPECT_TRUE(error.startsWith(QStringLiteral("The cluster's socket folder %1 stays: %2")
                                             .arg(shortFolder, QLatin1String(row.kept))))
                << error.toStdString();
            // What stays must be the link or folder itself, not something left half removed.
            EXPECT_TRUE(QFileInfo(shortFolder).isSymLink() || QFileInfo(shortFolder).isDir());
        }
    }
    // Nothing to do where the socket is in the cluster folder, or once gone.
    QString error;
    // A cluster path this short keeps its socket in its own folder, so release succeeds with
    // nothing to remove.
    EXPECT_TRUE(ClusterSocket::release(path(QStringLiteral("pg_data")), &error)) << error.toStdString();
    QProcess::execute(QStringLiteral("/bin/rm"), {QStringLiteral("-rf"), shortFolder});
    // Releasing once the short folder is already gone also succeeds.
    EXPECT_TRUE(ClusterSocket::release(cluster, &error)) << error.toStdString();
    // The link row's release did not follow the link and delete its target.
    EXPECT_TRUE(QFileInfo::exists(elsewhere));
}

} // namespace
