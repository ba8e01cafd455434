#pragma once
// How a process of this program that held the installation's lock ended,
// as it wrote it in the private run-time folder (kCoreEndName) before it
// let go of the lock: a core, or a stop of what a killed core left. Whoever
// waited for that process's end through a pidfd (`--stop`, a second stop
// of leftovers, scripts/start-core.sh) reads its own answer there. A
// process killed before it could write leaves none; nor one that wrote for
// another pid.
//
//   vrk::tools::recordEnd(runtimeFolder, QCoreApplication::applicationPid(), 1, reason);
//   vrk::tools::ProcessEnd end;
//   if (vrk::tools::readEnd(runtimeFolder, pid, &end) && end.exitCode != 0) fail(end.reason);
//
// Thread safety: stateless.

#include <QString>
#include <QtGlobal>

namespace vrk::tools {

struct ProcessEnd
{
    int exitCode = 0;
    QString reason;
};

// Writes "<pid> <exit code>" and the reason on the next line; a failure to
// write leaves no record, which reads as an end nobody told.
void recordEnd(const QString &runtimeFolder, qint64 pid, int exitCode, const QString &reason);

// The end pid recorded; false when none is there for that pid.
bool readEnd(const QString &runtimeFolder, qint64 pid, ProcessEnd *end);

} // namespace vrk::tools
