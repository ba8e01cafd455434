#pragma once
// Who holds a TCP port: the listening sockets on it and every process that
// holds one of them open, each named with its own account.
//
// A socket's account in the kernel's tables is the one that made it, not
// the one that holds it now: a descriptor is copied (fork, pidfd_getfd) or
// handed on (SCM_RIGHTS) to any process. So the holders are found by the
// socket's inode in the descriptor tables of every thread of every process
// (a thread group's leader may have ended, its table empty, while another
// thread holds the socket). A process whose tables could not be read is
// counted, never passed over: it may be the holder.
//
// The threads pthread_create makes share one table, so each distinct table
// is read once: kcmp(2) (KCMP_FILES) tells whether a thread's table is one
// read already. Where kcmp cannot answer (ENOSYS, EPERM, the thread gone)
// the thread's table is read as any other, so a look costs about what the
// machine's distinct tables cost, and never misses one.
//
//   const QSet<quint64> inodes = portholders::listeningInodes(port);
//   const portholders::Look look = portholders::holdersOf(inodes);
//   log(portholders::describe(look));   // "process 4242 of uid 65534 (nobody) (nc), ..."
//
// Thread safety: the functions keep no state.

#include <QSet>
#include <QString>
#include <QVector>
#include <QtGlobal>

#include <atomic>

namespace vrk::platform::portholders {

struct Holder
{
    qint64 pid = 0;
    // The process's own real uid; -1 where it could not be read.
    qint64 uid = -1;
    // "uid 65534 (nobody)", or "uid 1234" without a name, "an unknown account".
    QString account;
    // The program's file name, or "its program cannot be read".
    QString program;
};

struct Look
{
    QVector<Holder> holders;
    // Processes whose descriptors this process could not read (another
    // account's without the right to look): any of them may hold the
    // socket too. Their pid, uid and account as far as known.
    QVector<Holder> unread;
    // The descriptor tables read, each once however many threads share it.
    int tablesRead = 0;
    // Ended by its cancel before every process was read: it proves nothing.
    bool cancelled = false;
};

struct LookOptions
{
    // Every process but this one.
    bool skipSelf = true;
    // Set from another thread, it ends the look before its next table.
    const std::atomic<bool> *cancel = nullptr;
    // Reads the table of every thread, shared or not: what a look cost
    // before shared tables were told apart. For measuring only.
    bool everyThread = false;
};

// The inodes of the TCP sockets that listen on port, IPv4 and IPv6, any
// address; empty when none does or the tables cannot be read.
QSet<quint64> listeningInodes(quint16 port);

// The inode of the socket descriptor fd names; 0 when it cannot be told.
quint64 socketInode(int fd);

// Every process, other than this one when skipSelf, that holds one of the
// sockets open in any of its threads.
Look holdersOf(const QSet<quint64> &inodes, bool skipSelf = true);
Look holdersOf(const QSet<quint64> &inodes, const LookOptions &options);

// The real uid of process pid; -1 when it cannot be read.
qint64 processUid(qint64 pid);

// "process 4242 of uid 65534 (nobody) (nc); process 17 of uid 0 (root)
// (quorvex-core)", with ", and N processes this one could not look into"
// where any was not read; "no process this one can see" when none was
// found, "unknown" added when some could not be read.
QString describe(const Look &look);

} // namespace vrk::platform::portholders
