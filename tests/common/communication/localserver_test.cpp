// Local servers listen in the runtime folder, owner-only, and replace only
// socket files that nobody answers on.
#include "common/communication/localserver.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QUuid>

#include <gtest/gtest.h>

#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using vrk::communication::listenInRuntimeFolder;
using vrk::communication::runtimeSocketPath;

namespace {

QString uniqueName() { return QStringLiteral("vrk-localserver-test-%1").arg(QUuid::createUuid().toString(QUuid::Id128)); }

// Leaves a socket file behind as a process that died would.
bool makeStaleSocket(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    if (size_t(encoded.size()) >= sizeof(addr.sun_path)) {
        ::close(fd);
        return false;
    }
    std::memcpy(addr.sun_path, encoded.constData(), size_t(encoded.size()));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return bound;
}

TEST(LocalServerTest, ListensOnAnOwnerOnlySocketInTheRuntimeFolder)
{
    const QString name = uniqueName();
    QLocalServer server;
    ASSERT_TRUE(listenInRuntimeFolder(&server, name)) << server.errorString().toStdString();
    EXPECT_EQ(server.fullServerName(), runtimeSocketPath(name));
    EXPECT_TRUE(server.fullServerName().startsWith(QLatin1Char('/')));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(server.fullServerName()).constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(LocalServerTest, StaleSocketIsReplacedButALiveOneIsNot)
{
    const QString name = uniqueName();
    const QString path = runtimeSocketPath(name);
    ASSERT_TRUE(makeStaleSocket(path));
    QLocalServer first;
    ASSERT_TRUE(listenInRuntimeFolder(&first, name)) << first.errorString().toStdString();

    QLocalServer second;
    EXPECT_FALSE(listenInRuntimeFolder(&second, name));
    // The first server still takes connections.
    QLocalSocket client;
    client.connectToServer(path);
    EXPECT_TRUE(client.waitForConnected(5000));
    EXPECT_TRUE(first.waitForNewConnection(5000));
}

TEST(LocalServerTest, AFileThatIsNotASocketIsLeftAlone)
{
    const QString name = uniqueName();
    QFile file(runtimeSocketPath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("keep");
    file.close();
    QLocalServer server;
    EXPECT_FALSE(listenInRuntimeFolder(&server, name));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "keep");
    file.remove();
}

TEST(LocalServerTest, NamesThatAreNotPlainFileNamesAreRefused)
{
    for (const char *bad : {"", ".", "..", "../escape", "a/b", "/tmp/abs"}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(runtimeSocketPath(QString::fromUtf8(bad)).isEmpty());
        QLocalServer server;
        EXPECT_FALSE(listenInRuntimeFolder(&server, QString::fromUtf8(bad)));
    }
}

} // namespace
