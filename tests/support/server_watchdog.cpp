#include "support/server_watchdog.h"

#include <QProcess>

#include <fcntl.h>
#include <unistd.h>

namespace test {

namespace {

// Gives the program the pipe's reading end as its standard input. The
// writing end closes at exec, in this child as in every other child this
// process starts, so this process alone holds it.
class WatchdogProcess : public QProcess
{
public:
    explicit WatchdogProcess(int input) : m_input(input) {}

protected:
    void setupChildProcess() override
    {
        if (::dup2(m_input, STDIN_FILENO) < 0)
            ::_exit(127);
    }

private:
    int m_input;
};

QStringList accountArguments(const std::optional<ServerWatchdog::Account> &account)
{
    if (!account)
        return {};
    return {QStringLiteral("--account"), QStringLiteral("%1:%2").arg(account->uid).arg(account->gid)};
}

} // namespace

bool ServerWatchdog::start(const QString &folder, const QStringList &command, const std::optional<Account> &account,
                           QString *error)
{
    return launch(accountArguments(account) + QStringList{folder} + command, error);
}

bool ServerWatchdog::startEnding(const QString &folder, const std::optional<Account> &account, QString *error)
{
    return launch(accountArguments(account) + QStringList{folder, QStringLiteral("--end")}, error);
}

bool ServerWatchdog::launch(const QStringList &arguments, QString *error)
{
    release();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        *error = QStringLiteral("Cannot make the watchdog's pipe");
        return false;
    }

    WatchdogProcess process(ends[0]);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(VRK_SERVER_WATCHDOG), arguments);
    // The program leaves the watchdog behind and ends at once.
    const bool started = process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
                         && process.exitCode() == 0;
    ::close(ends[0]);
    if (!started) {
        process.kill();
        process.waitForFinished(5000);
        ::close(ends[1]);
        *error = QStringLiteral("The server watchdog did not start: %1 %2")
                     .arg(process.errorString(), QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    m_pipe = ends[1];
    return true;
}

void ServerWatchdog::release()
{
    if (m_pipe >= 0) {
        ::close(m_pipe);
        m_pipe = -1;
    }
}

} // namespace test
