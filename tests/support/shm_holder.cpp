// Keeps a SysV shared memory segment attached, as a server keeps the one it
// made, or as a backend left behind by a killed server keeps its server's:
//
//   shm_holder make <key>     makes a segment with that key (negative keys
//                             too) and prints "<id>"
//   shm_holder attach <id>    attaches the segment id and prints "<id>"
//
// then holds it until its standard input ends; a segment it made goes with
// it. Tests run it as the tools' account, in the folder they choose.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "make") != 0 && std::strcmp(argv[1], "attach") != 0)) {
        std::fprintf(stderr, "usage: shm_holder make <key> | attach <id>\n");
        return 2;
    }
    const bool make = std::strcmp(argv[1], "make") == 0;
    const long value = std::strtol(argv[2], nullptr, 10);
    const int id = make ? ::shmget(key_t(value), 4096, IPC_CREAT | IPC_EXCL | 0600) : int(value);
    if (id < 0 || ::shmat(id, nullptr, 0) == reinterpret_cast<void *>(-1)) {
        std::fprintf(stderr, "shm_holder: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("%d\n", id);
    std::fflush(stdout);
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    if (make)
        ::shmctl(id, IPC_RMID, nullptr);
    return 0;
}
