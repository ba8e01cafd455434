#include "tools/core/corestopcommand.h"

#include "platform/settings/installationowner.h"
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

} // namespace

int stopRunningCore(const QString &runtimeFolder, int waitMs)
{
    platform::InstallationOwner owner;
    QString error;
    switch (owner.find(runtimeFolder, QLatin1String(kInstallationLockName), &error)) {
    case platform::InstallationOwner::Result::None:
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
