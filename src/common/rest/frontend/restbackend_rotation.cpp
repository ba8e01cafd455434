/*
 * Rotates the nginx log once it is a day old, then compresses the rotated copy in a background
 * process and trims old archives. A timer started by startRotationCheck calls checkLogRotation,
 * which keeps the log's creation time in m_logCreatedMs and triggers rotateNginxLog_slot. That
 * slot waits for the PID file, picks a free dated name, renames the log, recreates it and asks
 * nginx to reopen it. It then either starts compressProcess or renames the log back. When the
 * compressor ends, handleCompressResult_slot reads both paths back from the process arguments,
 * deletes the plain copy and hands retention to removeOldestFiles.
 */
#include "common/rest/frontend/restbackend.h"

#include "common/base/fileutils.h"
#include "common/log/logger.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>

namespace vrk::rest {

namespace {

constexpr const char *kCategory = "common.rest";
constexpr int kPidWaitAttempts = 5;
constexpr int kNameAttempts = 10;
constexpr int kRenameRetries = 5;
constexpr int kReopenRetries = 10;
constexpr int kRollbackRetries = 10;
constexpr int kReopenWaitMs = 30000;
constexpr int kKeptCompressedLogs = 30;
// 24 hours in milliseconds: 24 × 3600 × 1000 = 86,400,000.
constexpr qint64 kRotationAgeMs = 24LL * 3600 * 1000;

// Two paths built from one stem, so the plain rotated log and its archive always share a name.
struct RotationNames
{
    QString rotated;
    QString compressed;
};

RotationNames namesFor(const QString &stem)
{
    // A stem S yields S.log for the renamed log and S.gz for the archive.
    return {stem + QStringLiteral(".log"), stem + QStringLiteral(".gz")};
}

bool eitherExists(const RotationNames &names)
{
    // A name is free only when neither file exists, so a new archive cannot overwrite an older .gz
    // whose .log was already removed.
    return QFileInfo::exists(names.rotated) || QFileInfo::exists(names.compressed);
}

// Runs "nginx ... -s reopen" once; answers its exit code, -1 when it did not
// start, crashed or outlived the wait.
int runReopen(const QString &program, const QStringList &arguments, QByteArray &errorOutput)
{
    QProcess process;
    process.start(program, arguments, QIODevice::ReadWrite);
    const bool finished = process.waitForFinished(kReopenWaitMs);
    // Standard error is read before the timeout branch, so the caller can log it in either case.
    errorOutput = process.readAllStandardError();
    if (!finished) {
        process.kill();
        process.waitForFinished(kReopenWaitMs);
        return -1;
    }
    // A crash counts as failure even when the reported exit code is 0.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace

void RestBackend::startRotationCheck()
{
    // Does nothing when rotation is off or the timer already exists, so repeated calls never stack
    // timers.
    if (!logRotation || rotationTimer)
        return;
    rotationTimer = new QTimer(this);
    rotationTimer->setInterval(kRotationCheckMs);
    connect(rotationTimer, &QTimer::timeout, this, &RestBackend::checkLogRotation);
    rotationTimer->start();
}

void RestBackend::checkLogRotation()
{
    const QFileInfo log(nginxLogPath);
    if (!log.exists())
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // birthTime is invalid on file systems without a creation time; the first-seen stamp is then
    // kept until a rotation resets it.
    const QDateTime birth = log.birthTime();
    if (birth.isValid()) {
        m_logCreatedMs = birth.toMSecsSinceEpoch();
    } else if (m_logCreatedMs == 0) {
        // Nginx made this log when we started it: first seen is close enough.
        m_logCreatedMs = now;
    }
    // A log created at time T is rotated by the first check at or after T + 86,400,000 ms.
    if (now - m_logCreatedMs >= kRotationAgeMs)
        rotateNginxLog_slot();
}

void RestBackend::rotateNginxLog_slot()
{
    if (!QFileInfo::exists(nginxLogPath)) {
        VRK_LOG(Log::LevelInfo, 3858, kCategory, "Cancel nginx log rotation, log file does not exit",
                logField("path", nginxLogPath));
        return;
    }
    // One compressor process: a log rotated now could never be compressed
    // nor counted for retention, so nothing moves.
    if (compressProcess && compressProcess->state() != QProcess::NotRunning) {
        VRK_LOG(Log::LevelInfo, 7150, kCategory, "Skip nginx log rotation, previous log is still compressing",
                logField("path", nginxLogPath));
        return;
    }

    const QString pidFile = pidFilePath();
    // Up to five one-second sleeps, which block the calling thread.
    for (int attempt = 0; attempt < kPidWaitAttempts && !QFileInfo::exists(pidFile); ++attempt) {
        QThread::sleep(1);
        VRK_LOG(Log::LevelDebug, 3843, kCategory, "Rotating nginx log, waiting for PID file creation",
                logField("path", pidFile));
    }
    if (!QFileInfo::exists(pidFile)) {
        VRK_LOG(Log::LevelInfo, 3844, kCategory, "Cancel nginx log rotation, Pid file was not created",
                logField("pidfile", pidFile));
        return;
    }

    const QString base = nginxLogPath + QLatin1Char('-') + QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
    RotationNames names = namesFor(base);
    // Up to ten random suffixes from 0 to 999 are tried; all ten can collide, hence the check
    // below.
    for (int attempt = 0; attempt < kNameAttempts && eitherExists(names); ++attempt)
        names = namesFor(base + QLatin1Char('-') + QString::number(QRandomGenerator::global()->bounded(1000)));
    if (eitherExists(names)) {
        VRK_LOG(Log::LevelWarning, 3845, kCategory, "Failed to rotate nginx log, cannot find new name for rotated log",
                logField("path", names.rotated));
        return;
    }

    // Retried five times with a one-second pause, because the rename can fail while the file is
    // held open.
    bool renamed = QFile::rename(nginxLogPath, names.rotated);
    for (int retry = 0; retry < kRenameRetries && !renamed; ++retry) {
        VRK_LOG(Log::LevelDebug, 3846, kCategory, "Failed to rename nginx log, retrying",
                logField("original path", nginxLogPath), logField("new path", names.rotated));
        QThread::sleep(1);
        renamed = QFile::rename(nginxLogPath, names.rotated);
    }
    if (!renamed) {
        VRK_LOG(Log::LevelWarning, 3847, kCategory, "Failed to rotate nginx log, failed to rename",
                logField("original path", nginxLogPath), logField("new path", names.rotated));
        return;
    }

    // The age clock restarts only if the log was recreated here; otherwise the next check falls
    // back to birthTime or the old stamp.
    vrk::recreateFile(nginxLogPath);
    if (QFileInfo::exists(nginxLogPath)) {
        m_logCreatedMs = QDateTime::currentMSecsSinceEpoch();
    } else {
        VRK_LOG(Log::LevelDebug, 3848, kCategory,
                "Rotating nginx log, failed to re-create log by WinAPI, try to reopen by nginx process",
                logField("path", nginxLogPath));
    }

    const QString program = nginxLibraryPath + QStringLiteral("/nginx");
    const QStringList arguments = frontendArguments() + QStringList{QStringLiteral("-s"), QStringLiteral("reopen")};
    QByteArray errorOutput;
    // At most 11 runs in total: one plus kReopenRetries, stopping at the first exit code 0.
    int code = runReopen(program, arguments, errorOutput);
    for (int retry = 0; retry < kReopenRetries && code != 0; ++retry) {
        VRK_LOG(Log::LevelDebug, 3849, kCategory, "Failed to reopen nginx log, retrying", logField("error", errorOutput));
        code = runReopen(program, arguments, errorOutput);
    }

    if (code == 0 && QFileInfo::exists(nginxLogPath)) {
        VRK_LOG(Log::LevelDebug, 3853, kCategory, "Rotating nginx log, reopen log successfully");
        // Created once and reused, so each connection exists once and a finished compressor
        // reports a single result.
        if (!compressProcess) {
            compressProcess = new QProcess(this);
            connect(compressProcess, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
                    [this](int exitCode, QProcess::ExitStatus status) {
                        handleCompressResult_slot(status == QProcess::NormalExit ? exitCode : -1);
                    });
            // No finished signal follows a compressor that cannot start.
            connect(compressProcess, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
                if (error == QProcess::FailedToStart)
                    handleCompressResult_slot(-1);
            });
        }
        // handleCompressResult_slot reads the archive path at index 3 and the rotated log at index
        // 4, so this argument order must stay.
        compressProcess->start(compressorProgram, {QStringLiteral("a"), QStringLiteral("-tgzip"), QStringLiteral("-ssw"),
                                                   names.compressed, names.rotated});
        return;
    }

    VRK_LOG(Log::LevelWarning, 3850, kCategory, "Failed to rotate nginx log, failed to reopen log",
            logField("error", errorOutput));
    // Reopen failed, so the rotated file is renamed back to the log path with up to ten retries.
    bool restored = QFile::rename(names.rotated, nginxLogPath);
    for (int retry = 0; retry < kRollbackRetries && !restored; ++retry) {
        VRK_LOG(Log::LevelDebug, 3851, kCategory, "Rollback nginx log rotation failed, retrying");
        QThread::sleep(1);
        restored = QFile::rename(names.rotated, nginxLogPath);
    }
    if (!restored) {
        VRK_LOG(Log::LevelDebug, 3852, kCategory, "Failed to rollback nginx rotation, failed to rename log",
                logField("log path", nginxLogPath), logField("renamed path", names.rotated));
    }
}

void RestBackend::handleCompressResult_slot(int exitCode)
{
    // The paths come from the process arguments, not from saved state; a list of any other size
    // leaves both paths empty.
    const QStringList arguments = compressProcess ? compressProcess->arguments() : QStringList();
    QString compressed;
    QString rotated;
    if (arguments.size() == 5) {
        compressed = arguments.at(3);
        rotated = arguments.at(4);
    }

    // On failure the partial archive is deleted and the plain rotated log is kept.
    if (exitCode != 0) {
        VRK_LOG(Log::LevelWarning, 3854, kCategory, "Failed to compress rotated log", logField("path", rotated));
        if (!compressed.isEmpty())
            QFile::remove(compressed);
        return;
    }

    VRK_LOG(Log::LevelInfo, 3855, kCategory, "Nginx log rotation successfully", logField("compressed file", compressed));
    if (!QFile::remove(rotated)) {
        VRK_LOG(Log::LevelInfo, 3856, kCategory, "Cannot remove unused rotated log after compressed",
                logField("path", rotated));
    }

    if (compressed.isEmpty())
        return;
    // For a log named L, the filter is "L-*.gz", which also matches archives with a random suffix.
    const QString filter = QStringLiteral("%1-*.gz").arg(QFileInfo(nginxLogPath).fileName());
    const int deleted = vrk::removeOldestFiles(QFileInfo(compressed).absolutePath(), kKeptCompressedLogs, filter);
    if (deleted > 0)
        VRK_LOG(Log::LevelInfo, 3857, kCategory, "Cleanup old rotated log", logField("deleted files", deleted));
}

} // namespace vrk::rest
