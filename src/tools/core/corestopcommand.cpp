#include "tools/core/corestopcommand.h"

#include "platform/settings/installationowner.h"
#include "platform/settings/startstoprequest.h"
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

// No core holds the lock, but a start of it may be under way: asked to stop
// through its request, and waited for.
int stopStart(const QString &runtimeFolder, const QString &installationFolder, int waitMs)
{
    platform::StartStopRequest request;
    QString error;
    if (!request.leave(runtimeFolder, QLatin1String(kStartStopRequestName), &error)) {
        print(stderr, QStringLiteral("ERROR: Cannot stop the start of quorvex-core under way on this installation "
                                     "(%1 is locked): %2")
                          .arg(installationFolder, error));
        return 1;
    }
    print(stdout, QStringLiteral("Stopping the start of quorvex-core under way on this installation "
                                 "(%1 is locked; asked through %2)")
                      .arg(installationFolder, request.path()));
    if (!request.waitForRelease(installationFolder, waitMs)) {
        request.withdraw();
        print(stderr, QStringLiteral("ERROR: %1 is still locked after %2 s: the start under way has not stopped; "
                                     "scripts/start-core.sh takes %3 as a stop, whatever else holds the folder "
                                     "does not")
                          .arg(installationFolder)
                          .arg(waitMs / 1000)
                          .arg(request.path()));
        return 1;
    }
    // Taken by the run, or left by a run that ended meanwhile.
    request.withdraw();
    print(stdout, QStringLiteral("The start of quorvex-core has stopped"));
    return 0;
}

} // namespace

int stopRunningCore(const QString &runtimeFolder, const QString &installationFolder, int waitMs)
{
    platform::InstallationOwner owner;
    QString error;
    switch (owner.find(runtimeFolder, QLatin1String(kInstallationLockName), &error)) {
    case platform::InstallationOwner::Result::None:
        if (platform::StartStopRequest::folderLocked(installationFolder))
            return stopStart(runtimeFolder, installationFolder, waitMs);
        if (owner.otherHolder() > 0) {
            print(stdout, QStringLiteral("No quorvex-core runs on this installation: %1 is locked by process %2, "
                                         "which is not a quorvex-core run by this account; nothing was signalled")
                              .arg(owner.path())
                              .arg(owner.otherHolder()));
        } else {
            print(stdout, QStringLiteral("No quorvex-core runs on this installation (nothing holds %1); "
                                         "nothing was signalled")
                              .arg(owner.path()));
        }
        return 0;
    case platform::InstallationOwner::Result::Failed:
        print(stderr, QStringLiteral("ERROR: Cannot stop quorvex-core: %1").arg(error));
        return 1;
    case platform::InstallationOwner::Result::Found:
        break;
    }
    if (!owner.terminate(&error)) {
        print(stderr, QStringLiteral("ERROR: Cannot stop quorvex-core: %1").arg(error));
        return 1;
    }
    print(stdout, QStringLiteral("Stopping quorvex-core (pid %1)").arg(owner.pid()));
    if (!owner.waitForEnd(waitMs)) {
        print(stderr, QStringLiteral("ERROR: quorvex-core (pid %1) is still stopping after %2 s; "
                                     "its log says what it waits for")
                          .arg(owner.pid())
                          .arg(waitMs / 1000));
        return 1;
    }
    print(stdout, QStringLiteral("quorvex-core (pid %1) has stopped").arg(owner.pid()));
    return 0;
}

} // namespace vrk::tools
