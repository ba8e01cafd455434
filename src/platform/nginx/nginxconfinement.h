#pragma once
// The seccomp filter that every nginx process of an installation runs
// under: the master from before its exec on, and with it every worker and
// whatever they start, none of which can take it off. no_new_privs comes
// with it, so no program nginx runs gains rights by its set-id bits.
//
// A worker runs code that clients' requests reach. One that is taken over
// runs as the workers' account (NginxWorkerAccount), which no other program
// shares; the filter keeps it from leaving that account's reach:
//  - no set-user-ID or set-group-ID mode (chmod, fchmod, fchmodat,
//    fchmodat2; a file or folder made by open, openat, creat, mkdir,
//    mkdirat, mknod or mknodat): EPERM. A program made set-id to the account
//    would make whoever runs it the account, able to reach the next run's
//    workers. openat2 answers ENOSYS: its mode is behind a pointer the filter
//    cannot read, and libc falls back to openat;
//  - no new AF_UNIX socket (EAFNOSUPPORT), the one way to hand a descriptor,
//    the REST port's listener above all, to another account's process.
//    socketpair stays: the master makes one per worker as its channel;
//  - no io_uring (ENOSYS), which makes sockets and files past the filter;
//  - no socket filter attached, detached or locked (EPERM): the listener's
//    filter is the program's alone, which locks its own at the stop
//    (NginxListener::refuseNew) and must not find one locked already;
//  - PR_SET_DUMPABLE to anything but 0 answers 0 and does nothing. nginx
//    makes each worker dumpable after switching its account, and a dumpable
//    process is open to ptrace and pidfd_getfd by any process of its uid;
//  - no ptrace, process_vm_readv, process_vm_writev or pidfd_getfd (EPERM):
//    no nginx process has any business reaching into another;
//  - a system call of another architecture (i386's int 0x80, x32) ends the
//    process, as the rules above name x86-64's numbers alone.
//
//   const vrk::platform::NginxConfinement confinement = vrk::platform::NginxConfinement::build();
//   if (!confinement.isValid()) fail(confinement.error());
//   // in the forked child, before exec:  if (confinement.apply() != 0) _exit(127);
//
// libseccomp allocates, so the filter is built in the parent and kept as
// the kernel's instructions; apply() makes async-signal-safe calls only.
//
// Thread safety: build() on any thread; a built confinement is an
// immutable value.

#include <QByteArray>
#include <QString>

namespace vrk::platform {

class NginxConfinement
{
public:
    // The filter nginx runs under. Invalid, with why, when libseccomp could
    // not build it.
    static NginxConfinement build();
    // No filter and no no_new_privs: only for figures that set nginx with
    // the filter beside nginx without it.
    static NginxConfinement none();

    bool isValid() const { return m_error.isEmpty(); }
    // Why the filter could not be built, in one sentence naming it.
    QString error() const { return m_error; }
    // Whether apply() installs a filter; false for none().
    bool confines() const { return m_confines; }

    // The step of apply() that failed.
    enum Step { NoStep, NotBuilt, NoNewPrivileges, Filter };
    // In a child before its exec: sets no_new_privs and installs the filter
    // on the calling thread. 0, or the errno of the step that failed (step
    // names it; NotBuilt gives EINVAL). Async-signal-safe.
    int apply(Step *step = nullptr) const;

private:
    QByteArray m_program;
    QString m_error;
    bool m_confines = true;
};

} // namespace vrk::platform
