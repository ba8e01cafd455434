// The program of test::PosedProcess (posed_process.h).
//
//   posed_process <real uid> <effective uid> <folder> <depth> <title>
//
// starts a process detached from its caller, titled <title> (its argv[0]),
// working in <folder> or <depth> levels of 204-character folders made under
// it, with the real and effective user ids given; prints its pid once all of
// that holds and ends with 0. It ends with 1 and says why when the process
// could not be posed. The posed process then waits until it is killed, or
// for ten minutes.
//
// It is a program of the tests' own and not an interpreter: nothing it does
// after it has entered its folder needs to name that folder, so a working
// folder whose path /proc cannot give keeps it running like any other.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char kPosedMode[] = "--posed";
constexpr unsigned kLifeSeconds = 600;

void report(int fd, const std::string &text)
{
    ssize_t written = 0;
    while (written < ssize_t(text.size())) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - size_t(written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        written += n;
    }
}

std::string failed(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// argv: title, --posed, ready fd, real, effective, folder, depth.
int pose(char **argv)
{
    const int ready = std::atoi(argv[2]);
    const uid_t real = uid_t(std::strtoul(argv[3], nullptr, 10));
    const uid_t effective = uid_t(std::strtoul(argv[4], nullptr, 10));
    const int depth = std::atoi(argv[6]);
    if (::chdir(argv[5]) != 0) {
        report(ready, failed(std::string("cannot enter ") + argv[5]));
        return 1;
    }
    for (int level = 0; level < depth; ++level) {
        char name[16];
        std::snprintf(name, sizeof name, "%03d-", level);
        const std::string folder = name + std::string(200, 'x');
        if (::mkdir(folder.c_str(), 0755) != 0 || ::chdir(folder.c_str()) != 0) {
            report(ready, failed("cannot make and enter level " + std::to_string(level)));
            return 1;
        }
    }
    if (real != ::getuid() || effective != ::geteuid()) {
        if (::setgroups(0, nullptr) != 0 || ::setresuid(real, effective, effective) != 0) {
            report(ready, failed("cannot take the user ids " + std::to_string(real) + " and "
                                 + std::to_string(effective)));
            return 1;
        }
    }
    report(ready, "posed " + std::to_string(::getpid()));
    ::close(ready);
    ::alarm(kLifeSeconds);
    for (;;)
        ::pause();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 7 && std::strcmp(argv[1], kPosedMode) == 0)
        return pose(argv);
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <real uid> <effective uid> <folder> <depth> <title>\n", argv[0]);
        return 2;
    }
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        std::perror("readlink /proc/self/exe");
        return 1;
    }
    self[length] = '\0';
    int ready[2];
    if (::pipe(ready) != 0) {
        std::perror("pipe");
        return 1;
    }
    std::string readyFd = std::to_string(ready[1]);
    char *posedArgv[] = {argv[5], const_cast<char *>(kPosedMode), readyFd.data(), argv[1], argv[2], argv[3],
                         argv[4], nullptr};
    // Two forks: the posed process's parent is not its caller, as with a
    // process that a killed program left.
    const pid_t middle = ::fork();
    if (middle < 0) {
        std::perror("fork");
        return 1;
    }
    if (middle == 0) {
        ::setsid();
        const pid_t posed = ::fork();
        if (posed != 0) {
            if (posed < 0)
                report(ready[1], failed("fork"));
            _exit(posed > 0 ? 0 : 1);
        }
        ::close(ready[0]);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(self, posedArgv);
        report(ready[1], failed("cannot run " + std::string(self)));
        _exit(1);
    }
    ::close(ready[1]);
    int status = 0;
    ::waitpid(middle, &status, 0);
    std::string said;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        said.append(buffer, size_t(n));
    }
    // The last end of the pipe closes once the posed process is ready or
    // has ended.
    const std::string prefix = "posed ";
    if (said.compare(0, prefix.size(), prefix) != 0) {
        std::fprintf(stderr, "the process was not posed: %s\n", said.empty() ? "it ended first" : said.c_str());
        return 1;
    }
    std::printf("%s\n", said.c_str() + prefix.size());
    return 0;
}
