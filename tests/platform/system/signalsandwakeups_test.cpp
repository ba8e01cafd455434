// The small process primitives: a wake-up ends a wait on a socket, a stop
// request ends every wait from its request on, a stop signal arrives as its
// number on a pipe or as a stop request, random bytes come whole.
#include "platform/system/stoponsignals.h"
#include "platform/system/stoprequest.h"
#include "platform/system/stopsignalpipe.h"
#include "platform/system/systemrandom.h"
#include "platform/system/wakeupevent.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Long enough never to end a passing test; a broken wake-up hangs into the
// test's own time limit instead.
constexpr int kNeverMs = 600000;

TEST(WakeupEvent, EndsAWaitFromAnotherThreadOrOnInput)
{
    vrk::platform::WakeupEvent event;
    ASSERT_TRUE(event.isValid());

    event.wake();
    event.wake();
    event.wait(-1, kNeverMs);
    event.clear();

    std::thread waker([&event] { event.wake(); });
    event.wait(-1, kNeverMs);
    waker.join();
    event.clear();

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    event.wait(fds[0], kNeverMs);
    ::close(fds[0]);
    ::close(fds[1]);
    // Nothing pending: a short wait just times out.
    event.wait(-1, 0);
}

TEST(WakeupEvent, TellsWhatEndedTheWaitForEitherDirection)
{
    using vrk::platform::WakeupEvent;
    WakeupEvent event;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);

    // An idle socket has room to write and nothing to read.
    EXPECT_EQ(event.wait(pair[0], kNeverMs, WakeupEvent::Direction::Write), WakeupEvent::Result::Ready);
    EXPECT_EQ(event.wait(pair[0], 0, WakeupEvent::Direction::Read), WakeupEvent::Result::TimedOut);
    ASSERT_EQ(::write(pair[1], "x", 1), 1);
    EXPECT_EQ(event.wait(pair[0], kNeverMs, WakeupEvent::Direction::Read), WakeupEvent::Result::Ready);
    // A pending wake-up wins over a ready socket.
    event.wake();
    EXPECT_EQ(event.wait(pair[0], kNeverMs, WakeupEvent::Direction::Read), WakeupEvent::Result::Woken);
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(StopRequest, EndsAWaitUnderWayAndEveryLaterOne)
{
    using vrk::platform::WakeupEvent;
    vrk::platform::StopRequest stop;
    EXPECT_FALSE(stop.isRequested());
    EXPECT_TRUE(stop.sleep(0));

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // A pause and a wait on a silent socket, each ended only by the request
    // made meanwhile from another thread.
    bool slept = true;
    WakeupEvent::Result waited = WakeupEvent::Result::Ready;
    std::thread sleeper([&] { slept = stop.sleep(kNeverMs); });
    std::thread waiter([&] { waited = stop.wait(pair[0], WakeupEvent::Direction::Read, kNeverMs); });
    stop.request();
    sleeper.join();
    waiter.join();
    EXPECT_FALSE(slept);
    EXPECT_EQ(waited, WakeupEvent::Result::Woken);

    // Never taken back: later waits end at once, a ready socket or not.
    EXPECT_TRUE(stop.isRequested());
    EXPECT_FALSE(stop.sleep(kNeverMs));
    ASSERT_EQ(::write(pair[1], "x", 1), 1);
    EXPECT_EQ(stop.wait(pair[0], WakeupEvent::Direction::Read, kNeverMs), WakeupEvent::Result::Woken);
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(StopSignalPipe, SignalsArriveAsTheirNumbersUntilUninstalled)
{
    vrk::platform::StopSignalPipe pipe;
    QString error;
    ASSERT_TRUE(pipe.install(&error)) << error.toStdString();
    EXPECT_TRUE(pipe.take().empty());

    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_EQ(pipe.take(), (std::vector<int>{SIGTERM, SIGINT}));
    EXPECT_TRUE(pipe.take().empty());

    pipe.uninstall();
    struct sigaction current = {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
    pipe.close();
    EXPECT_EQ(pipe.readDescriptor(), -1);
}

// After its stop a program ignores a stop said again: raised here, the
// signal would otherwise end the test.
TEST(StopSignalPipe, SignalsRepeatedAfterIgnoreChangeNothing)
{
    vrk::platform::StopSignalPipe pipe;
    QString error;
    ASSERT_TRUE(pipe.install(&error)) << error.toStdString();
    pipe.ignore();
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_TRUE(pipe.take().empty());
    // Nothing puts the default back behind the program's back.
    pipe.uninstall();
    pipe.close();
    for (int signo : {SIGTERM, SIGINT}) {
        struct sigaction current = {};
        ASSERT_EQ(::sigaction(signo, nullptr, &current), 0);
        EXPECT_EQ(current.sa_handler, SIG_IGN);
        ::signal(signo, SIG_DFL);
    }
}

// A program another program runs takes each of SIGTERM, SIGINT and SIGHUP
// for its stop: the stop's waits end, and the first signal is the one named.
// One started with hang-ups ignored (nohup) keeps ignoring them.
TEST(StopOnSignals, EachStopSignalRequestsTheStopAndAnIgnoredHangUpStaysIgnored)
{
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signo);
        vrk::platform::StopRequest stop;
        QString error;
        {
            vrk::platform::StopOnSignals stopSignals(&stop);
            ASSERT_TRUE(stopSignals.begin(&error)) << error.toStdString();
            ASSERT_EQ(::raise(signo), 0);
            EXPECT_FALSE(stop.sleep(kNeverMs));
            ASSERT_EQ(::raise(SIGTERM), 0);
            EXPECT_EQ(stopSignals.signal(), signo);
        }
        // Ended, it leaves the signals ignored: said once more, none ends
        // the program as it says how it ended.
        ASSERT_EQ(::raise(signo), 0);
        for (int each : {SIGTERM, SIGINT, SIGHUP})
            ::signal(each, SIG_DFL);
    }

    ::signal(SIGHUP, SIG_IGN);
    vrk::platform::StopRequest stop;
    vrk::platform::StopOnSignals stopSignals(&stop);
    QString error;
    ASSERT_TRUE(stopSignals.begin(&error)) << error.toStdString();
    struct sigaction current = {};
    ASSERT_EQ(::sigaction(SIGHUP, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
    ASSERT_EQ(::raise(SIGHUP), 0);
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_FALSE(stop.sleep(kNeverMs));
    EXPECT_EQ(stopSignals.signal(), SIGINT);
    stopSignals.end();
    for (int each : {SIGTERM, SIGINT, SIGHUP})
        ::signal(each, SIG_DFL);
}

TEST(SystemRandom, FillsTheWholeBuffer)
{
    unsigned char first[300];
    unsigned char second[300];
    std::memset(first, 0, sizeof first);
    std::memset(second, 0, sizeof second);
    ASSERT_TRUE(vrk::platform::drawSystemRandom(first, sizeof first));
    ASSERT_TRUE(vrk::platform::drawSystemRandom(second, sizeof second));
    EXPECT_NE(std::memcmp(first, second, sizeof first), 0);
    // The last bytes are filled too, not only the first call's share.
    EXPECT_NE(std::memcmp(first + 256, second + 256, 44), 0);
}

} // namespace
