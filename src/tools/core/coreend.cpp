/*
 * Writes and reads a two-line end record in the run-time folder: the pid and exit code on the
 * first line, separated by one space, then the reason, which simplified() folds onto one line.
 */
#include "tools/core/coreend.h"

#include "platform/files/files.h"
#include "tools/core/coreprogramusage.h"

#include <QByteArray>
#include <QDir>
#include <QList>

namespace vrk::tools {

namespace {

QString recordPath(const QString &runtimeFolder)
{
    return QDir(runtimeFolder).absoluteFilePath(QLatin1String(kCoreEndName));
}

} // namespace

void recordEnd(const QString &runtimeFolder, qint64 pid, int exitCode, const QString &reason)
{
    const QByteArray text = QByteArray::number(pid) + ' ' + QByteArray::number(exitCode) + '\n'
        + reason.simplified().toUtf8() + '\n';
    QString error;
    // A failed write is dropped: error goes unused, and a reader then finds no record.
    platform::replaceFile(recordPath(runtimeFolder), text, 0600, platform::Durability::Unsynced, &error);
}

bool readEnd(const QString &runtimeFolder, qint64 pid, ProcessEnd *end)
{
    QByteArray content;
    if (platform::readRegularFile(recordPath(runtimeFolder), platform::Links::Refuse, 64 * 1024, &content)
        != platform::FileRead::Read)
        return false;
    const int lineEnd = content.indexOf('\n');
    const QList<QByteArray> head = content.left(lineEnd).split(' ');
    bool pidOk = false;
    bool codeOk = false;
    // The record must name this pid: "42 1\nno server" read for pid 43 returns false with end
    // untouched.
    if (lineEnd < 0 || head.size() != 2 || head.at(0).toLongLong(&pidOk) != pid || !pidOk)
        return false;
    end->exitCode = head.at(1).toInt(&codeOk);
    end->reason = QString::fromUtf8(content.mid(lineEnd + 1)).simplified();
    return codeOk;
}

} // namespace vrk::tools
