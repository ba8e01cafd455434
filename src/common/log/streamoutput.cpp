#include "common/log/streamoutput.h"

#include "common/base/fileutils.h"
#include "common/log/logger.h"
#include "common/log/logtime_p.h"
#include "platform/files/filehandle.h"
#include "platform/log/logfile.h"
#include "platform/settings/privatedirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QRandomGenerator>
#include <QtEndian>

#include <cstdio>

namespace Log {

namespace {

// A gzip file ends with the size of what it holds, modulo 2^32; a copy cut
// short ends with other bytes.
bool gzipHoldsWholeFile(const QString &gzPath, qint64 originalSize)
{
    QFile gz(gzPath);
    if (!gz.open(QIODevice::ReadOnly) || gz.size() < 18)
        return false;
    const QByteArray magic = gz.read(2);
    if (magic != QByteArray("\x1f\x8b", 2) || !gz.seek(gz.size() - 4))
        return false;
    const QByteArray trailer = gz.read(4);
    return trailer.size() == 4 && qFromLittleEndian<quint32>(trailer.constData()) == quint32(originalSize);
}
constexpr qint64 rotationPeriodMs = 24 * 60 * 60 * 1000;
constexpr int keptCompressedFiles = 29;
constexpr int nameDraws = 10;
const QString compressor = QStringLiteral("/usr/bin/7z");

QString cantOpenLogFile(const QString &path, const QString &error)
{
    return QStringLiteral("Can't open log file for writing: %1, error: %2").arg(path, error);
}

bool openLogFile(QFile &device, const QString &path, vrk::platform::LogFileCreation creation, QString *error)
{
    vrk::platform::FileHandle file(vrk::platform::openLogFile(path, creation, error));
    return file.isOpen()
        && file.adoptInto(device, QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered, error);
}
} // namespace

class StreamOutputPrivate
{
public:
    std::unique_ptr<QFile> device;
    QString path;
    bool rotate = false;
    qint64 created = -1;
    TimeFunction clock = &QDateTime::currentDateTime;

    // On failure text receives the report, which also went to standard error.
    bool reopen(vrk::platform::LogFileCreation creation, QString &text)
    {
        QString error;
        if (openLogFile(*device, path, creation, &error))
            return true;
        // Nothing may log from inside an output, and a log call must not
        // throw: say it once, where an operator sees it, and stay closed.
        text = cantOpenLogFile(path, error);
        QString shown;
        appendEscaped(shown, text);
        const QByteArray bytes = shown.toLocal8Bit();
        std::fprintf(stderr, "%s\n", bytes.constData());
        std::fflush(stderr);
        return false;
    }

    // One write per line, straight to the file: the device is unbuffered,
    // so nothing waits in memory between lines.
    void writeLine(const QString &line)
    {
        QByteArray bytes = line.toUtf8();
        bytes += '\n';
        device->write(bytes);
        device->flush();
    }
};

StreamOutput::StreamOutput(QFile *device, LogFormatter *formatter, bool rotate)
    : StreamOutput(device, device->fileName(), formatter, rotate)
{
}

StreamOutput::StreamOutput(QFile *device, const QString &path, LogFormatter *formatter, bool rotate)
    : LogOutput(formatter)
    , d(std::make_unique<StreamOutputPrivate>())
{
    d->device.reset(device);
    d->path = path;
    d->rotate = rotate;
    if (!path.isEmpty()) {
        // The file system's birth time where it keeps one; else now, which
        // is when this output created or first saw the file.
        const QDateTime birth = QFileInfo(path).birthTime();
        d->created = birth.isValid() ? birth.toMSecsSinceEpoch() : d->clock().toMSecsSinceEpoch();
    }
}

StreamOutput::~StreamOutput()
{
    d->device->close();
}

StreamOutput *StreamOutput::openStdout(LogFormatter *formatter)
{
    auto file = std::make_unique<QFile>();
    if (!file->open(stdout, QIODevice::WriteOnly | QIODevice::Text, QFileDevice::DontCloseHandle)) {
        const QString error = file->errorString();
        delete formatter;
        throw LoggerCantOpenFile(QStringLiteral("Can't open stdout for writing, error: %1").arg(error));
    }
    return new StreamOutput(file.release(), formatter, false);
}

StreamOutput *StreamOutput::openFile(const QString &path, LogFormatter *formatter, bool rotate)
{
    auto file = std::make_unique<QFile>();
    QString error;
    if (!openLogFile(*file, path, vrk::platform::LogFileCreation::OpenOrCreate, &error)) {
        delete formatter;
        throw LoggerCantOpenFile(cantOpenLogFile(path, error));
    }
    return new StreamOutput(file.release(), path, formatter, rotate);
}

void StreamOutput::setClock(TimeFunction clock)
{
    d->clock = clock;
}

qint64 StreamOutput::createdTime() const
{
    return d->created;
}

void StreamOutput::write(int, const QString &line)
{
    if (!d->device->isOpen())
        return;
    d->writeLine(line);
    if (!d->rotate || d->clock().toMSecsSinceEpoch() - d->created < rotationPeriodMs)
        return;

    QString text;
    const bool rotated = rotate(text);
    if (!d->device->isOpen())
        return;
    if (rotated) {
        QString message = QStringLiteral("Rotate log successfully");
        if (!text.isEmpty())
            message += QLatin1String(". ") + text;
        d->writeLine(formatNote(LevelInfo, 3842, QStringLiteral("common.logger"), message));
    } else {
        d->writeLine(formatNote(LevelWarning, 3841, QStringLiteral("common.logger"),
                                QStringLiteral("Failed to rotate log. ") + text));
    }
}

bool StreamOutput::rotate(QString &text)
{
    const QDateTime now = d->clock();
    d->created = now.toMSecsSinceEpoch();
    text.clear();

    const QString path = d->path;
    if (!d->device->isOpen() || path.isEmpty()) {
        text = QStringLiteral("Can't open log file");
        return false;
    }
    const QFileInfo info(path);
    const QString name = info.fileName();
    const QDir dir = info.absoluteDir();

    // Renames, removals and the compressor all go by name: in a folder that
    // has become writable by others since the file was opened, those names
    // could lead anywhere, so the file is kept as it is. A folder that is
    // gone misleads no one; the reopen below reports it.
    if (dir.exists()
        && !vrk::platform::checkPrivateDirectory(info.path(), &text, vrk::platform::FolderOwner::EffectiveUserOrRoot))
        return false;

    // A rotated log whose compressed copy is complete is no longer needed; an
    // empty copy is a compression that failed, so the log stays. A copy that
    // is neither (7z still writing it, or killed half-way) keeps its log too.
    const QFileInfoList leftovers = dir.entryInfoList(QStringList{name + QLatin1String("-*.log")},
                                                      QDir::Files, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo &entry : leftovers) {
        const QFileInfo compressed(dir.path() + QDir::separator() + entry.completeBaseName()
                                   + QLatin1String(".gz"));
        if (!compressed.exists())
            continue;
        if (compressed.size() == 0)
            QFile::remove(compressed.absoluteFilePath());
        else if (gzipHoldsWholeFile(compressed.absoluteFilePath(), entry.size()))
            QFile::remove(entry.absoluteFilePath());
    }

    const QString absolutePath = info.absoluteFilePath();
    const QString dateBase = absolutePath + QLatin1Char('-')
        + QLocale::c().toString(now.toLocalTime().date(), QStringLiteral("yyyyMMdd"));
    QString rotatedName = dateBase + QLatin1String(".log");
    QString compressedName = dateBase + QLatin1String(".gz");
    for (int draw = 0; QFile::exists(rotatedName) || QFile::exists(compressedName); ++draw) {
        if (draw == nameDraws) {
            text = QStringLiteral("Can't find new name for rotated log");
            return false;
        }
        const QString base = dateBase + QLatin1Char('-') + QString::number(QRandomGenerator::global()->bounded(1000));
        rotatedName = base + QLatin1String(".log");
        compressedName = base + QLatin1String(".gz");
    }

    d->device->close();
    if (!QFile::rename(path, rotatedName)) {
        if (!d->reopen(vrk::platform::LogFileCreation::OpenOrCreate, text))
            return false;
        text = QStringLiteral("Can't rename file");
        return false;
    }

    compressRotated(compressedName, rotatedName);

    // The name was free a moment ago: whatever holds it now was planted.
    if (!d->reopen(vrk::platform::LogFileCreation::CreateNew, text))
        return false;

    const int deleted = vrk::removeOldestFiles(dir.path(), keptCompressedFiles,
                                               name + QLatin1String("-*.gz"));
    if (deleted > 0)
        text = QStringLiteral("Cleanup old rotated log, deleted files: ") + QString::number(deleted);
    return true;
}

void StreamOutput::compressRotated(const QString &compressedName, const QString &rotatedName)
{
    // Absolute paths, so no name can pass for a switch; no shell; output
    // kept off our own standard output, which may be the console log.
    QProcess compress;
    compress.setProgram(compressor);
    compress.setArguments({QStringLiteral("a"), QStringLiteral("-tgzip"), compressedName, rotatedName});
    compress.setStandardInputFile(QProcess::nullDevice());
    compress.setStandardOutputFile(QProcess::nullDevice());
    compress.setStandardErrorFile(QProcess::nullDevice());
    compress.startDetached();
}

QString StreamOutput::formatNote(int level, quint64 id, const QString &category, const QString &message)
{
    // "[%1] %2: (%3) %5 [msgid: %4]"
    QString line;
    line += QLatin1Char('[');
    line += levelName(level);
    line += QLatin1String("] ");
    appendLocalTimeText(line, QDateTime::currentMSecsSinceEpoch());
    line += QLatin1String(": ");
    appendEscapedEntryText(line, id, category, message, {});
    return line;
}

} // namespace Log
