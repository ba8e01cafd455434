#include "tools/core/corestopcommand.h"

#include "core/config/coreconfigloader.h"
#include "platform/settings/installationowner.h"
#include "platform/settings/startstoprequest.h"
#include "platform/system/signaldisposition.h"
#include "tools/core/coreend.h"
#include "tools/core/coreleftovers.h"
#include "tools/core/coreprogramusage.h"

#include <cstdio>

namespace vrk::tools {

namespace {

void print(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// What the core's lock tells once a run has let go of its hold: held
// still (by a core, or by a process this one cannot see into), the holder;
// else 0.
qint64 coreLockHolder(const QString &runtimeFolder)
{
    platform::InstallationOwner after;
    QString ignored;
    switch (after.find(runtimeFolder, QLatin1String(kInstallationLockName), &ignored)) {
    case platform::InstallationOwner::Result::Found:
        return after.pid();
    case platform::InstallationOwner::Result::Unseen:
        return after.otherHolder();
    case platform::InstallationOwner::Result::None:
    case platform::InstallationOwner::Result::Failed:
        break;
    }
    return 0;
}

// No core this process can see holds the lock, but a run holds the
// installation (scripts/start-core.sh, starting the core or serving it)
// through its hold file: asked to stop through its request, and waited
// for. unseen is a holder of the core's lock this process could not see
// into, the run's core as like as not, or 0.
int stopStart(const QString &runtimeFolder, const QString &installationFolder, const QString &holdPath,
              const QString &lockPath, qint64 unseen, int waitMs)
{
    platform::StartStopRequest request;
    QString error;
    if (!request.leave(runtimeFolder, QLatin1String(kStartStopRequestName), &error)) {
        print(stderr, QStringLiteral("ERROR: Cannot stop the start of quorvex-core under way on this installation "
                                     "(%1 is locked): %2")
                          .arg(holdPath, error));
        return 1;
    }
    if (unseen > 0) {
        print(stdout, QStringLiteral("Stopping the run that holds this installation (%1 is locked; asked through %2) "
                                     "and with it the quorvex-core it serves: %3 is locked by process %4, whose "
                                     "program and open files this process may not read")
                          .arg(holdPath, request.path(), lockPath)
                          .arg(unseen));
    } else {
        print(stdout, QStringLiteral("Stopping the start of quorvex-core under way on this installation "
                                     "(%1 is locked; asked through %2)")
                          .arg(holdPath, request.path()));
    }
    if (!request.waitForRelease(installationFolder, QLatin1String(kStartHoldName), waitMs)) {
        request.withdraw();
        print(stderr, QStringLiteral("ERROR: %1 is still locked after %2 s: the start under way has not stopped; "
                                     "scripts/start-core.sh takes %3 as a stop")
                          .arg(holdPath, QString::number(waitMs / 1000), request.path()));
        return 1;
    }
    // Still there: the run ended without taking it, on its own.
    const bool taken = !request.withdraw();
    // The run ends its core before it lets go of its hold; a core that
    // holds its lock still was not the run's.
    const qint64 holder = coreLockHolder(runtimeFolder);
    if (holder > 0) {
        print(stderr, QStringLiteral("ERROR: The run that held %1 has ended, but process %2 still holds %3: a "
                                     "quorvex-core the run did not start may still serve; it was not signalled")
                          .arg(installationFolder)
                          .arg(holder)
                          .arg(lockPath));
        return 1;
    }
    if (unseen > 0)
        print(stdout, QStringLiteral("quorvex-core and the run that held this installation have stopped: nothing "
                                     "holds %1 any more")
                          .arg(lockPath));
    else if (taken)
        print(stdout, QStringLiteral("The start of quorvex-core has stopped"));
    else
        print(stdout, QStringLiteral("The start of quorvex-core under way ended before it took the stop request: "
                                     "nothing holds %1 any more")
                          .arg(holdPath));
    return 0;
}

platform::StartStopRequest::Hold startHold(const QString &installationFolder)
{
    return platform::StartStopRequest::hold(installationFolder, QLatin1String(kStartHoldName));
}

} // namespace

int stopRunningCore(const core::CoreConfigLoader &config, int waitMs)
{
    // A reader that went away (| head) must not end a stop half way.
    platform::ignoreBrokenPipes();
    const QString runtimeFolder = config.runtimeDirectory();
    const QString installationFolder = config.installationFolder();
    platform::InstallationOwner owner;
    QString error;
    switch (owner.find(runtimeFolder, QLatin1String(kInstallationLockName), &error)) {
    case platform::InstallationOwner::Result::Unseen: {
        const platform::StartStopRequest::Hold hold = startHold(installationFolder);
        if (hold.state == platform::StartStopRequest::Hold::Held)
            return stopStart(runtimeFolder, installationFolder, hold.path, owner.path(), owner.otherHolder(), waitMs);
        print(stderr, QStringLiteral("ERROR: Cannot tell whether quorvex-core runs on this installation: %1 is locked "
                                     "by process %2 of this account, whose program and open files this process may "
                                     "not read (it has rights this one lacks, such as CAP_SYS_PTRACE); nothing was "
                                     "signalled: run --stop with the rights the core was started with")
                          .arg(owner.path())
                          .arg(owner.otherHolder()));
        return 1;
    }
    case platform::InstallationOwner::Result::None: {
        const platform::StartStopRequest::Hold hold = startHold(installationFolder);
        switch (hold.state) {
        case platform::StartStopRequest::Hold::Held:
            return stopStart(runtimeFolder, installationFolder, hold.path, owner.path(), 0, waitMs);
        case platform::StartStopRequest::Hold::Unknown:
            print(stderr, QStringLiteral("ERROR: Cannot tell whether a start of quorvex-core is under way on this "
                                         "installation: %1 cannot be asked: %2; nothing was signalled")
                              .arg(hold.path, hold.why));
            return 1;
        case platform::StartStopRequest::Hold::Free:
        case platform::StartStopRequest::Hold::Unproven:
            break;
        }
        if (owner.otherHolder() > 0) {
            print(stdout, QStringLiteral("No quorvex-core runs on this installation: %1 is locked by process %2, "
                                         "which is not a quorvex-core run by this account; nothing was signalled")
                              .arg(owner.path())
                              .arg(owner.otherHolder()));
        } else if (owner.staleHolder() > 0) {
            // A core holds its lock through its own descriptor alone, so the
            // process that took it is the process that holds it.
            print(stdout, QStringLiteral("No quorvex-core runs on this installation: %1: %2; nothing was signalled")
                              .arg(owner.path(), owner.staleHolderWords()));
        } else {
            print(stdout, QStringLiteral("No quorvex-core runs on this installation (nothing holds %1); "
                                         "nothing was signalled")
                              .arg(owner.path()));
        }
        // Whoever locks it, no run of this account's does: a run refuses it.
        if (hold.state == platform::StartStopRequest::Hold::Unproven)
            print(stdout, QStringLiteral("%1 is no hold of a start of quorvex-core: %2; scripts/start-core.sh refuses "
                                         "it, so a lock on it proves nothing (remove it)")
                              .arg(hold.path, hold.why));
        return 0;
    }
    case platform::InstallationOwner::Result::Failed:
        print(stderr, QStringLiteral("ERROR: Cannot stop quorvex-core: %1").arg(error));
        return 1;
    case platform::InstallationOwner::Result::Found:
        break;
    }
    // Such a stop takes no signal: it is waited for, or, should it have
    // ended without a word, finished here.
    if (stopsWhatACoreLeft(owner.arguments())) {
        const LeftoverStop left = stopWhatACoreLeft(config, waitMs);
        if (left.exitCode != 0)
            print(stderr, QStringLiteral("ERROR: %1").arg(left.failure));
        return left.exitCode == 0 ? 0 : 1;
    }
    if (!owner.terminate(&error)) {
        print(stderr, QStringLiteral("ERROR: Cannot stop quorvex-core: %1").arg(error));
        return 1;
    }
    print(stdout, QStringLiteral("Stopping quorvex-core (pid %1)").arg(owner.pid()));
    print(stdout, QStringLiteral("Waiting up to %1 s for it to end, the longest its stop takes with these settings")
                      .arg((waitMs + 999) / 1000));
    if (!owner.waitForEnd(waitMs)) {
        print(stderr, QStringLiteral("ERROR: quorvex-core (pid %1) is still stopping after %2 s; "
                                     "its log says what it waits for")
                          .arg(owner.pid())
                          .arg(waitMs / 1000));
        return 1;
    }
    // Said only once what the core ran was seen to end: the core says how
    // it ended before it lets go of its lock.
    ProcessEnd end;
    if (readEnd(runtimeFolder, owner.pid(), &end)) {
        if (end.exitCode != 0) {
            print(stderr, QStringLiteral("ERROR: quorvex-core (pid %1) has ended with exit code %2: %3")
                              .arg(owner.pid())
                              .arg(end.exitCode)
                              .arg(end.reason));
            return 1;
        }
        print(stdout, QStringLiteral("quorvex-core (pid %1) has stopped").arg(owner.pid()));
        return 0;
    }
    // Killed, say, half way through its stop: its nginx and cluster may run
    // on with nobody to stop them.
    print(stdout, QStringLiteral("quorvex-core (pid %1) ended without saying how it ended (killed, say, in the middle "
                                 "of its stop): stopping what it left running")
                      .arg(owner.pid()));
    const LeftoverStop left = stopWhatACoreLeft(config, waitMs);
    if (left.exitCode != 0) {
        print(stderr, QStringLiteral("ERROR: quorvex-core (pid %1) ended without saying how it ended, and what it left "
                                     "was not all stopped: %2")
                          .arg(owner.pid())
                          .arg(left.failure));
        return 1;
    }
    print(stdout, QStringLiteral("quorvex-core (pid %1) has stopped").arg(owner.pid()));
    return 0;
}

} // namespace vrk::tools
