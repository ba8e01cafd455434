#pragma once
// A copy of /etc of the test's own, for a test that holds the account
// files locked (lckpwdf) while what it checks waits for them: every other
// test's useradd and userdel, which wait at most 15 s for that lock, would
// fail meanwhile. Accounts made there go with the test's mount namespace.
// Only inside OwnPidNamespace, whose mount namespace is the test's alone.
//
//   if (!test::OwnPidNamespace::inside())
//       return test::OwnPidNamespace::runCurrentTest();
//   QString why;
//   ASSERT_TRUE(test::usePrivateAccountFiles(&why)) << "harness: " << why.toStdString();

#include "own_pid_namespace.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>

#include <cerrno>
#include <cstring>
#include <shadow.h>
#include <sys/mount.h>

namespace test {

inline bool usePrivateAccountFiles(QString *why)
{
    if (!OwnPidNamespace::inside()) {
        *why = QStringLiteral("not in a mount namespace of the test's own");
        return false;
    }
    // The namespace's own temporary folder, gone with it.
    const QString copy = QDir::tempPath() + QStringLiteral("/etc");
    // Taken in the files' own lock, as useradd and userdel take them: a copy
    // made while another test's changed them could give one gid twice.
    if (::lckpwdf() != 0) {
        *why = QStringLiteral("the account files stayed locked by another program");
        return false;
    }
    struct Unlock
    {
        ~Unlock() { ::ulckpwdf(); }
    } unlock;
    // A copy that met a lock file vanishing is made again.
    QString failed;
    for (int attempt = 0; attempt < 10; ++attempt) {
        QDir(copy).removeRecursively();
        QProcess cp;
        cp.setProcessChannelMode(QProcess::MergedChannels);
        cp.start(QStringLiteral("/bin/cp"), {QStringLiteral("-a"), QStringLiteral("/etc"), copy});
        if (cp.waitForFinished(60000) && cp.exitStatus() == QProcess::NormalExit && cp.exitCode() == 0) {
            failed.clear();
            break;
        }
        failed = QStringLiteral("cp -a /etc failed: ") + QString::fromLocal8Bit(cp.readAll());
    }
    if (!failed.isEmpty()) {
        *why = failed;
        return false;
    }
    // Another maker's lock files, copied mid-making, are no lock here.
    for (const QString &name : QDir(copy).entryList({QStringLiteral("*.lock")}, QDir::Files | QDir::Hidden))
        QFile::remove(copy + QLatin1Char('/') + name);
    // A whole folder, not the files: useradd renames its new files over them.
    if (::mount(QFile::encodeName(copy).constData(), "/etc", nullptr, MS_BIND, nullptr) != 0) {
        *why = QStringLiteral("bind mount over /etc: ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace test
