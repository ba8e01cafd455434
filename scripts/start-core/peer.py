"""Whose sockets listen on a TCP port.

Any account may listen on a free TCP port above 1023, so a port alone does
not say that the core's nginx answers there. The kernel's table of TCP
sockets does: a listening socket carries the uid of the account that made
it, and no other account can make one in its name. While one listens on a
port, the kernel lets no other account's socket listen there beside it.
The server's end of a connection is no witness: it carries the account of
the process that accepted it, nginx's worker account (nobody for root).
"""

import socket
import sys

LISTEN = "0A"


def _address(family, host):
    packed = socket.inet_pton(family, host)
    return "".join("%08X" % int.from_bytes(packed[i:i + 4], sys.byteorder) for i in range(0, len(packed), 4))


# The addresses whose listener may take a connection to 127.0.0.1, as each
# table writes them.
TABLES = {
    "/proc/net/tcp": {_address(socket.AF_INET, a) for a in ("127.0.0.1", "0.0.0.0")},
    "/proc/net/tcp6": {_address(socket.AF_INET6, a) for a in ("::", "::ffff:127.0.0.1", "::ffff:0.0.0.0")},
}


def listener_owners(port):
    """The uids of the sockets that listen on port where a connection to
    127.0.0.1 may reach them, over IPv4 and IPv6."""
    owners = set()
    for table, addresses in TABLES.items():
        wanted = {f"{address}:{port:04X}" for address in addresses}
        try:
            with open(table, encoding="ascii") as f:
                next(f, None)
                for line in f:
                    fields = line.split()
                    if len(fields) > 7 and fields[3] == LISTEN and fields[1] in wanted:
                        owners.add(int(fields[7]))
        except (OSError, ValueError):
            continue
    return owners
