// The watchdog a test's server runs with (server_watchdog.h):
//
//   vrk_server_watchdog [--account <uid>:<gid>] <folder> --end
//   vrk_server_watchdog [--account <uid>:<gid>] <folder> <program> [arguments...]
//
// Standard input is the owner's pipe. The program takes the account, leaves
// a child in a session of its own and ends; the child, no longer in the
// owner's process tree, waits for the end of the pipe, then, when the folder
// is still there, stops the server: ends what belongs to the folder
// (folder_processes.h), or runs the command. Then it removes the folder.

#include "platform/system/cryptoatexit.h"
#include "support/folder_processes.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A server asked to stop is killed after this.
constexpr int kStopMs = 10000;

int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    ::remove(path);
    return 0;
}

bool isFolder(const char *path)
{
    struct stat st;
    return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void runCommand(char **command)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::execv(command[0], command);
        ::_exit(127);
    }
    if (child < 0)
        return;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

bool takeAccount(const char *spec)
{
    unsigned uid = 0;
    unsigned gid = 0;
    if (std::sscanf(spec, "%u:%u", &uid, &gid) != 2)
        return false;
    const gid_t group = gid;
    return ::setgroups(1, &group) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--account") == 0) {
        if (!takeAccount(argv[2])) {
            std::fprintf(stderr, "cannot take the account %s: %s\n", argv[2], std::strerror(errno));
            return 1;
        }
        first = 3;
    }
    if (argc - first < 2) {
        std::fprintf(stderr, "usage: %s [--account uid:gid] <folder> (--end | <program> [arguments...])\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[first];
    char **command = argv + first + 1;
    const bool end = argc - first == 2 && std::strcmp(command[0], "--end") == 0;

    const pid_t watchdog = ::fork();
    if (watchdog < 0) {
        std::perror("fork");
        return 1;
    }
    if (watchdog > 0)
        return 0;

    // Out of the owner's session and process group, so that Ctrl-C and the
    // kill of the owner's tree pass it by; nothing holds the owner's output
    // or a folder busy.
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
    }
    if (::chdir("/") != 0)
        return 1;

    char buffer[256];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got == 0 || (got < 0 && errno != EINTR))
            break;
    }
    if (!isFolder(folder.c_str()))
        return 0;
    if (end)
        test::FolderProcesses(QFile::decodeName(folder.c_str())).end(kStopMs);
    else
        runCommand(command);
    ::nftw(folder.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
