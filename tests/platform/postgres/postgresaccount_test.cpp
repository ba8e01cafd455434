/*
 * Checks how the tools' PostgreSQL account is chosen and enforced, and how the password file
 * handed to the tools is made and cleared. The account name comes from an environment variable,
 * and tools started through PostgresToolProcess drop to that account when the test runs as root.
 * Handing a tree to the account walks it, refuses links, second names, other accounts' entries and
 * FIFOs by name, and changes none of them. ToolPasswordFile keeps each password in a fresh folder
 * that goes away with it. Tests that need root skip otherwise, and AccountVariable puts the
 * environment back after each test that sets it.
 */
#include "platform/postgres/postgresaccount.h"
#include "platform/postgres/postgrestoolprocess.h"
#include "platform/postgres/toolpasswordfile.h"
#include "platform/postgres/machineidentity.h"
#include "platform_test_util.h"

#include <QDir>
#include <QFileInfo>
#include <QSysInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using vrk::platform::PostgresAccount;
using vrk::platform::PostgresToolProcess;
using vrk::platform::ToolPasswordFile;

// Restores the account variable a test changed.
class AccountVariable
{
public:
    // The old state is read at construction, before any set(), so the destructor can put back
    // exactly what the test found.
    AccountVariable() : m_had(qEnvironmentVariableIsSet(PostgresAccount::environmentVariable())),
                        m_value(qgetenv(PostgresAccount::environmentVariable())) {}
    ~AccountVariable()
    {
        // An unset variable is unset again rather than set to an empty value, so the next test
        // sees the environment as it was.
        if (m_had)
            qputenv(PostgresAccount::environmentVariable(), m_value);
        else
            qunsetenv(PostgresAccount::environmentVariable());
    }
    void set(const QByteArray &value) { qputenv(PostgresAccount::environmentVariable(), value); }

private:
    // Whether the variable existed at all; m_value alone cannot tell an unset variable from an
    // empty one.
    bool m_had;
    QByteArray m_value;
};

// Runs the program through PostgresToolProcess, so as the tools' account when root. It returns
// trimmed standard output and, if asked, the exit code. A wait past 10 s fails the test through
// EXPECT, but whatever output there is is still returned.
QString runTool(const QString &program, const QStringList &arguments, int *exitCode = nullptr)
{
    PostgresToolProcess process;
    process.start(program, arguments);
    EXPECT_TRUE(process.waitForFinished(10000));
    if (exitCode)
        *exitCode = process.exitCode();
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

TEST(PostgresAccountTest, NameComesFromTheEnvironmentOrDefaultsToPostgres)
{
    AccountVariable variable;
    // An empty value counts as no value, so the name falls back to "postgres".
    variable.set("");
    EXPECT_EQ(PostgresAccount::configuredName(), "postgres");
    variable.set("nobody");
    // The name is read again at each call: the second set() is seen at once.
    EXPECT_EQ(PostgresAccount::configuredName(), "nobody");
}

TEST(PostgresAccountTest, UnknownAndRootAccountsAreRefused)
{
    EXPECT_FALSE(PostgresAccount::named("vrk-no-such-account").isValid());
    // Root is refused although the account exists, so a valid account never has uid 0, as checked
    // for "postgres" below.
    EXPECT_FALSE(PostgresAccount::named("root").isValid());
    const PostgresAccount postgres = PostgresAccount::named("postgres");
    ASSERT_TRUE(postgres.isValid()) << postgres.error().toStdString();
    EXPECT_NE(postgres.uid(), 0u);
}

TEST(PostgresAccountTest, ToolsRunAsTheAccountWhenRoot)
{
    // id runs before the branch, so on either path it reports the uid the tool really got.
    const QString uid = runTool("/usr/bin/id", {"-u"});
    if (::geteuid() != 0) {
        // Without root there is nothing to switch to: forTools() is inactive and the tool keeps
        // the caller's uid.
        EXPECT_FALSE(PostgresAccount::forTools().isActive());
        EXPECT_EQ(uid.toUInt(), ::geteuid());
        return;
    }
    const PostgresAccount account = PostgresAccount::forTools();
    ASSERT_TRUE(account.isActive());
    EXPECT_EQ(uid.toUInt(), account.uid());
    // Supplementary groups of root are gone as well.
    const QString groups = runTool("/usr/bin/id", {"-G"});
    // id -G prints the group ids separated by spaces; a "0" among them would mean a root group
    // stayed with the tool.
    EXPECT_FALSE(groups.split(' ').contains("0")) << groups.toStdString();
}

TEST(PostgresAccountTest, UnknownAccountNeverRunsTheToolAsRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    AccountVariable variable;
    // The name resolves to no account, so forTools() has none to switch to.
    variable.set("vrk-no-such-account");
    int exitCode = 0;
    const QString output = runTool("/usr/bin/id", {"-u"}, &exitCode);
    // Exit code 126 and empty output show that id never ran, rather than running as root.
    EXPECT_EQ(exitCode, 126);
    EXPECT_TRUE(output.isEmpty()) << output.toStdString();
}

TEST(PostgresAccountTest, GiveOwnershipCoversTheWholeTreeWithoutFollowingLinks)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    QTemporaryDir dir;
    QTemporaryDir outside;
    ASSERT_TRUE(dir.isValid() && outside.isValid());
    // The tree has two folder levels and a file, so folders and a regular file must both change
    // hands.
    QDir().mkpath(dir.filePath("a/b"));
    QFile f(dir.filePath("a/b/file"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();

    const PostgresAccount account = PostgresAccount::forTools();
    QString error;
    ASSERT_TRUE(account.giveOwnership(dir.filePath("a"), &error)) << error.toStdString();
    for (const char *path : {"a", "a/b", "a/b/file"})
        EXPECT_EQ(QFileInfo(dir.filePath(path)).ownerId(), account.uid()) << path;

    // A link in the tree is refused by name, and what it names kept.
    ASSERT_TRUE(QFile::link(outside.path(), dir.filePath("a/b/link")));
    // Once the link is in the tree the whole call fails, and the error names the link's own path,
    // not what it points to.
    EXPECT_FALSE(account.giveOwnership(dir.filePath("a"), &error));
    EXPECT_EQ(error, QString("Cannot give %1 to the account %2: it is a symbolic link")
                         .arg(dir.filePath("a/b/link"), account.name()));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(outside.path()).constData(), &st), 0);
    // outside was made by root here, so uid 0 shows the walk did not follow the link.
    EXPECT_EQ(st.st_uid, 0u);
}

// The account may swap a folder it owns for a link between two of our
// steps; handed a link, nothing changes hands, least of all what it names.
TEST(PostgresAccountTest, GiveOwnershipOfALinkLeavesItsTargetAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    QTemporaryDir dir;
    QTemporaryDir outside;
    ASSERT_TRUE(dir.isValid() && outside.isValid());
    QDir().mkpath(outside.filePath("sub"));
    QFile f(outside.filePath("sub/file"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    ASSERT_TRUE(QFile::link(outside.path(), dir.filePath("conf.d")));

    const PostgresAccount account = PostgresAccount::forTools();
    QString error;
    EXPECT_FALSE(account.giveOwnership(dir.filePath("conf.d"), &error));
    EXPECT_TRUE(error.endsWith("it is a symbolic link")) << error.toStdString();
    for (const QString &path : {outside.path(), outside.filePath("sub"), outside.filePath("sub/file")}) {
        struct stat st;
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << path.toStdString();
    }
    struct stat st;
    // lstat looks at the link itself, which also stays root's.
    ASSERT_EQ(::lstat(QFile::encodeName(dir.filePath("conf.d")).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

// Root hands over a folder the account can fill, through its handle. Only
// folders, and files of one name, of the account's or root's change hands:
// a second name of root's file (which the account can make wherever the
// kernel's protected_hardlinks is off; root makes it here), another
// account's entry, a link or a FIFO is refused by name and left as it is,
// and nothing below a refused folder is touched.
TEST(PostgresAccountTest, OnlyFoldersAndFilesOfOneNameOfTheAccountOrRootChangeHands)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const passwd *nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Each kind is planted at given/sub/planted, two levels down, so the folders above it can be
    // checked after the refusal.
    enum Planted { RootsFileSecondName, OtherAccountsFile, OtherAccountsFolder, Link, Fifo };
    const struct
    {
        const char *name;
        Planted planted;
        const char *why;
    } rows[] = {
        {"a second name of root's file", RootsFileSecondName, "the file has more than one name"},
        {"another account's file", OtherAccountsFile, "it belongs to user %1"},
        {"another account's folder", OtherAccountsFolder, "it belongs to user %1"},
        {"a link to root's file", Link, "it is a symbolic link"},
        {"a FIFO", Fifo, "it is neither a folder nor a regular file"},
    };
    const PostgresAccount account = PostgresAccount::forTools();
    ASSERT_TRUE(account.isValid()) << account.error().toStdString();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh folder, so nothing a row left behind can affect the next.
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QDir().mkpath(dir.filePath("given/sub")));
        // Root's file, in the same file system as the folder.
        const QByteArray secret = QFile::encodeName(dir.filePath("secret"));
        {
            QFile file(dir.filePath("secret"));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_TRUE(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
        }
        const QString planted = dir.filePath("given/sub/planted");
        const QByteArray native = QFile::encodeName(planted);
        switch (row.planted) {
        case RootsFileSecondName:
            // A hard link needs both names on one file system, which is why the secret sits in the
            // same folder.
            ASSERT_EQ(::link(secret.constData(), native.constData()), 0) << std::strerror(errno);
            break;
        case OtherAccountsFile: {
            QFile file(planted);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_EQ(::chown(native.constData(), nobody->pw_uid, nobody->pw_gid), 0);
            break;
        }
        case OtherAccountsFolder:
        {
            ASSERT_EQ(::mkdir(native.constData(), 0755), 0);
            QFile inside(planted + "/inside");
            ASSERT_TRUE(inside.open(QIODevice::WriteOnly));
            // The folder goes to nobody after root made inside, so inside stays root's. Its owner
            // afterwards shows that nothing below a refused folder was touched.
            ASSERT_EQ(::chown(native.constData(), nobody->pw_uid, nobody->pw_gid), 0);
            break;
        }
        case Link:
            ASSERT_EQ(::symlink(secret.constData(), native.constData()), 0);
            break;
        case Fifo:
            ASSERT_EQ(::mkfifo(native.constData(), 0600), 0);
            break;
        }
        struct stat before;
        // lstat keeps the planted entry itself as the baseline, never the secret a link names.
        ASSERT_EQ(::lstat(native.constData(), &before), 0);

        // O_NOFOLLOW and O_DIRECTORY make the handle the real folder: opening fails if given is a
        // link or not a folder.
        const int folder = ::open(QFile::encodeName(dir.filePath("given")).constData(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        QString error;
        EXPECT_FALSE(account.giveOwnershipOf(folder, dir.filePath("given"), &error));
        ::close(folder);
        // With a uid of 65534 for nobody, "it belongs to user %1" becomes "it belongs to user
        // 65534"; rows without %1 keep their text.
        const QString why = QString(row.why).replace("%1", QString::number(nobody->pw_uid));
        EXPECT_EQ(error, QString("Cannot give %1 to the account %2: %3").arg(planted, account.name(), why));

        struct stat after;
        ASSERT_EQ(::lstat(native.constData(), &after), 0);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        ASSERT_EQ(::stat(secret.constData(), &after), 0);
        EXPECT_EQ(after.st_uid, 0u);
        // The mask 07777 drops the file-type bits, leaving the permission, setuid, setgid and
        // sticky bits.
        EXPECT_EQ(after.st_mode & 07777, mode_t(0600));
        if (row.planted == OtherAccountsFolder) {
            EXPECT_EQ(QFileInfo(planted + "/inside").ownerId(), 0u);
        }
        // The folders above a refusal stay root's: the walk gives a folder
        // only after all it holds.
        EXPECT_EQ(QFileInfo(dir.filePath("given/sub")).ownerId(), 0u);
        EXPECT_EQ(QFileInfo(dir.filePath("given")).ownerId(), 0u);
    }
}

TEST(ToolPasswordFileTest, OnlyTheAccountReadsItAndItIsGoneAfterwards)
{
    QString folder;
    QString path;
    {
        // The file lives only inside this block; once it is destroyed, both the file and its
        // folder must be gone.
        ToolPasswordFile file("s3cret-\xc3\xa9");
        ASSERT_TRUE(file.isValid()) << file.error().toStdString();
        path = file.path();
        folder = file.folder();
        EXPECT_TRUE(path.startsWith(folder + "/"));
        const QFileInfo info(path);
        // None of the group or other read and write bits may be set.
        EXPECT_EQ(info.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                  QFile::Permissions());
        // As root the file belongs to the tools' account, otherwise to the caller.
        EXPECT_EQ(info.ownerId(), ::geteuid() == 0 ? PostgresAccount::forTools().uid() : ::geteuid());
        // cat runs through runTool, so when root the account must be able to read the file. The
        // expected text is the same bytes decoded as UTF-8.
        EXPECT_EQ(runTool("/bin/cat", {path}), QString::fromUtf8("s3cret-\xc3\xa9"));
        // The account passes through the folder to it, but neither lists
        // nor changes it; without another account it stays this one's.
        struct stat made;
        ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &made), 0);
        // With an account the folder is 0711, so the account can pass through to the file; without
        // one it is 0700.
        EXPECT_EQ(made.st_mode & 07777, PostgresAccount::forTools().isActive() ? 0711u : 0700u);
        EXPECT_EQ(made.st_uid, ::geteuid());
    }
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_FALSE(QFileInfo::exists(folder));
}

TEST(ToolPasswordFileTest, EachFileHasAFreshFolder)
{
    ToolPasswordFile a("x");
    ToolPasswordFile b("y");
    ASSERT_TRUE(a.isValid() && b.isValid());
    EXPECT_NE(a.folder(), b.folder());
    const QString folderA = a.folder();
    // Removing a early deletes its own folder while b's file stays, so the two share nothing.
    a.remove();
    EXPECT_FALSE(QFileInfo::exists(folderA));
    EXPECT_TRUE(QFileInfo::exists(b.path()));
}

// A program that can find its folder again gives one, so that what a
// SIGKILL kept from removal is found at the next start: only folders of
// this account's own, never through a link.
TEST(ToolPasswordFileTest, GivenFolderHoldsItAndOnlyOwnLeftoversAreRemoved)
{
    QTemporaryDir parent;
    ASSERT_TRUE(parent.isValid());
    ::chmod(QFile::encodeName(parent.path()).constData(), 0711);
    {
        ToolPasswordFile file("s3cret", parent.path());
        ASSERT_TRUE(file.isValid()) << file.error().toStdString();
        EXPECT_EQ(QFileInfo(file.folder()).absolutePath(), QFileInfo(parent.path()).absoluteFilePath());
        // This prefix is also what removeLeftovers looks for below.
        EXPECT_TRUE(QFileInfo(file.folder()).fileName().startsWith("quorvex-pw-"));
        EXPECT_EQ(runTool("/bin/cat", {file.path()}), QString("s3cret"));
    }
    // After destruction the parent is empty: no file or folder of the password was left behind.
    EXPECT_EQ(QDir(parent.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());

    // The candidates are the caller's own folder and another with the prefix, one without it, and
    // a link with the prefix that names the unrelated folder.
    const QString own = parent.filePath("quorvex-pw-own123");
    const QString other = parent.filePath("quorvex-pw-other1");
    const QString unrelated = parent.filePath("keep-me");
    for (const QString &folder : {own, other, unrelated}) {
        ASSERT_TRUE(QDir().mkdir(folder));
        QFile file(folder + "/password.data");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QFile::link(unrelated, parent.filePath("quorvex-pw-link12")));
    const PostgresAccount account = PostgresAccount::forTools();
    // The chown is only tried when root. Otherwise other stays the caller's own and counts as a
    // leftover too.
    const bool otherOwned = account.isActive()
        && ::chown(QFile::encodeName(other).constData(), account.uid(), account.gid()) == 0;

    // Worked count: own is always removed; other is removed only if it stayed the caller's, giving
    // 2, or 1 when the account owns it. The unrelated folder and the link are never counted.
    EXPECT_EQ(ToolPasswordFile::removeLeftovers(parent.path()), otherOwned ? 1 : 2);
    EXPECT_FALSE(QFileInfo::exists(own));
    EXPECT_EQ(QFileInfo::exists(other + "/password.data"), otherOwned);
    EXPECT_TRUE(QFileInfo::exists(unrelated + "/password.data"));
    // The link remains and the unrelated folder keeps its file, so removal did not follow the
    // link.
    EXPECT_TRUE(QFileInfo(parent.filePath("quorvex-pw-link12")).isSymLink());
}

TEST(MachineIdentityTest, SystemIdentifierAndReplacement)
{
    const QString system = vrk::platform::machineIdentifier();
    // By default the identifier is the system's machine id, read as Latin-1.
    EXPECT_EQ(system, QString::fromLatin1(QSysInfo::machineUniqueId()));
    vrk::platform::replaceMachineIdentifier(QString("short"));
    EXPECT_EQ(vrk::platform::machineIdentifier(), "short");
    // std::nullopt drops the replacement and brings back the system's id, so the replacement does
    // not outlast this test.
    vrk::platform::replaceMachineIdentifier(std::nullopt);
    EXPECT_EQ(vrk::platform::machineIdentifier(), system);
}

} // namespace
