#pragma once
// A process another account starts to look like an installation's nginx: the
// real nginx program (one process that serves nothing) or a copy of sleep
// saved as "nginx", under a title of its choosing, as an account, in a
// folder. It is the child of a shell that leads a process group of its own,
// as a master leads its workers' group, so that a test may name that group
// or the process itself in the installation's pid file. Needs root to
// start a process as another account.
//
//   test::NginxLookAlike lookAlike(scratchFolder);
//   ASSERT_TRUE(lookAlike.start(test::NginxLookAlike::Program::Nginx, "nobody",
//                               "nginx: worker process", prefix, /*ownGroup=*/true));
//   const test::SameProcess posed(lookAlike.pid);
//   ... the look at lookAlike.pid, lookAlike.leader ...
//   ASSERT_TRUE(posed.runsAsTaken());      // still what it posed as
//
// Thread safety: none; use it from the test's thread.

#include "support/process_probe.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>

#include <csignal>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test {

class NginxLookAlike
{
public:
    enum class Program { Nginx, SleepSavedAsNginx };

    // scratch: a folder of its own for its files, made open to every account.
    explicit NginxLookAlike(const QString &scratch) : m_scratch(scratch), m_number(++s_started) {}
    ~NginxLookAlike()
    {
        // Only the process started here, not one given its pid since.
        if (m_started.runs())
            ::kill(pid_t(m_started.pid), SIGKILL);
        m_leader.waitForFinished(10000);
        endProcess(m_leader);
    }
    NginxLookAlike(const NginxLookAlike &) = delete;
    NginxLookAlike &operator=(const NginxLookAlike &) = delete;

    // ownGroup: the process leaves its leader's group for one of its own.
    ::testing::AssertionResult start(Program program, const char *account, const QByteArray &title,
                                     const QString &folder, bool ownGroup)
    {
        const passwd *entry = ::getpwnam(account);
        if (!entry)
            return ::testing::AssertionFailure() << "no account " << account;
        const uid_t user = entry->pw_uid;
        const gid_t group = entry->pw_gid;
        QDir().mkpath(m_scratch);
        ::chmod(QFile::encodeName(m_scratch).constData(), 01777);
        QStringList command;
        if (ownGroup)
            command << QStringLiteral("/usr/bin/setsid");
        command << QStringLiteral("/usr/bin/setpriv") << QStringLiteral("--reuid=%1").arg(user)
                << QStringLiteral("--regid=%1").arg(group) << QStringLiteral("--clear-groups") << QStringLiteral("--")
                << QStringLiteral("/bin/bash") << QStringLiteral("-c") << QStringLiteral("exec -a \"$0\" \"$@\"")
                << QString::fromLocal8Bit(title);
        if (program == Program::Nginx) {
            const QString base = QStringLiteral("%1/look-alike-%2").arg(m_scratch).arg(m_number);
            QFile config(base + QStringLiteral(".conf"));
            if (!config.open(QIODevice::WriteOnly))
                return ::testing::AssertionFailure() << "cannot write " << config.fileName().toStdString();
            config.write("daemon off;\nmaster_process off;\nerror_log " + QFile::encodeName(base) + ".log;\npid "
                         + QFile::encodeName(base) + ".pid;\nevents { worker_connections 4; }\n");
            config.close();
            ::chmod(QFile::encodeName(config.fileName()).constData(), 0644);
            command << QStringLiteral("/usr/sbin/nginx") << QStringLiteral("-e") << base + QStringLiteral(".log")
                    << QStringLiteral("-p") << m_scratch + QLatin1Char('/') << QStringLiteral("-c")
                    << config.fileName();
        } else {
            const QString copy = m_scratch + QStringLiteral("/bin/nginx");
            if (!QFile::exists(copy)) {
                QDir().mkpath(m_scratch + QStringLiteral("/bin"));
                if (!QFile::copy(QStringLiteral("/bin/sleep"), copy))
                    return ::testing::AssertionFailure() << "cannot copy /bin/sleep";
                ::chmod(QFile::encodeName(m_scratch + QStringLiteral("/bin")).constData(), 0755);
                ::chmod(QFile::encodeName(copy).constData(), 0755);
            }
            command << copy << QStringLiteral("600");
        }
        m_leader.setWorkingDirectory(folder);
        m_leader.setStandardOutputFile(QProcess::nullDevice());
        m_leader.setStandardErrorFile(QProcess::nullDevice());
        m_leader.start(QStringLiteral("/bin/sh"),
                       QStringList{QStringLiteral("-c"), QStringLiteral("\"$@\" & wait"), QStringLiteral("sh")}
                           + command);
        if (!m_leader.waitForStarted(kWaitMs))
            return ::testing::AssertionFailure() << m_leader.errorString().toStdString();
        leader = m_leader.processId();
        const QByteArray uid = "\nUid:\t" + QByteArray::number(user) + '\t';
        const bool started = waitForProcesses(
            [&] {
                const QList<qint64> children = childProcesses(leader);
                pid = children.isEmpty() ? 0 : children.first();
                return pid > 0 && processTitle(pid) == title && procEntry(pid, "status").contains(uid);
            },
            kWaitMs);
        if (!started)
            return ::testing::AssertionFailure() << "harness: the look-alike " << title.toStdString() << " did not start";
        m_started = SameProcess(pid);
        return ::testing::AssertionSuccess();
    }

    // The shell that leads the group, and the process that looks like nginx.
    qint64 leader = 0;
    qint64 pid = 0;

private:
    static constexpr int kWaitMs = 20000;

    // Leads a process group of its own, as NginxProcess makes the master.
    class GroupLeader : public QProcess
    {
    protected:
        void setupChildProcess() override { ::setpgid(0, 0); }
    };

    static inline int s_started = 0;
    QString m_scratch;
    int m_number;
    GroupLeader m_leader;
    SameProcess m_started;
};

} // namespace test
