// Rotation of the front end's log with a real nginx writing it and the real
// compressor. The manager runs on its own thread as in production; nginx is
// started by the fixture from the manager's own arguments with a small
// configuration, so "-s reopen" reaches a live master through its pid file.
#include "common/rest/frontend/restbackend.h"
#include "support/free_port.h"
#include "support/log_capture.h"
#include "support/loopback_rest_settings.h"
#include "support/plain_http_get.h"
#include "support/product_folder.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <unistd.h>

namespace {

// The listener, the request channels and the generated configuration play no
// part in a rotation; the fixture runs nginx itself.
class RotationBackend : public vrk::rest::RestBackend
{
public:
    using RestBackend::RestBackend;

    // Queues the slot on the thread this object belongs to and blocks until it has returned, so
    // checks that follow see every move and log entry made inside the slot, but not the
    // compressor's later result.
    void rotate() { onThread([this] { rotateNginxLog_slot(); }); }
    // Returns once the slot the manager's thread is in, if any, has ended.
    void settle() { onThread([] {}); }

protected:
    // Left empty because nginx and its configuration are set up by the fixture, so starting the
    // backend only runs its thread.
    void initialize() override {}
    void cleanup() override {}

private:
    // BlockingQueuedConnection waits for the target thread's event loop to run f; calling it from
    // that same thread would deadlock, so it is only used from the test thread.
    template <class F>
    void onThread(F f)
    {
        QMetaObject::invokeMethod(this, f, Qt::BlockingQueuedConnection);
    }
};

// Truncates any existing file; gives false if the open fails or fewer bytes than given were
// written.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// An unreadable or missing file reads as empty, so a following contains() check fails instead of
// the test stopping.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Decompresses to stdout with the system gzip; a timeout, a failed start or a non-zero exit yields
// a marker that no content check will find.
QByteArray gunzip(const QString &path)
{
    QProcess gzip;
    gzip.start(QStringLiteral("/usr/bin/gzip"), {QStringLiteral("-dc"), path});
    if (!gzip.waitForFinished(30000) || gzip.exitCode() != 0)
        return QByteArray("<not gzip>");
    return gzip.readAllStandardOutput();
}

// ASSERT in a void helper only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
// to stop the test as well.
void setModified(const QString &path, const QDateTime &time)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(time, QFileDevice::FileModificationTime));
}

// Today's date as yyyyMMdd, the stem every expected rotated name is built from; it is computed
// once when the program starts.
const QString kDate = QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));

class RotationTest : public ::testing::Test
{
protected:
    // nginx must run and have written its pid file before the backend's thread starts, so that the
    // first rotation can signal a live master.
    void SetUp() override
    {
        ASSERT_TRUE(QFileInfo(QStringLiteral("/usr/bin/7z")).isExecutable()) << "the compressor is missing";
        ASSERT_TRUE(m_root.isValid());
        const QDir root(m_root.path());
        for (const char *folder : {"prefix", "lib", "run", "conf", "data/logs"})
            ASSERT_TRUE(root.mkpath(QString::fromLatin1(folder)));
        // The system nginx binary is linked into the product folder so that it can be started from
        // there.
        ASSERT_TRUE(QFile::link(QStringLiteral("/usr/sbin/nginx"), root.filePath(QStringLiteral("lib/nginx"))));

        test::LoopbackRestSettings settings(m_root.path());
        backend = std::make_unique<RotationBackend>(settings, root.filePath(QStringLiteral("conf")),
                                                    root.filePath(QStringLiteral("data")), nullptr, nullptr, nullptr);
        // Tests read the very path the backend rotates, rather than building their own.
        logPath = backend->nginxLogPath;
        logDir = QFileInfo(logPath).absolutePath();
        ASSERT_NO_FATAL_FAILURE(startNginx());
        backend->start();
    }

    // The manager's thread is stopped before nginx so that no slot signals a master that is going
    // away; nginx gets a terminate, then a kill after ten seconds.
    void TearDown() override
    {
        if (backend) {
            backend->quit();
            backend->wait();
        }
        if (m_nginx.state() != QProcess::NotRunning) {
            m_nginx.terminate();
            if (!m_nginx.waitForFinished(10000)) {
                m_nginx.kill();
                m_nginx.waitForFinished(5000);
            }
        }
    }

    void startNginx()
    {
        // daemon off keeps the master as the QProcess child; the pid file is the backend's own,
        // which is how a rotation finds the master; error and access lines both go to the rotated
        // log.
        const QByteArray prefix = QFile::encodeName(backend->nginxPrefix);
        QByteArray config = "daemon off;\nworker_processes 1;\n"
                            "pid " + QFile::encodeName(backend->pidFilePath()) + ";\n"
                            "error_log " + QFile::encodeName(logPath) + " notice;\n";
        // As root, nginx workers otherwise switch to an unprivileged user that may not be able to
        // write the log or temp folders under the test root.
        if (::geteuid() == 0)
            config += "user root;\n";
        config += "events { worker_connections 16; }\nhttp {\n"
                  "  access_log " + QFile::encodeName(logPath) + ";\n";
        // Every temp path is placed under the prefix so that nginx writes nothing outside the test
        // folder.
        for (const char *kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            config += QByteArray("  ") + kind + "_temp_path " + prefix + "tmp_" + kind + ";\n";
        // A port reported free may be taken before nginx binds it; up to three ports are tried,
        // killing nginx between attempts.
        for (int attempt = 0; attempt < 3; ++attempt) {
            m_port = quint16(test::freeLoopbackPort());
            ASSERT_NE(m_port, 0);
            ASSERT_TRUE(writeFile(backend->configFilePath(),
                                  config + "  server { listen 127.0.0.1:" + QByteArray::number(m_port)
                                      + "; location / { return 200 'ok'; } }\n}\n"));
            // Merged output lets the failure message show nginx's own complaints.
            m_nginx.setProcessChannelMode(QProcess::MergedChannels);
            // Started with the manager's own arguments, so a "-s reopen" built from them addresses
            // this master; "-e" sends early errors to the log too.
            m_nginx.start(backend->nginxLibraryPath + QStringLiteral("/nginx"),
                          backend->frontendArguments() << QStringLiteral("-e") << logPath);
            ASSERT_TRUE(m_nginx.waitForStarted(10000));
            // Up to 100 polls of 50 ms, about five seconds, per attempt; ready means the pid file
            // exists and a request has reached the log.
            for (int i = 0; i < 100 && m_nginx.state() == QProcess::Running; ++i) {
                if (QFileInfo::exists(backend->pidFilePath()) && request("/ready"))
                    return;
                QThread::msleep(50);
            }
            m_nginx.kill();
            m_nginx.waitForFinished(5000);
        }
        // Reached only after all three attempts have failed.
        FAIL() << "nginx did not serve: " << m_nginx.readAll().constData() << readFile(logPath).constData();
    }

    // One request, so that nginx writes its path to the log. nginx writes
    // the line once the answer is out, so the client may read the answer
    // first: wait (bounded) until the line is there.
    bool request(const char *path)
    {
        if (!test::plainGetAnswers200(m_port, path))
            return false;
        // The trailing space stops "/before" from matching a line for "/before-first".
        const QByteArray line = QByteArray("GET ") + path + " ";
        for (int i = 0; i < 200; ++i) {
            if (readFile(logPath).contains(line))
                return true;
            QThread::msleep(50);
        }
        return false;
    }

    // "-s reopen" only signals the master; its worker reopens the log a
    // moment later, and a request answered before that is logged to the
    // rotated file. Probe until one lands in the new log.
    bool reopened()
    {
        // Each probe has a new path, so a probe logged into the rotated file never counts; up to
        // 100 probes, each checked for half a second, and false at once if nginx stops answering.
        for (int probe = 0; probe < 100; ++probe) {
            const QByteArray path = "/reopen-probe-" + QByteArray::number(probe);
            if (!test::plainGetAnswers200(m_port, path))
                return false;
            for (int i = 0; i < 10; ++i) {
                if (readFile(logPath).contains("GET " + path + " "))
                    return true;
                QThread::msleep(50);
            }
        }
        return false;
    }

    // Counts captured entries with this id over the whole test, not since a given point.
    int count(quint64 id) const
    {
        int n = 0;
        for (const test::LogEntry &entry : capture.entries())
            n += entry.id == id ? 1 : 0;
        return n;
    }

    // Searches from the end; a default-constructed entry is returned if none has this id.
    test::LogEntry lastOf(quint64 id) const
    {
        const QVector<test::LogEntry> entries = capture.entries();
        for (int i = entries.size() - 1; i >= 0; --i)
            if (entries.at(i).id == id)
                return entries.at(i);
        return {};
    }

    // The compressor ends on its own; its result is handled on the manager's
    // thread, which logs it before it removes and cleans up.
    bool waitForCompressions(int expected)
    {
        // Up to 600 polls of 50 ms, thirty seconds; the tests count 3855 entries as finished
        // compressions and 3854 as failed ones. settle() then lets the slot that logged finish its
        // removal and cleanup before anything is checked.
        for (int i = 0; i < 600; ++i) {
            if (count(3855) + count(3854) >= expected) {
                backend->settle();
                return true;
            }
            QThread::msleep(50);
        }
        return false;
    }

    QStringList logFiles() const
    {
        // Sorted by name so that before and after lists compare equal when nothing moved; System
        // also lists broken symlinks.
        return QDir(logDir).entryList(QDir::Files | QDir::System | QDir::Hidden, QDir::Name);
    }

    // Owner-only permissions with execute; a write failure is an EXPECT, so the path is still
    // returned and the test goes on to fail later.
    QString script(const QString &name, const QByteArray &body)
    {
        const QString path = QDir(m_root.path()).filePath(name);
        EXPECT_TRUE(writeFile(path, "#!/bin/sh\n" + body));
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return path;
    }

    // Members are destroyed in reverse order, so the backend goes before the captured log and the
    // folder it writes into.
    test::ProductFolder m_root;
    QProcess m_nginx;
    quint16 m_port = 0;
    // Declared before the backend, so it records from the backend's construction on.
    test::LogCapture capture;
    std::unique_ptr<RotationBackend> backend;
    QString logPath;
    QString logDir;
};

// The first rotation renames the log to a dated .log, compresses it to a dated .gz and removes the
// .log; a second one the same day must not overwrite that name.
TEST_F(RotationTest, RotatedLogIsCompressedAndSecondRotationOfTheDayGetsSuffix)
{
    ASSERT_TRUE(request("/before-first"));
    backend->rotate();
    ASSERT_TRUE(reopened());
    // reopened() comes first so that no probe is still in flight when compression starts.
    ASSERT_TRUE(waitForCompressions(1)) << qPrintable(capture.joined());

    const QString first = logPath + "-" + kDate + ".gz";
    EXPECT_EQ(capture.find(3855)->field("compressed file"), first);
    EXPECT_TRUE(gunzip(first).contains("/before-first"));
    EXPECT_FALSE(QFileInfo::exists(logPath + "-" + kDate + ".log"));

    // nginx writes into the new file only once it has reopened its log.
    ASSERT_TRUE(request("/after-first"));
    EXPECT_TRUE(readFile(logPath).contains("/after-first"));
    EXPECT_FALSE(readFile(logPath).contains("/before-first"));

    backend->rotate();
    ASSERT_TRUE(waitForCompressions(2)) << qPrintable(capture.joined());
    // Exactly two successes; more would mean a rotation compressed something twice.
    ASSERT_EQ(count(3855), 2) << qPrintable(capture.joined());
    const QString second = lastOf(3855).field("compressed file");
    // The second archive takes the dated name with a dash and one to three digits before ".gz".
    const QRegularExpression suffixed(QRegularExpression::escape(logPath + "-" + kDate + "-") + "[0-9]{1,3}\\.gz$");
    EXPECT_TRUE(suffixed.match(second).hasMatch()) << qPrintable(second);
    EXPECT_TRUE(gunzip(second).contains("/after-first"));
    EXPECT_TRUE(QFileInfo::exists(first));
    // Both archives carry ".log-" in their names, and no uncompressed rotated file is left beside
    // them.
    EXPECT_EQ(logFiles().filter(QStringLiteral(".log-")).size(), 2) << qPrintable(logFiles().join(' '));
    // With only two archives no retention deletion is logged.
    EXPECT_EQ(count(3857), 0);
}

TEST_F(RotationTest, RetentionKeepsNewestThirtyOfThisLogOnly)
{
    // The 30 seeded archives get modification times from 40 to 11 days ago; with the archive this
    // rotation adds there are 31, so keeping the newest 30 deletes exactly the oldest,
    // ours.first().
    const QDateTime now = QDateTime::currentDateTime();
    QStringList ours;
    for (int i = 0; i < 30; ++i) {
        ours << QStringLiteral("nginx.log-2023%1.gz").arg(1001 + i);
        const QString path = QDir(logDir).filePath(ours.last());
        ASSERT_TRUE(writeFile(path, "old"));
        ASSERT_NO_FATAL_FAILURE(setModified(path, now.addDays(-40 + i)));
    }
    // Older than all of ours, yet none of them counts.
    const QStringList others = {"other.log-20220101.gz", "nginx.log.gz", "nginx.log-20220101.log",
                                "nginx.log-20220101.gz.bak", "xnginx.log-20220101.gz"};
    for (const QString &name : others) {
        ASSERT_TRUE(writeFile(QDir(logDir).filePath(name), "other"));
        ASSERT_NO_FATAL_FAILURE(setModified(QDir(logDir).filePath(name), now.addDays(-400)));
    }
    // The target lies outside the log folder and is 400 days old; the link to it carries an
    // archive name, yet neither the link nor its target may be removed.
    const QString target = QDir(m_root.path()).filePath("kept.gz");
    ASSERT_TRUE(writeFile(target, "target"));
    ASSERT_NO_FATAL_FAILURE(setModified(target, now.addDays(-400)));
    ASSERT_TRUE(QFile::link(target, QDir(logDir).filePath("nginx.log-20210101.gz")));

    backend->rotate();
    ASSERT_TRUE(waitForCompressions(1)) << qPrintable(capture.joined());
    ASSERT_TRUE(capture.contains(3855)) << qPrintable(capture.joined());

    ASSERT_TRUE(capture.contains(3857)) << qPrintable(capture.joined());
    // One deletion shows that neither the others nor the link were counted among the 31.
    EXPECT_EQ(capture.find(3857)->field("deleted files"), "1");
    const QStringList left = logFiles();
    EXPECT_FALSE(left.contains(ours.first()));
    for (int i = 1; i < ours.size(); ++i)
        EXPECT_TRUE(left.contains(ours.at(i))) << qPrintable(ours.at(i));
    EXPECT_TRUE(left.contains("nginx.log-" + kDate + ".gz"));
    for (const QString &name : others)
        EXPECT_TRUE(left.contains(name)) << qPrintable(name);
    // The link is still there and still a link, so it was neither deleted nor replaced.
    EXPECT_TRUE(QFileInfo(QDir(logDir).filePath("nginx.log-20210101.gz")).isSymLink());
    EXPECT_EQ(readFile(target), "target");
}

TEST_F(RotationTest, FailedCompressionRemovesPartialArchiveAndKeepsRotatedLog)
{
    // The script writes to its fourth argument, where the test expects the archive path, then
    // exits 2, leaving a partial archive behind.
    backend->compressorProgram = script("failing-7z", "printf partial > \"$4\"\nexit 2\n");
    ASSERT_TRUE(request("/kept"));
    backend->rotate();
    ASSERT_TRUE(waitForCompressions(1)) << qPrintable(capture.joined());

    const QString rotated = logPath + "-" + kDate + ".log";
    ASSERT_TRUE(capture.contains(3854));
    EXPECT_EQ(capture.find(3854)->field("path"), rotated);
    // The partial archive is gone while the rotated .log and the live log remain.
    EXPECT_FALSE(QFileInfo::exists(logPath + "-" + kDate + ".gz"));
    EXPECT_TRUE(readFile(rotated).contains("/kept"));
    EXPECT_TRUE(QFileInfo::exists(logPath));
    EXPECT_FALSE(capture.contains(3855));
    EXPECT_FALSE(capture.contains(3857));
}

TEST_F(RotationTest, CompressorThatCannotStartIsReportedAsFailed)
{
    // A program that cannot be started is reported like a failed compression, through a 3854
    // entry, and the rotated log is kept.
    backend->compressorProgram = QDir(m_root.path()).filePath("no-such-compressor");
    backend->rotate();
    ASSERT_TRUE(waitForCompressions(1)) << qPrintable(capture.joined());
    EXPECT_TRUE(capture.contains(3854));
    EXPECT_TRUE(QFileInfo::exists(logPath + "-" + kDate + ".log"));
}

// Every way a rotation stops before moving anything leaves the folder as it
// was.
TEST_F(RotationTest, CancelledRotationMovesNothing)
{
    // id is the entry that ends the case; waits is how many 3843 entries must come before it.
    struct Case
    {
        const char *name;
        quint64 id;
        int waits;
    };
    const Case cases[] = {
        {"no log file", 3858, 0},
        {"no pid file", 3844, 5},
    };
    const QString pidFile = backend->pidFilePath();
    const QString pidAside = pidFile + ".aside";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Only entries logged after this point belong to this case.
        const int from = capture.entries().size();
        // Hides either the log or the pid file, depending on the case.
        if (c.id == 3858)
            ASSERT_TRUE(QFile::rename(logPath, logPath + ".aside"));
        else
            ASSERT_TRUE(QFile::rename(pidFile, pidAside));
        const QStringList before = logFiles();

        backend->rotate();

        // rotate() blocks until the slot has ended, so the folder can be compared at once.
        EXPECT_EQ(logFiles(), before);
        const QVector<test::LogEntry> entries = capture.entries().mid(from);
        // Nothing may be logged beyond the waits and the final entry.
        ASSERT_EQ(entries.size(), c.waits + 1) << qPrintable(capture.joined());
        for (int i = 0; i < c.waits; ++i)
            EXPECT_EQ(entries.at(i).id, 3843u);
        const test::LogEntry &last = entries.last();
        EXPECT_EQ(last.id, c.id);
        EXPECT_EQ(last.level, Log::LevelInfo);
        EXPECT_EQ(last.category, "common.rest");
        // Puts the hidden file back so that the next case, and TearDown, find the setup intact.
        if (c.id == 3858) {
            EXPECT_EQ(last.field("path"), logPath);
            ASSERT_TRUE(QFile::rename(logPath + ".aside", logPath));
        } else {
            EXPECT_EQ(last.field("pidfile"), pidFile);
            ASSERT_TRUE(QFile::rename(pidAside, pidFile));
        }
    }
}

TEST_F(RotationTest, RotationWhileCompressingIsSkippedBeforeAnythingMoves)
{
    const QString release = QDir(m_root.path()).filePath("release");
    // The script waits for the release file, up to 600 sleeps of 0.1 s, about a minute, then runs
    // the real compressor with the same arguments, keeping the first compression pending.
    backend->compressorProgram = script(
        "slow-7z", "i=0\nwhile [ ! -e '" + QFile::encodeName(release) + "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                   "exec /usr/bin/7z \"$@\"\n");
    ASSERT_TRUE(request("/first"));
    backend->rotate();
    ASSERT_TRUE(reopened());
    ASSERT_TRUE(request("/second"));
    const QStringList during = logFiles();

    // The second rotation runs while the first compression is still pending.
    backend->rotate();

    ASSERT_TRUE(capture.contains(7150)) << qPrintable(capture.joined());
    EXPECT_EQ(capture.find(7150)->level, Log::LevelInfo);
    // Nothing moved: the live log still holds "/second" and no new rotated file exists.
    EXPECT_EQ(logFiles(), during);
    EXPECT_TRUE(readFile(logPath).contains("/second"));

    ASSERT_TRUE(writeFile(release, ""));
    // Releasing lets the first compression finish; only its result is counted.
    ASSERT_TRUE(waitForCompressions(1)) << qPrintable(capture.joined());
    EXPECT_EQ(count(3855), 1);
    EXPECT_TRUE(gunzip(logPath + "-" + kDate + ".gz").contains("/first"));
    // Exactly the live log and one archive remain, which shows that the skipped rotation left
    // nothing behind.
    EXPECT_EQ(logFiles(), (QStringList{"nginx.log", "nginx.log-" + kDate + ".gz"}));
}

// With no master to signal, the reopen fails; the re-created log blocks the
// rename back, and both files stay rather than one replacing the other.
TEST_F(RotationTest, FailedReopenKeepsRotatedLogWhenRollbackIsBlocked)
{
    const QString pidFile = backend->pidFilePath();
    // Kept so that the real pid can be written back right after the rotation.
    const QByteArray realPid = readFile(pidFile);
    ASSERT_TRUE(request("/before"));
    // Above any pid the kernel hands out, so no process is signalled.
    ASSERT_TRUE(writeFile(pidFile, QByteArray::number(INT_MAX) + "\n"));

    backend->rotate();
    // Safe to restore here because rotate() has returned only once the whole slot, retries
    // included, has ended.
    ASSERT_TRUE(writeFile(pidFile, realPid));

    // Ten entries each of 3849 and 3851, with a warning-level 3850 carrying a non-empty error
    // between them.
    EXPECT_EQ(count(3849), 10);
    ASSERT_TRUE(capture.contains(3850));
    EXPECT_EQ(capture.find(3850)->level, Log::LevelWarning);
    EXPECT_FALSE(capture.find(3850)->field("error").isEmpty());
    EXPECT_EQ(count(3851), 10);
    ASSERT_TRUE(capture.contains(3852));
    // The rotated file is kept under its dated .log name and still holds the request made before
    // the rotation.
    EXPECT_EQ(capture.find(3852)->field("renamed path"), logPath + "-" + kDate + ".log");
    EXPECT_TRUE(readFile(logPath + "-" + kDate + ".log").contains("/before"));
    EXPECT_TRUE(QFileInfo::exists(logPath));
    // No 3853 entry is logged.
    EXPECT_FALSE(capture.contains(3853));
}

} // namespace
