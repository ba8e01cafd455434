#!/usr/bin/python3
"""Checks that the includes under src/ point one way.

Three checks, each printed with its own findings:

  floors  a top-level folder includes only its own floor or a lower one:
          tools > core > extensions > common > platform;
  loops   no folder includes a folder that includes it back, directly or
          through a longer loop (a file belongs to the folder it sits in);
  system  no file outside src/platform/ includes a header of the operating
          system: POSIX, glibc or the kernel (<unistd.h>, <pthread.h>,
          <sys/...>, <netinet/...>, <linux/...>, ...), nor <signal.h> or
          <csignal>, which here only ever mean POSIX signals. The C++
          library, the C headers it takes over, the compiler's intrinsics
          and third-party libraries stay allowed everywhere.

"a/b/c.h" resolves against src/ first, then against the including file's
folder; a bare "c.h" against the including file's folder, else against the
one file of that name in src/ (targets add include folders). An include that
resolves to nothing (generated headers such as *.pb.h) is left out of the
first two checks; a quoted one naming a system header counts as that header,
since the compiler falls back to the system folders for it.

  /usr/bin/python3 scripts/check-includes.py            # this checkout
  /usr/bin/python3 scripts/check-includes.py --root DIR # DIR/src

Exit status 0 when every check is clean, 1 otherwise.
"""

import argparse
import collections
import os
import re
import sys

FLOORS = ["platform", "common", "extensions", "core", "tools"]
SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".c", ".cc", ".cpp", ".cxx", ".inc", ".ipp", ".def")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')

# Folders whose every header is the system's: POSIX, glibc and the kernel's
# uapi. bits/ also holds libstdc++'s internals, which are no more portable.
SYSTEM_FOLDERS = frozenset("""
    arpa asm asm-generic bits drm gnu linux misc mtd net netash netatalk
    netax25 neteconet netinet netipx netiucv netpacket netrom netrose nfs
    protocols rdma rpc rpcsvc scsi sound sys video xen
""".split())

# Single headers of POSIX and glibc that neither C++17 nor the C headers it
# takes over provide. <signal.h>/<csignal> are standard, but only used for
# POSIX signals; <threads.h> is C11 only, not C++.
SYSTEM_HEADERS = frozenset("""
    a.out.h aio.h aliases.h alloca.h ar.h argp.h argz.h byteswap.h cpio.h
    crypt.h devctl.h dirent.h dlfcn.h elf.h endian.h envz.h err.h error.h
    execinfo.h fcntl.h features-time64.h features.h fmtmsg.h fnmatch.h
    fpu_control.h fstab.h fts.h ftw.h gconv.h getopt.h glob.h gnu-versions.h
    grp.h gshadow.h iconv.h ieee754.h ifaddrs.h langinfo.h lastlog.h libgen.h
    libintl.h link.h malloc.h mcheck.h memory.h mntent.h monetary.h mqueue.h
    ndbm.h netdb.h nl_types.h nss.h obstack.h paths.h poll.h printf.h
    proc_service.h pthread.h pty.h pwd.h re_comp.h regex.h regexp.h resolv.h
    sched.h search.h semaphore.h sgtty.h shadow.h spawn.h stab.h
    stdc-predef.h stdio_ext.h strings.h stropts.h syscall.h sysexits.h
    syslog.h tar.h termio.h termios.h thread_db.h threads.h trace.h ttyent.h
    ucontext.h ulimit.h unistd.h utime.h utmp.h utmpx.h values.h wait.h
    wordexp.h xlocale.h
    signal.h csignal
""".split())

# <x86_64-linux-gnu/sys/stat.h> is <sys/stat.h> all the same.
MULTIARCH = re.compile(r"^[^/]+-linux-gnu[^/]*/")

Include = collections.namedtuple("Include", "source line text target")


def source_files(src):
    for folder, folders, files in os.walk(src):
        folders.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(folder, name), src).replace(os.sep, "/")


def read_includes(src, path):
    """(line number, '<' or '"', text) of each #include of one file."""
    found = []
    with open(os.path.join(src, path), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            match = INCLUDE.match(line)
            if match:
                found.append((number, match.group(1), match.group(2)))
    return found


class Resolver:
    def __init__(self, files):
        self.files = set(files)
        self.by_name = collections.defaultdict(list)
        for path in files:
            self.by_name[path.rsplit("/", 1)[-1]].append(path)

    def resolve(self, source, text):
        folder = os.path.dirname(source)
        beside = os.path.normpath(os.path.join(folder, text)).replace(os.sep, "/")
        if "/" in text:
            candidates = [os.path.normpath(text).replace(os.sep, "/"), beside]
        else:
            candidates = [beside]
        for candidate in candidates:
            if candidate in self.files:
                return candidate
        if "/" not in text and len(self.by_name.get(text, [])) == 1:
            return self.by_name[text][0]
        return None


def floor_of(path):
    top = path.split("/", 1)[0]
    return FLOORS.index(top) if top in FLOORS and "/" in path else None


def folder_of(path):
    return os.path.dirname(path) or "."


def is_system_header(text):
    text = MULTIARCH.sub("", os.path.normpath(text).replace(os.sep, "/"))
    return text in SYSTEM_HEADERS or ("/" in text and text.split("/", 1)[0] in SYSTEM_FOLDERS)


def check_floors(includes):
    found = []
    for inc in includes:
        mine, theirs = floor_of(inc.source), floor_of(inc.target)
        if mine is not None and theirs is not None and theirs > mine:
            found.append("src/%s:%d: includes \"%s\" (%s may not include %s)"
                         % (inc.source, inc.line, inc.text, FLOORS[mine], FLOORS[theirs]))
    return found


def strongly_connected(graph):
    """Tarjan's components of more than one folder, iteratively."""
    index, low, stack, on_stack, result = {}, {}, [], set(), []
    counter = 0
    for root in sorted(graph):
        if root in index:
            continue
        work = [(root, iter(sorted(graph[root])))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph.get(child, ())))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    result.append(sorted(component))
    return sorted(result)


def shortest_path(graph, start, goal, allowed):
    previous = {start: None}
    queue = collections.deque([start])
    while queue:
        node = queue.popleft()
        if node == goal:
            path = []
            while node is not None:
                path.append(node)
                node = previous[node]
            return path[::-1]
        for child in sorted(graph.get(node, ())):
            if child in allowed and child not in previous:
                previous[child] = node
                queue.append(child)
    return None


def check_loops(includes):
    graph = collections.defaultdict(set)
    example = {}
    for inc in includes:
        a, b = folder_of(inc.source), folder_of(inc.target)
        if a != b:
            graph[a].add(b)
            example.setdefault((a, b), inc)
    found = []
    for component in strongly_connected(graph):
        members = set(component)
        # Each edge of the component closes one shortest loop; the same loop
        # reached from several of its edges is reported once.
        loops = {}
        for a in component:
            for b in sorted(graph[a] & members):
                back = shortest_path(graph, b, a, members)
                cycle = [a] + back[:-1]
                turn = cycle.index(min(cycle))
                cycle = tuple(cycle[turn:] + cycle[:turn])
                loops.setdefault(cycle, None)
        for cycle in sorted(loops, key=lambda c: (len(c), c)):
            lines = ["loop: " + " -> ".join("src/" + f for f in cycle + (cycle[0],))]
            for a, b in zip(cycle, cycle[1:] + (cycle[0],)):
                inc = example[(a, b)]
                lines.append("    src/%s:%d: includes \"%s\"" % (inc.source, inc.line, inc.text))
            found.append("\n".join(lines))
    return found


def check_system(system_includes):
    return ["src/%s:%d: includes %s outside src/platform/" % (source, line, text)
            for source, line, text in system_includes
            if is_system_header(text[1:-1]) and not source.startswith("platform/")]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."),
                        help="the folder that holds src/ (default: this checkout)")
    args = parser.parse_args()
    src = os.path.join(os.path.abspath(args.root), "src")
    if not os.path.isdir(src):
        print("no src/ folder in %s" % os.path.abspath(args.root), file=sys.stderr)
        return 2

    files = list(source_files(src))
    resolver = Resolver(files)
    includes, system_includes = [], []
    for path in files:
        for line, kind, text in read_includes(src, path):
            if kind == "<":
                system_includes.append((path, line, "<%s>" % text))
                continue
            target = resolver.resolve(path, text)
            if target is not None:
                includes.append(Include(path, line, text, target))
            else:
                system_includes.append((path, line, '"%s"' % text))

    checks = [
        ("floors (tools > core > extensions > common > platform)", check_floors(includes)),
        ("loops between folders", check_loops(includes)),
        ("system headers outside src/platform/", check_system(system_includes)),
    ]
    failed = False
    for title, found in checks:
        if found:
            failed = True
            print("%s: %d violation(s)" % (title, len(found)))
            for item in found:
                print("  " + item)
        else:
            print("%s: clean" % title)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
