// Local servers listen in a private folder, owner-only, refuse folders that
// another account controls, and replace only socket files that nobody
// answers on.
#include "common/communication/localserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using vrk::communication::listenInPrivateFolder;
using vrk::communication::socketPathIn;

namespace {

// Each call draws a new UUID, so no two tests or runs share a socket name. The Id128 form is bare
// hex with no braces or hyphens, so the result is one plain file name.
QString uniqueName() { return QStringLiteral("vrk-localserver-test-%1").arg(QUuid::createUuid().toString(QUuid::Id128)); }

// Leaves a socket file behind as a process that died would.
bool makeStaleSocket(const QString &path)
{
    // The socket is bound directly and its descriptor closed. The bound file then stays on disk
    // with nothing listening on it, and the server must detect that file as stale.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    // Zeroing the address first means sun_path ends in a NUL after the copy below, because the
    // length check leaves at least one byte unwritten.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    // A path that fills sun_path completely would leave no room for the terminating NUL, so it is
    // refused. The descriptor is closed first so it does not leak.
    if (size_t(encoded.size()) >= sizeof(addr.sun_path)) {
        ::close(fd);
        return false;
    }
    std::memcpy(addr.sun_path, encoded.constData(), size_t(encoded.size()));
    // Passing the full sizeof(addr) is harmless because every byte after the path is zero.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return bound;
}

class LocalServerTest : public ::testing::Test
{
protected:
    QTemporaryDir folder; // 0700, ours
};

// Both path helpers must agree: socketPathIn and QDir::filePath each join the folder and the name
// with one slash.
TEST_F(LocalServerTest, ListensOnAnOwnerOnlySocketInThePrivateFolder)
{
    const QString name = uniqueName();
    QLocalServer server;
    QString error;
    // The error text is printed only when listening fails.
    ASSERT_TRUE(listenInPrivateFolder(&server, folder.path(), name, &error)) << error.toStdString();
    EXPECT_EQ(server.fullServerName(), socketPathIn(folder.path(), name));
    EXPECT_EQ(server.fullServerName(), folder.filePath(name));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(server.fullServerName()).constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // No group or other permission bits may be set on the socket, whatever umask the process runs
    // with.
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(LocalServerTest, StaleSocketIsReplacedButALiveOneIsNot)
{
    const QString name = uniqueName();
    const QString path = socketPathIn(folder.path(), name);
    // Because no process answers on this file, the first listen has to remove it and bind in its
    // place.
    ASSERT_TRUE(makeStaleSocket(path));
    QLocalServer first;
    // No error argument is passed here, so the failure reason comes from the server's own
    // errorString.
    ASSERT_TRUE(listenInPrivateFolder(&first, folder.path(), name)) << first.errorString().toStdString();

    QLocalServer second;
    QString error;
    // The file now has a live listener behind it, so the second listen must fail and say the name
    // is in use rather than delete the file.
    EXPECT_FALSE(listenInPrivateFolder(&second, folder.path(), name, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("in use"))) << error.toStdString();
    // The first server still takes connections.
    QLocalSocket client;
    // A successful connection shows that the refused second listen did not unlink the first
    // server's socket file.
    client.connectToServer(path);
    EXPECT_TRUE(client.waitForConnected(5000));
    EXPECT_TRUE(first.waitForNewConnection(5000));
}

TEST_F(LocalServerTest, AFileThatIsNotASocketIsLeftAlone)
{
    const QString name = uniqueName();
    QFile file(socketPathIn(folder.path(), name));
    // The path is taken by a regular file with known contents.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("keep");
    file.close();
    QLocalServer server;
    // Listening must fail. Reopening the file and reading it back then proves it was neither
    // removed nor truncated.
    EXPECT_FALSE(listenInPrivateFolder(&server, folder.path(), name));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "keep");
}

TEST_F(LocalServerTest, NamesThatAreNotPlainFileNamesAreRefused)
{
    // None of these is one plain file name: empty, dot, dot-dot, parent escapes, nested and
    // absolute. For each, socketPathIn gives an empty path and listening fails.
    for (const char *bad : {"", ".", "..", "../escape", "a/b", "/tmp/abs"}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(socketPathIn(folder.path(), QString::fromUtf8(bad)).isEmpty());
        QLocalServer server;
        EXPECT_FALSE(listenInPrivateFolder(&server, folder.path(), QString::fromUtf8(bad)));
    }
    // The folder itself must be absolute: a relative folder gets no path, and an empty folder
    // cannot be listened in.
    EXPECT_TRUE(socketPathIn(QStringLiteral("relative/folder"), uniqueName()).isEmpty());
    QLocalServer server;
    EXPECT_FALSE(listenInPrivateFolder(&server, QString(), uniqueName()));
}

// A socket address holds 107 bytes of path: one that fits listens, a longer
// one is refused naming the limit and the setting to change, not with Qt's
// bare "Name error".
TEST_F(LocalServerTest, APathASocketAddressCannotHoldIsRefusedNamingTheLimit)
{
    // The +1 counts the slash between folder and name. Keeping the folder under 90 bytes leaves
    // room for the prefix and at least some x's even in the shortest case.
    const int folderBytes = QFile::encodeName(folder.path()).size() + 1;
    ASSERT_LT(folderBytes, 90);
    for (const int bytes : {106, 107, 108, 120}) {
        SCOPED_TRACE(bytes);
        // The total path is folderBytes + 2 + (bytes − folderBytes − 2) = bytes. For example, with
        // a 20-byte folder, folderBytes is 21; for 108 the name is "s-" plus 85 x's, and the path
        // is 21 + 87 = 108 bytes.
        const QString name = QStringLiteral("s-") + QString(bytes - folderBytes - 2, QLatin1Char('x'));
        ASSERT_EQ(QFile::encodeName(socketPathIn(folder.path(), name)).size(), bytes);
        QLocalServer server;
        QString error;
        const bool listening = listenInPrivateFolder(&server, folder.path(), name, &error);
        // Listening must succeed exactly when the path is at most 107 bytes: 106 and 107 pass, 108
        // and 120 are refused.
        EXPECT_EQ(listening, bytes <= 107) << error.toStdString();
        if (!listening) {
            EXPECT_TRUE(error.contains(QStringLiteral("is %1 bytes long, over the 107 bytes a socket address holds")
                                           .arg(bytes)))
                << error.toStdString();
            // The message must also name the runtime_directory setting, so a shorter folder can be
            // configured.
            EXPECT_TRUE(error.contains(QLatin1String("internal/runtime_directory"))) << error.toStdString();
        }
    }
}

// A folder another account could write to, or could have put in place, is
// not used: the account could replace the socket or stop the listen.
TEST_F(LocalServerTest, FoldersAnotherAccountControlsAreRefused)
{
    // needsRoot marks a case only root can build. Such a case is skipped before make runs.
    struct Case
    {
        const char *name;
        bool needsRoot;
        // Makes the folder to listen in below base; returns its path.
        std::function<QString(const QString &base)> make;
    };
    const Case cases[] = {
        {"writable by everyone", false,
         [](const QString &base) {
             // The mode is set with chmod after mkdir because mkdir applies the umask.
             const QString path = base + "/open";
             QDir().mkdir(path);
             ::chmod(QFile::encodeName(path).constData(), 0777);
             return path;
         }},
        {"writable by the group", false,
         [](const QString &base) {
             const QString path = base + "/group";
             QDir().mkdir(path);
             ::chmod(QFile::encodeName(path).constData(), 0770);
             return path;
         }},
        {"a link to a private folder", false,
         [](const QString &base) {
             // The link's target is itself private, but the path handed over is a symbolic link,
             // and it must still be refused.
             QDir().mkdir(base + "/real");
             ::chmod(QFile::encodeName(base + "/real").constData(), 0700);
             QFile::link(base + "/real", base + "/link");
             return base + "/link";
         }},
        {"missing", false, [](const QString &base) { return base + "/missing"; }},
        {"owned by another account", true,
         [](const QString &base) {
             const QString path = base + "/theirs";
             QDir().mkdir(path);
             ::chmod(QFile::encodeName(path).constData(), 0755);
             // If chown fails, the empty path makes the ASSERT below stop the loop.
             if (::chown(QFile::encodeName(path).constData(), 65534, 65534) != 0)
                 return QString();
             return path;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0)
            continue; // only root can give a folder away
        const QString path = c.make(folder.path());
        ASSERT_FALSE(path.isEmpty());
        const QString name = uniqueName();
        QLocalServer server;
        QString error;
        EXPECT_FALSE(listenInPrivateFolder(&server, path, name, &error));
        EXPECT_FALSE(server.isListening());
        // The error must name the refused folder.
        EXPECT_TRUE(error.contains(path)) << error.toStdString();
        // A refused folder must not get a socket file inside it.
        EXPECT_FALSE(QFileInfo::exists(path + "/" + name));
    }
}

} // namespace
