// The peer of a local socket as the kernel recorded it.
#include "platform/system/localpeer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(LocalPeerTest, PeerOfASocketPairIsThisProcessesUser)
{
    int fds[2];
    // Both ends of a socketpair are made by this process, so the peer the kernel records for
    // fds[0] carries this process's effective user id.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Preset to a value other than the expected one, so a call that reports success without
    // writing the id shows up in the comparison below.
    quint32 uid = 12345;
    EXPECT_TRUE(vrk::platform::localPeerUserId(fds[0], &uid));
    EXPECT_EQ(uid, quint32(::geteuid()));
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(LocalPeerTest, DescriptorsThatAreNotConnectedLocalSocketsTellNothing)
{
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const int unconnected = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(unconnected, 0);
    // Covers an invalid descriptor, a pipe end and a local socket never connected.
    for (const int fd : {-1, pipeFds[0], unconnected}) {
        SCOPED_TRACE(fd);
        quint32 uid = 12345;
        EXPECT_FALSE(vrk::platform::localPeerUserId(fd, &uid));
        // On failure the out value must be left as it was.
        EXPECT_EQ(uid, 12345u);
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::close(unconnected);
}

TEST(LocalPeerTest, OnlyTheSuperuserAndThisUserAreTrusted)
{
    EXPECT_TRUE(vrk::platform::isSuperuserOrSelf(0));
    EXPECT_TRUE(vrk::platform::isSuperuserOrSelf(quint32(::geteuid())));
    // Expected false only while the test itself does not run as uid 65534.
    EXPECT_FALSE(vrk::platform::isSuperuserOrSelf(65534));
}

} // namespace
