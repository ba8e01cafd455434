#pragma once
// Helpers shared by the platform PostgreSQL tests.

#include "platform/postgres/postgresaccount.h"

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
        process.start(QStringLiteral("/bin/sleep"), {QStringLiteral("120")});
        process.waitForStarted(5000);
    }
    ~SleepingProcess()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    bool isAlive() const { return process.state() == QProcess::Running; }
    qint64 pid() const { return process.processId(); }

    QProcess process;
};

} // namespace test
