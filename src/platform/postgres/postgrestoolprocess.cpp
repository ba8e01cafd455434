#include "platform/postgres/postgrestoolprocess.h"

#include <QFile>

#include <csignal>
#include <cstring>
#include <sys/prctl.h>
#include <unistd.h>

namespace vrk::platform {

namespace {

void failInChild(const char *text)
{
    const ssize_t written = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)written;
    ::_exit(126);
}

} // namespace

PostgresToolProcess::PostgresToolProcess(QObject *parent)
    : GuardedProcess(parent), m_account(PostgresAccount::forTools()), m_starter(::getpid())
{
}

PostgresToolProcess::~PostgresToolProcess() = default;

void PostgresToolProcess::setAccountWorkingDirectory(const QString &folder)
{
    m_accountWorkingDirectory = QFile::encodeName(folder);
}

// Async-signal-safe calls only: the parent has other threads.
void PostgresToolProcess::setupChildProcess()
{
    GuardedProcess::setupChildProcess();
    m_account.enterInChild();
    // After the switch, which clears the signal; a parent gone before it was
    // set would never send it.
    if (m_endWithStarter && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != m_starter))
        ::_exit(127);
    if (!m_accountWorkingDirectory.isEmpty() && ::chdir(m_accountWorkingDirectory.constData()) != 0)
        failInChild("cannot run a PostgreSQL tool: its working folder cannot be entered\n");
}

} // namespace vrk::platform
