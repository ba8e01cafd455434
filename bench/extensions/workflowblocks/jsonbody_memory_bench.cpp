// Side-by-side figures from one run: the peak memory of parsing a request
// body with JsonBodyParser::parse, the block's parser, against Qt's
// QJsonDocument::fromJson + toVariant, what the block did before.
//
//   jsonbody_memory_bench [--size-mib 32]
//
// Each side of each body runs in a child of its own: the child builds the
// body, resets its peak resident size (VmHWM, through /proc/self/clear_refs)
// and parses; the figure is that peak above the child's size with the body
// in memory, as a multiple of the body's size. The goal is 8x at most for
// the block's parser. The tree columns are for the block's parser: what it
// reckons the tree takes before building it, and what the heap grew by while
// it was built (mallinfo2); they show how close the reckoning is.
#include "common/json/jsonbodyparser.h"
#include "platform/system/cryptoatexit.h"
#include "support/smoke.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using vrk::JsonBodyParser;

namespace {

struct Body
{
    const char *name;
    const char *item; // repeated, comma-separated, in a JSON list
};

const Body kBodies[] = {
    {"small objects: [{},{},...]", "{}"},
    {"small records: [{\"id\":1,\"on\":true},...]", R"({"id":1,"on":true})"},
    {"records just within the bound", R"({"id":12345678,"name":"R12","active":true})"},
    {"records of six fields", R"({"id": 1234, "name": "Zone for the branch offices", "active": true,)"
                              R"( "mutable": true, "priority": 12, "last_modified": 1718000000})"},
    {"one long text", nullptr},
};

QByteArray makeBody(const Body &body, qint64 size)
{
    if (!body.item)
        return "[\"" + QByteArray(int(size - 4), 'a') + "\"]";
    const QByteArray item = body.item;
    QByteArray text;
    text.reserve(int(size));
    text += '[';
    while (text.size() + item.size() + 2 <= size) {
        if (text.size() > 1)
            text += ',';
        text += item;
    }
    return text + ']';
}

long statusKiB(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0)
            return std::atol(line.c_str() + length + 1);
    }
    return -1;
}

size_t heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

struct Figures
{
    bool ok = false;
    qint64 bodyBytes = 0;
    long aboveBodyKiB = 0;
    long childPeakKiB = 0; // the whole child, from wait4
    double seconds = 0;
    int outcome = -1; // JsonBodyParser::Outcome; Qt: Parsed or NotJson
    qint64 reckonedBytes = 0;
    qint64 grownBytes = 0;
};

enum Side { Before, After };

// In the child: writes its figures to `fd`.
void measure(Side side, const Body &body, qint64 size, int fd)
{
    Figures figures;
    const QByteArray text = makeBody(body, size);
    figures.bodyBytes = text.size();
    if (side == After)
        figures.reckonedBytes = JsonBodyParser::treeBytes(text);
    const long baseKiB = statusKiB("VmRSS:");
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
    }
    const size_t heapBefore = heapInUse();
    QElapsedTimer timer;
    timer.start();
    QVariant tree;
    if (side == Before) {
        QJsonParseError error;
        tree = QJsonDocument::fromJson(text, &error).toVariant();
        figures.outcome = error.error == QJsonParseError::NoError ? JsonBodyParser::Parsed : JsonBodyParser::NotJson;
    } else {
        JsonBodyParser::Result result = JsonBodyParser::parse(text);
        figures.outcome = result.outcome;
        tree = std::move(result.value);
    }
    figures.seconds = timer.nsecsElapsed() / 1e9;
    figures.grownBytes = qint64(heapInUse()) - qint64(heapBefore);
    figures.aboveBodyKiB = statusKiB("VmHWM:") - baseKiB;
    figures.ok = true;
    if (::write(fd, &figures, sizeof figures) != ssize_t(sizeof figures))
        ::_exit(1);
}

Figures runChild(Side side, const Body &body, qint64 size)
{
    Figures figures;
    int fds[2];
    if (::pipe(fds) != 0)
        return figures;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        measure(side, body, size, fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return figures;
    }
    const bool read = ::read(fds[0], &figures, sizeof figures) == ssize_t(sizeof figures);
    ::close(fds[0]);
    int status = 0;
    struct rusage usage;
    std::memset(&usage, 0, sizeof usage);
    const bool waited = ::wait4(pid, &status, 0, &usage) == pid;
    figures.ok = read && waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    figures.childPeakKiB = usage.ru_maxrss;
    return figures;
}

const char *outcomeName(int outcome)
{
    switch (outcome) {
    case JsonBodyParser::Parsed:
        return "parsed";
    case JsonBodyParser::NotJson:
        return "not JSON";
    case JsonBodyParser::TooComplex:
        return "too complex";
    default:
        return "?";
    }
}

double ratio(double part, qint64 whole)
{
    return whole > 0 ? part / double(whole) : 0;
}

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    int sizeMiB = vrk::bench::rounds(32, 2);
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--size-mib") == 0)
            sizeMiB = std::atoi(argv[i + 1]);
    }
    const qint64 size = qint64(sizeMiB) * 1024 * 1024;

    std::printf("Peak resident memory while parsing a %d MiB body, above the body itself, as a multiple of "
                "the body's size (goal for the block's parser: <= %lldx)\n",
                sizeMiB, static_cast<long long>(JsonBodyParser::kMaxGrowth));
    vrk::bench::printSmokeNote();
    std::printf("  %-44s | %-33s | %-45s | %s\n", "", "before: QJsonDocument + toVariant",
                "after: JsonBodyParser::parse", "tree, after: reckoned / built");
    bool allOk = true;
    for (const Body &body : kBodies) {
        const Figures before = runChild(Before, body, size);
        const Figures after = runChild(After, body, size);
        if (!before.ok || !after.ok) {
            std::printf("  %-44s | a child failed\n", body.name);
            allOk = false;
            continue;
        }
        const qint64 bytes = after.bodyBytes;
        std::printf("  %-44s | %6.2fx %8.2f s %7ld MiB peak | %6.2fx %8.2f s %7ld MiB peak %-11s | %6.2fx / %6.2fx\n",
                    body.name, ratio(before.aboveBodyKiB * 1024.0, bytes), before.seconds,
                    before.childPeakKiB / 1024, ratio(after.aboveBodyKiB * 1024.0, bytes), after.seconds,
                    after.childPeakKiB / 1024, outcomeName(after.outcome), ratio(double(after.reckonedBytes), bytes),
                    ratio(double(after.grownBytes), bytes));
    }
    std::printf("  (MiB peak: the whole child, body included, from wait4)\n");
    return allOk ? 0 : 1;
}
