#pragma once
// The REST port's listening socket seen from outside, for tests that play a
// process taking a copy of it: which socket listens on a loopback port, and
// which descriptor of a process holds it.
//
//   const QByteArray inode = test::listeningInode(port);
//   const int fd = test::descriptorOf(workerPid, inode);   // -1: holds none

#include "process_probe.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

#include <sys/types.h>
#include <unistd.h>

namespace test {

// The real uid /proc shows for pid; -1 when it is gone.
inline uid_t realUidOf(qint64 pid)
{
    for (const QByteArray &line : procEntry(pid, "status").split('\n')) {
        if (line.startsWith("Uid:"))
            return uid_t(line.mid(4).simplified().split(' ').value(0).toULongLong());
    }
    return uid_t(-1);
}

// The inode of the socket that listens on 127.0.0.1:port; empty when none.
inline QByteArray listeningInode(quint16 port)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return {};
    const QByteArray local = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 9 && fields.at(1) == local && fields.at(3) == "0A")
            return fields.at(9);
    }
    return {};
}

// pid's descriptor of the socket with that inode; -1 when it holds none.
inline int descriptorOf(qint64 pid, const QByteArray &inode)
{
    const QString folder = QStringLiteral("/proc/%1/fd").arg(pid);
    const QByteArray wanted = "socket:[" + inode + "]";
    char target[128];
    for (const QString &entry : QDir(folder).entryList(QDir::System | QDir::NoDotAndDotDot)) {
        const ssize_t n = ::readlink(QFile::encodeName(folder + QLatin1Char('/') + entry).constData(), target,
                                     sizeof target);
        if (n > 0 && QByteArray(target, int(n)) == wanted)
            return entry.toInt();
    }
    return -1;
}

} // namespace test
