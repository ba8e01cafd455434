#pragma once
// The QProcess that runs an installation's nginx master: it does not outlive
// the thread that started it, and every process of it can later be told
// apart from any other nginx (see NginxLeftovers).
//
// The master runs in the installation's prefix folder. nginx changes folder
// only for a "working_directory" directive, which our configuration never
// holds, so its workers keep the prefix as their working folder too. The
// master gets SIGTERM, nginx's fast shutdown that takes its workers along,
// when the thread that started it ends, which a SIGKILL of the whole
// program does; the workers cannot be given such a signal from outside, so
// the configuration's worker start-up sets one of its own. The master leads
// a process group of its own, which its workers keep: a terminal's Ctrl-C
// or hangup reaches the program, which stops nginx itself, and a worker
// whose master is gone is still known by that group.
//
//   auto *nginx = new vrk::platform::NginxProcess(prefix, this);
//   nginx->start(program, {"-p", prefix, "-c", configFile});
//
// Sockets the program made for nginx to take (NginxListener) are passed to
// the master alone: every other descriptor stays close-on-exec.
//
// nginx runs under its seccomp filter (NginxConfinement), built with the
// object and installed just before the exec. A child that cannot take a
// step before its exec, the filter above all, ends with 127 and never runs
// nginx; startFailure() then says which step and why:
//
//   nginx->start(program, arguments);
//   if (!nginx->waitForStarted(msecs) || !nginx->startFailure().isEmpty()) fail(...);
//
// Thread safety: as QProcess. The thread that calls start() must live as
// long as nginx should.

#include "platform/nginx/nginxconfinement.h"
#include "platform/system/guardedprocess.h"

#include <QVector>

#include <sys/types.h>

class QDeadlineTimer;

namespace vrk::platform {

class NginxProcess : public GuardedProcess
{
    Q_OBJECT
public:
    explicit NginxProcess(const QString &prefix, QObject *parent = nullptr);
    ~NginxProcess() override;

    // The signal that ended the master; 0 while it runs or when it exited
    // by itself. QProcess reports a signal's number as the exit code, which
    // alone reads like one nginx chose.
    int endingSignal() const;
    // "SIGKILL" for 9; the number alone for one without a name.
    static QString signalName(int signo);

    // Descriptors the master keeps open across its exec; before start().
    void passDescriptors(const QVector<int> &descriptors) { m_passed = descriptors; }

    // In place of the filter the object built; before start(). Only
    // NginxConfinement::none() differs: for figures without the filter.
    void setConfinement(const NginxConfinement &confinement) { m_confinement = confinement; }

    // Why the last start's child ended before it ran nginx, in one line
    // naming the step; empty when it ran nginx. Known once waitForStarted()
    // has returned true (or the process has finished).
    QString startFailure() const;

    // The master and the processes it started, as they were when taken,
    // each held by a pidfd: whether each has ended is asked of the kernel,
    // whoever has its pid by then. For what a forced end reports.
    class Held
    {
    public:
        Held() = default;
        Held(Held &&other) noexcept;
        Held &operator=(Held &&other) noexcept;
        Held(const Held &) = delete;
        Held &operator=(const Held &) = delete;
        ~Held();

        int count() const { return m_pidfds.size(); }
        // False where some could not be listed or held: count() is then
        // a lower bound.
        bool complete() const { return m_complete; }
        // How many have ended by deadline; never waits past it.
        int endedBy(const QDeadlineTimer &deadline) const;

    private:
        friend class NginxProcess;
        QVector<int> m_pidfds;
        bool m_complete = true;
    };
    // Empty once the master has ended.
    Held hold() const;

protected:
    void setupChildProcess() override;

private:
    // What the child sends through the report pipe before it ends.
    struct Report
    {
        int step;
        int confinementStep;
        int error;
    };
    enum Step { NoStep, ParentDeathSignal, ProcessGroup, PassDescriptor, Confinement };

    void openReport();
    void closeReportWriting();
    [[noreturn]] void failInChild(Step step, int error,
                                  NginxConfinement::Step confinementStep = NginxConfinement::NoStep) const;
    QString describe(const Report &report) const;

    pid_t m_parent;
    QVector<int> m_passed;
    NginxConfinement m_confinement;
    // A pipe made for each start: the child writes a Report to it where it
    // fails, and its end (exec or exit) closes the write end's last copy
    // that matters. Close-on-exec both.
    int m_report[2] = {-1, -1};
    // Read once, when first asked after the start.
    mutable QString m_startFailure;
    mutable bool m_reportRead = false;
};

} // namespace vrk::platform
