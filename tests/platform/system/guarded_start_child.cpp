// Holds a lock on the file it is given, then dies by SIGKILL in the parent's
// own fork handler while one of the product's QProcess subclasses starts a
// program: after the child was forked, before Qt let it go on. What the child
// does then decides whether the lock outlives this process.
//
//   guarded_start_child nginx|postgres <lock file>
//
// It puts itself in a session of its own first, so that whatever it leaves
// can be ended by its process group.
#include "platform/nginx/nginxprocess.h"
#include "platform/postgres/postgrestoolprocess.h"

#include <QCoreApplication>
#include <QFile>

#include <memory>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_dieAtFork = 0;

void dieInParent()
{
    if (g_dieAtFork)
        ::raise(SIGKILL);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: guarded_start_child nginx|postgres <lock file>\n");
        return 2;
    }
    ::setsid();
    QCoreApplication app(argc, argv);
    const int lock = ::open(argv[2], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "cannot lock %s: %s\n", argv[2], std::strerror(errno));
        return 2;
    }

    std::unique_ptr<QProcess> process;
    if (std::strcmp(argv[1], "nginx") == 0)
        process = std::make_unique<vrk::platform::NginxProcess>(QStringLiteral("/"));
    else if (std::strcmp(argv[1], "postgres") == 0)
        process = std::make_unique<vrk::platform::PostgresToolProcess>();
    else
        return 2;

    ::pthread_atfork(nullptr, dieInParent, nullptr);
    g_dieAtFork = 1;
    process->start(QStringLiteral("/bin/sleep"), {QStringLiteral("600")});
    std::fprintf(stderr, "the start did not fork\n");
    return 3;
}
