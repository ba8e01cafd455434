#pragma once
// Writes log lines to standard output or appends them to a log file.
//
//   auto *out = Log::StreamOutput::openFile("logs/core.log", new Log::StreamFormatter, true);
//
// A file output with rotation on renames its file once 24 hours have passed
// since the file's creation time to "<file>-yyyyMMdd.log", compresses it to
// "<file>-yyyyMMdd.gz" with /usr/bin/7z (detached, not waited for), keeps the
// 29 most recently modified compressed files and starts a fresh file. Notes
// about the rotation are written into the log itself.
//
// The file is never reached through a symbolic link, and its folder must be
// one only the effective user or root can change, at opening and at each
// rotation; after a rotation the fresh file must be new, so nothing planted in
// the meantime is written to.
//
// Writing never throws: when the file cannot be reopened after it was closed
// for a rotation, the output stays closed, says so once on standard error and
// drops its lines until the logging set-up replaces it.
//
// Thread safety: the logger calls log() under the output's mutex, which also
// covers a rotation; call rotate() directly only while nothing logs.

#include "common/log/logformatter.h"
#include "common/log/logoutput.h"

#include <memory>

class QFile;

namespace Log {

class StreamOutputPrivate;

class StreamOutput : public LogOutput
{
public:
    // device must be open; ownership of device and formatter passes. A
    // rotation reopens the file by the device's file name.
    StreamOutput(QFile *device, LogFormatter *formatter, bool rotate);
    ~StreamOutput() override;

    // Both take ownership of the formatter, also when they throw
    // Log::LoggerCantOpenFile.
    static StreamOutput *openStdout(LogFormatter *formatter);
    static StreamOutput *openFile(const QString &path, LogFormatter *formatter, bool rotate);

    void write(int level, const QString &line) override;

    // One rotation attempt. text receives the reason of a failure, or the
    // clean-up report of a success (possibly empty).
    bool rotate(QString &text);

    // "[%1] %2: (%3) %5 [msgid: %4]" with the current local time, no fields.
    static QString formatNote(int level, quint64 id, const QString &category, const QString &message);

    // The clock that says when a rotation is due and dates the rotated file;
    // QDateTime::currentDateTime unless a test sets another.
    void setClock(TimeFunction clock);

    // Milliseconds since the epoch from which the next rotation is counted.
    qint64 createdTime() const;

protected:
    // Starts the compression of a rotated file, between the rename and the
    // creation of the fresh file; not waited for.
    virtual void compressRotated(const QString &compressedName, const QString &rotatedName);

private:
    StreamOutput(QFile *device, const QString &path, LogFormatter *formatter, bool rotate);

    std::unique_ptr<StreamOutputPrivate> d;
};

} // namespace Log
