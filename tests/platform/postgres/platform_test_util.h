#pragma once
// Helpers shared by the platform PostgreSQL tests.

#include "platform/postgres/postgresaccount.h"
#include "support/process_probe.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

namespace test {

// A temporary folder that the tools' account may pass through.
inline void openForAccount(const QString &folder)
{
    ::chmod(QFile::encodeName(folder).constData(), 0711);
}

// A child process that lives until killed, with the given working folder.
// Its program is "sleep", so it can never pass for a PostgreSQL server.
struct SleepingProcess
{
    explicit SleepingProcess(const QString &workingDirectory)
    {
        process.setWorkingDirectory(workingDirectory);
        process.start(QStringLiteral("/bin/sleep"), {QStringLiteral("600")});
        if (process.waitForStarted(5000))
            same = SameProcess(process.processId());
    }
    ~SleepingProcess()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    // The process started here still runs: asked of the kernel, since no
    // event loop tells the QProcess of its end.
    bool isAlive() const { return same.runsAsTaken(); }
    qint64 pid() const { return process.processId(); }

    QProcess process;
    SameProcess same;
};

} // namespace test
