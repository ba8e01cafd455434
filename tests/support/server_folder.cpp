/*
 * Marks a server folder with the process that owns it and finds folders whose owner is gone.
 * create() makes a temporary folder and writes ownRecord() into its owner file. abandoned() lists
 * the folders of a kind under a base and keeps only real folders of the account that no group or
 * other may write. It then reads each record and reports those that isRecord() accepts but
 * ownerRuns() rejects. A process counts as the owner only when boot id, pid and start time all
 * match.
 */
#include "support/server_folder.h"
#include "support/process_probe.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace test {

namespace {

QByteArray bootId()
{
    QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    // An unreadable boot id leaves an empty third field, which isRecord() rejects, so such a
    // record never makes a folder count as abandoned.
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

QByteArray readRecord(const QString &folder)
{
    QFile file(ServerFolder::recordFile(folder));
    // A record is one short line; anything longer is not ours.
    return file.open(QIODevice::ReadOnly) ? file.read(256).trimmed() : QByteArray();
}

} // namespace

QString ServerFolder::recordFile(const QString &folder)
{
    return folder + QStringLiteral("/owner");
}

QByteArray ServerFolder::ownRecord()
{
    const qint64 pid = QCoreApplication::applicationPid();
    return QByteArray::number(pid) + ' ' + QByteArray::number(processStartTime(pid)) + ' ' + bootId();
}

bool ServerFolder::isRecord(const QByteArray &record)
{
    const QList<QByteArray> fields = record.split(' ');
    // Exactly three space-separated fields are allowed; free text with more spaces splits into
    // more fields and is refused.
    if (fields.size() != 3 || fields.at(2).isEmpty())
        return false;
    bool pidOk = false;
    bool startOk = false;
    const qint64 pid = fields.at(0).toLongLong(&pidOk);
    fields.at(1).toULongLong(&startOk);
    return pidOk && startOk && pid > 0;
}

bool ServerFolder::ownerRuns(const QByteArray &record)
{
    if (!isRecord(record))
        return false;
    const QList<QByteArray> fields = record.split(' ');
    const qint64 pid = fields.at(0).toLongLong();
    // The boot id is compared first: a different one means the pid belongs to an earlier boot,
    // whatever runs under that pid now.
    return fields.at(2) == bootId() && processRuns(pid) && QByteArray::number(processStartTime(pid)) == fields.at(1);
}

bool ServerFolder::create(const QString &kind, QString *error)
{
    auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/vrk-%1-XXXXXX").arg(kind));
    if (!dir->isValid()) {
        *error = QStringLiteral("Cannot create a temporary folder: %1").arg(dir->errorString());
        return false;
    }
    QFile record(recordFile(dir->path()));
    // NewOnly refuses an owner file that already exists, so a record is never written over.
    if (!record.open(QIODevice::WriteOnly | QIODevice::NewOnly) || record.write(ownRecord() + '\n') < 0) {
        *error = QStringLiteral("Cannot write %1").arg(record.fileName());
        return false;
    }
    // m_dir is set only on success; on failure dir goes out of scope and the QTemporaryDir removes
    // its folder.
    m_dir = std::move(dir);
    return true;
}

QStringList ServerFolder::abandoned(const QString &kind, unsigned account, const QString &base)
{
    QStringList out;
    const QDir temp(base);
    const QStringList names =
        temp.entryList({QStringLiteral("vrk-%1-*").arg(kind)}, QDir::Dirs | QDir::NoSymLinks | QDir::Hidden);
    for (const QString &name : names) {
        const QString folder = temp.filePath(name);
        struct stat st;
        // lstat repeats the link check on the entry itself, and group or other write bits exclude
        // a folder that another account could have filled.
        if (::lstat(QFile::encodeName(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != account
            || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            continue;
        const QByteArray record = readRecord(folder);
        // No record yet: its owner is still setting it up, or it predates
        // records; either way not ours to judge, as a record of another form.
        if (isRecord(record) && !ownerRuns(record))
            out << folder;
    }
    return out;
}

} // namespace test
