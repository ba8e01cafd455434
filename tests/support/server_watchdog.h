#pragma once
// Stops a server a test started once the test process ends, however it ends
// (killed, aborted by a sanitizer, past a test runner's time limit). A small
// program (server_watchdog_main.cpp) leaves the test's process tree and
// session, so that the kill of that tree or group does not reach it, and
// waits on a pipe whose only writing end this process holds. When the end
// of the pipe comes, because this process let go or ended, it stops the
// server if the server's folder is still there and removes the folder.
//
//   test::ServerWatchdog watchdog;
//   ASSERT_TRUE(watchdog.startEnding(folder.path(), account, &error));
//   ...   // on a stop in order: stop the server, remove its folder, then
//   watchdog.release();
//
// Thread safety: none; start and release from one thread.

#include <QString>
#include <QStringList>

#include <optional>

namespace test {

class ServerWatchdog
{
public:
    // The account the watchdog and its stop command run as.
    struct Account
    {
        unsigned uid = 0;
        unsigned gid = 0;
    };

    ServerWatchdog() = default;
    ~ServerWatchdog() { release(); }
    ServerWatchdog(const ServerWatchdog &) = delete;
    ServerWatchdog &operator=(const ServerWatchdog &) = delete;

    // The stop runs command: an absolute program path and its arguments.
    // Without account the watchdog runs as this process does.
    bool start(const QString &folder, const QStringList &command, const std::optional<Account> &account,
               QString *error);
    // The stop ends what belongs to the folder (folder_processes.h): a
    // server's own stop command signals the pid its pid file names, which
    // may be another process's by then.
    bool startEnding(const QString &folder, const std::optional<Account> &account, QString *error);
    // The watchdog ends; it still stops the server and removes the folder
    // when the folder is there.
    void release();

private:
    bool launch(const QStringList &arguments, QString *error);

    int m_pipe = -1;
};

} // namespace test
