// The stream output on real files in a private folder, with a clock the test
// moves, and the real /usr/bin/7z for the rotated files.
#include "common/log/arcsightcefformatter.h"
#include "common/log/logger.h"
#include "common/log/streamformatter.h"
#include "common/log/streamoutput.h"
#include "qstring_printer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sys/stat.h>

namespace {

// Milliseconds, because every clock shift goes through addMSecs: 24 * 3600 * 1000 = 86,400,000.
constexpr qint64 day = 24 * 3600 * 1000;
// Read by testClock on each call, so setting it moves the time seen by every output and formatter
// built with testClock. SetUp resets it to 0 so that one test's shift does not carry into the
// next.
std::atomic<qint64> clockOffset{0};
// Real time plus the offset. Rotation tests move it forward instead of waiting.
QDateTime testClock() { return QDateTime::currentDateTime().addMSecs(clockOffset.load()); }

// A file that can't be opened reads as an empty array, so a missing file compares like an empty
// one.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The final newline leaves an empty last element, which is dropped. For example, "a\nb\n" gives
// {"a", "b"} and an empty file gives an empty list.
QStringList lines(const QString &path)
{
    QStringList result = QString::fromUtf8(readAll(path)).split('\n');
    if (!result.isEmpty() && result.last().isEmpty())
        result.removeLast();
    return result;
}

// The note's time depends on the clock; compare what surrounds it.
QString withoutTime(const QString &line) { return line.left(9) + line.mid(33); }

// Waits for the detached compressor, then answers what the archive holds.
QByteArray decompressed(const QString &gz)
{
    // Polls up to 150 times, 100 ms apart (about 15 s). It waits until the archive is non-empty,
    // then extracts it to standard output.
    for (int attempt = 0; attempt < 150; ++attempt) {
        if (QFileInfo(gz).size() > 0) {
            QProcess unpack;
            unpack.start("/usr/bin/7z", {"x", "-so", gz});
            // An archive still being written makes 7z fail or exit non-zero, and the loop then
            // retries. Only a clean run returns content.
            if (unpack.waitForFinished(10000) && unpack.exitStatus() == QProcess::NormalExit
                && unpack.exitCode() == 0)
                return unpack.readAllStandardOutput();
        }
        QThread::msleep(100);
    }
    // A value no log content equals, so a missing archive shows up readably in the failed
    // comparison.
    return QByteArray("<no archive>");
}

// Subtracting clockOffset undoes the shift testClock adds, so the result is real time plus offset,
// in the yyyyMMdd form used in rotated names. For example, dateOf(day) is tomorrow's date whatever
// the current offset.
QString dateOf(qint64 offset) { return testClock().addMSecs(offset - clockOffset.load()).toString("yyyyMMdd"); }

// Each test gets its own temporary folder with the log at core.log inside it.
class StreamOutputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An ASSERT in SetUp stops the test before any output touches an invalid path.
        ASSERT_TRUE(m_dir.isValid());
        clockOffset = 0;
        m_path = m_dir.filePath("core.log");
    }
    void TearDown() override
    {
        // Removes any output a test handed to the Logger, taking the write lock that clearOutputs
        // requires.
        QWriteLocker lock(&Log::loggerLock);
        Log::Logger::instance().clearOutputs(lock);
    }

    // Installs testClock right after opening, so the output's day count follows clockOffset.
    std::unique_ptr<Log::StreamOutput> open(Log::LogFormatter *formatter = new Log::StreamFormatter)
    {
        std::unique_ptr<Log::StreamOutput> out(Log::StreamOutput::openFile(m_path, formatter, true));
        out->setClock(testClock);
        return out;
    }
    // Only rotated plain logs match, sorted by name. Archives (.gz) and the live core.log are
    // excluded.
    QStringList rotatedLogs() const
    {
        return QDir(m_dir.path()).entryList({"core.log-*.log"}, QDir::Files, QDir::Name);
    }

    QTemporaryDir m_dir;
    QString m_path;
};

// Existing content is kept, non-ASCII text lands as UTF-8, and a literal %1 is not substituted.
TEST_F(StreamOutputTest, AppendsEveryLineAtOnceInUtf8WithoutByteOrderMark)
{
    {
        QFile f(m_path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("earlier\n");
    }
    auto out = open();
    out->write(2, QString::fromUtf8("Grüße € %1"));
    // An exact byte comparison proves there is no byte order mark before the first entry and no
    // argument expansion.
    EXPECT_EQ(readAll(m_path), QByteArray("earlier\n") + QString::fromUtf8("Grüße € %1").toUtf8() + "\n");
    out->write(2, "second");
    // The lines are earlier, the UTF-8 line and second. Without a clock shift, nothing rotates.
    EXPECT_EQ(lines(m_path).size(), 3);
    EXPECT_TRUE(rotatedLogs().isEmpty());
}

// What a zone name or a JSON string may carry must not become a line of its
// own, with either line format a log file can have.
TEST_F(StreamOutputTest, EveryEntryIsOneLineWhateverItsTextHolds)
{
    // make is a factory because each format's pass opens a new output with a new formatter.
    struct Format
    {
        const char *name;
        std::function<Log::LogFormatter *()> make;
    };
    const std::vector<Format> formats{
        {"plain", [] { return new Log::StreamFormatter; }},
        {"CEF",
         [] { return new Log::ArcSightCEFFormatter(std::make_unique<Log::CEFFormatter>(testClock), testClock); }},
    };
    // A newline followed by text shaped like an ERROR entry, ending in CR LF. Written verbatim, it
    // would add a fake line.
    const QString forged = "x\n[ERROR  ] 2026.01.01 00:00:00.000: (core.main) forged [msgid: 1]\r\n";
    // Carries an embedded NUL and an ESC control sequence.
    const QString nul = QStringLiteral("{\"name\": \"a") + QChar(0) + "b\"}\x1b[2J";
    for (const Format &f : formats) {
        SCOPED_TRACE(f.name);
        // Starts each format from an empty file so the three-line count holds per format.
        QFile::remove(m_path);
        {
            auto out = open(f.make());
            out->log(2, 4100, "core.main", "Zone stored", {logField("zone", forged)});
            out->log(3, 4101, "core.main", "Bad request: " + nul, {logField("body", nul)});
            // The forged text appears in the source, the message and the field name all at once.
            out->log(2, 4102, "core.main" + forged, forged, {logField(forged, "v")});
        }
        const QByteArray bytes = readAll(m_path);
        EXPECT_FALSE(bytes.contains('\0'));
        EXPECT_FALSE(bytes.contains('\r'));
        EXPECT_FALSE(bytes.contains('\x1b'));
        const QStringList written = lines(m_path);
        // Exactly three lines means none of the entries was split.
        ASSERT_EQ(written.size(), 3) << bytes.toStdString();
        for (int i = 0; i < 3; ++i) {
            // Each line carries its own msgid (4100, 4101, 4102). No line starts with "[ERROR", so
            // the forged text never began a line.
            EXPECT_TRUE(written.at(i).contains(QString::number(4100 + i))) << written.at(i).toStdString();
            EXPECT_FALSE(written.at(i).startsWith("[ERROR")) << written.at(i).toStdString();
        }
    }
}

// The parent folder "missing" does not exist, so opening must throw. The delete only runs if
// openFile wrongly returns.
TEST_F(StreamOutputTest, OpenFailuresThrowCantOpenFile)
{
    const QString path = m_dir.filePath("missing/core.log");
    try {
        delete Log::StreamOutput::openFile(path, new Log::StreamFormatter, true);
        ADD_FAILURE() << "no exception";
    } catch (const Log::LoggerCantOpenFile &e) {
        EXPECT_TRUE(e.message().startsWith("Can't open log file for writing: " + path + ", error: "))
            << e.message().toStdString();
        // Being longer than the fixed prefix shows that a non-empty reason follows "error: ".
        EXPECT_GT(e.message().size(), QString("Can't open log file for writing: " + path + ", error: ").size());
    }
    EXPECT_FALSE(QFile::exists(path));
}

// A 0600 file of root's outside the log folder, which a planted link aims at.
class Victim
{
public:
    // The file lives in its own temporary folder, outside the log folder, with permission bits
    // 0600.
    Victim()
    {
        QFile f(path());
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("root only\n");
        f.close();
        EXPECT_EQ(::chmod(QFile::encodeName(path()).constData(), 0600), 0);
    }
    QString path() const { return m_dir.filePath("secret"); }
    // Checks both content and permission bits; the mask 07777 drops the file-type bits from
    // st_mode.
    void expectUntouched() const
    {
        EXPECT_EQ(readAll(path()), "root only\n");
        struct stat st;
        ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }

private:
    QTemporaryDir m_dir;
};

// A symbolic link sits where the log should be. Opening must refuse it by name and leave the
// target's content and mode unchanged.
TEST_F(StreamOutputTest, LinkPlantedAtTheLogPathIsNotFollowed)
{
    const Victim victim;
    ASSERT_TRUE(QFile::link(victim.path(), m_path));
    try {
        delete Log::StreamOutput::openFile(m_path, new Log::StreamFormatter, true);
        ADD_FAILURE() << "no exception";
    } catch (const Log::LoggerCantOpenFile &e) {
        EXPECT_EQ(e.message(), "Can't open log file for writing: " + m_path + ", error: it is a symbolic link");
    }
    victim.expectUntouched();
}

TEST_F(StreamOutputTest, FolderOthersCanWriteIsRefused)
{
    // 01777 makes the folder writable by everyone (with the sticky bit). openFile must refuse it,
    // naming the folder, and create no file.
    ASSERT_EQ(::chmod(QFile::encodeName(m_dir.path()).constData(), 01777), 0);
    try {
        delete Log::StreamOutput::openFile(m_path, new Log::StreamFormatter, true);
        ADD_FAILURE() << "no exception";
    } catch (const Log::LoggerCantOpenFile &e) {
        EXPECT_EQ(e.message(), "Can't open log file for writing: " + m_path + ", error: Can't use folder "
                                   + m_dir.path() + ": it is writable by other users");
    }
    EXPECT_FALSE(QFileInfo::exists(m_path));
}

// Plants something at the log path in the gap between the rename of the old
// file and the creation of the fresh one.
class PlantingOutput : public Log::StreamOutput
{
public:
    // Built directly on an already opened QFile instead of going through openFile.
    PlantingOutput(QFile *device, std::function<void()> plant)
        : StreamOutput(device, new Log::StreamFormatter, true), m_plant(std::move(plant))
    {
    }

protected:
    // Runs the planting action instead of compressing. No 7z runs here, so the rotated log stays
    // uncompressed.
    void compressRotated(const QString &, const QString &) override { m_plant(); }

private:
    std::function<void()> m_plant;
};

TEST_F(StreamOutputTest, RotationRefusesALinkPlantedBeforeTheFreshFile)
{
    const Victim victim;
    auto *file = new QFile(m_path);
    // Opened in append mode, unbuffered, before the output takes the device.
    ASSERT_TRUE(file->open(QIODevice::Append | QIODevice::Unbuffered));
    PlantingOutput out(file, [&] { ASSERT_TRUE(QFile::link(victim.path(), m_path)); });
    out.setClock(testClock);
    // "before" goes into the file at real time, so no rotation is due yet.
    out.write(2, "before");

    clockOffset = day;
    testing::internal::CaptureStderr();
    // The due write lands in the old file, then rotation renames it. The plant puts the link at
    // the path, and creating the fresh file fails.
    out.write(2, "due");
    out.write(2, "dropped");
    const std::string err = testing::internal::GetCapturedStderr();

    // Exactly one stderr line, so the dropped write raised no second report.
    EXPECT_EQ(err, "Can't open log file for writing: " + m_path.toStdString() + ", error: File exists\n");
    victim.expectUntouched();
    EXPECT_TRUE(QFileInfo(m_path).isSymLink());
    // The renamed log holds the two lines written before rotation. The link stays at the log path.
    ASSERT_EQ(rotatedLogs().size(), 1);
    EXPECT_EQ(readAll(m_dir.filePath(rotatedLogs().at(0))), "before\ndue\n");
}

TEST_F(StreamOutputTest, FolderOpenedSinceTheFileWasOpenedIsNotRotatedIn)
{
    auto out = open();
    out->write(2, "before");
    // The folder turns world-writable only after the file was opened, so the check bites at
    // rotation time, not at open.
    ASSERT_EQ(::chmod(QFile::encodeName(m_dir.path()).constData(), 0777), 0);
    clockOffset = day;
    out->write(2, "due");
    out->write(2, "after");
    const QStringList written = lines(m_path);
    // The lines are before, due, the warning note and after.
    ASSERT_EQ(written.size(), 4);
    // withoutTime drops the timestamp columns. The note goes into the current file with msgid
    // 3841.
    EXPECT_EQ(withoutTime(written.at(2)), "[WARNING]: (common.logger) Failed to rotate log. Can't use folder "
                                              + m_dir.path() + ": it is writable by other users [msgid: 3841]");
    EXPECT_EQ(written.at(3), "after");
    EXPECT_TRUE(rotatedLogs().isEmpty());
}

TEST_F(StreamOutputTest, RotatesAfterADayThroughTheLoggerAndCompressesWith7z)
{
    // release hands the output to the Logger. Its pointer stays in use afterwards to read
    // createdTime.
    auto *out = open().release();
    {
        QWriteLocker lock(&Log::loggerLock);
        Log::Logger::instance().clearOutputs(lock);
        Log::Logger::instance().addOutput(lock, out, Log::LevelInfo, {});
    }
    VRK_LOG(Log::LevelInfo, 100, "a.b", "first %1", logField("k", "%2"));
    // One second short of a day does not rotate yet.
    clockOffset = day - 1000;
    VRK_LOG(Log::LevelInfo, 101, "a.b", "second");
    ASSERT_TRUE(rotatedLogs().isEmpty());

    clockOffset = day;
    // These values bracket the rotation so that createdTime can be checked against the moment it
    // happened.
    const qint64 rotationStart = testClock().toMSecsSinceEpoch();
    VRK_LOG(Log::LevelWarning, 102, "a.b", "third");
    const qint64 rotationEnd = testClock().toMSecsSinceEpoch();
    // The rotated name is the log path plus the shifted date. base also names the .gz beside it.
    const QString base = m_path + "-" + dateOf(day);
    ASSERT_EQ(rotatedLogs(), QStringList{"core.log-" + dateOf(day) + ".log"});

    const QStringList rotated = lines(base + ".log");
    // first, second and third, since the line that crosses the day is written before the file is
    // renamed.
    ASSERT_EQ(rotated.size(), 3);
    // mid(33) skips the level tag and timestamp. Neither %1 nor %2 is expanded.
    EXPECT_EQ(rotated.at(0).mid(33), ": (a.b) first %1, k='%2' [msgid: 100]");
    EXPECT_EQ(withoutTime(rotated.at(2)), "[WARNING]: (a.b) third [msgid: 102]");

    VRK_LOG(Log::LevelInfo, 103, "a.b", "fourth");
    const QStringList fresh = lines(m_path);
    ASSERT_EQ(fresh.size(), 2);
    // The fresh file opens with the success note (msgid 3842), then the next entry.
    EXPECT_EQ(withoutTime(fresh.at(0)), "[INFO   ]: (common.logger) Rotate log successfully [msgid: 3842]");
    EXPECT_EQ(withoutTime(fresh.at(1)), "[INFO   ]: (a.b) fourth [msgid: 103]");
    // The next day is counted from the rotation.
    EXPECT_GE(out->createdTime(), rotationStart);
    EXPECT_LE(out->createdTime(), rotationEnd);

    // decompressed waits for the detached 7z to finish before comparing.
    EXPECT_EQ(decompressed(base + ".gz"), readAll(base + ".log"));
}

TEST_F(StreamOutputTest, CountsTheDayFromTheFileCreationNotFromTheOutput)
{
    {
        // 23 hours ahead. createdTime comes from the file's birth time, which is real time now.
        clockOffset = day - 3600 * 1000;
        auto out = open();
        EXPECT_EQ(out->createdTime(), QFileInfo(m_path).birthTime().toMSecsSinceEpoch());
        out->write(2, "restart coming");
    }
    EXPECT_TRUE(rotatedLogs().isEmpty());
    // Now 25 hours after the file's birth. An output opened at this moment would not rotate if it
    // counted from its own start, but counting from the file's birth it rotates on the first
    // write.
    clockOffset = day + 3600 * 1000;
    auto out = open();
    out->write(2, "first line after restart");
    EXPECT_EQ(rotatedLogs().size(), 1);
    // The rotated file holds "restart coming" followed by this line.
    EXPECT_EQ(lines(m_dir.filePath(rotatedLogs().value(0))).value(1), "first line after restart");
}

TEST_F(StreamOutputTest, SecondRotationOfTheDayDrawsANumberAndLeftoversGo)
{
    auto out = open();
    out->write(2, "one");
    QString text;
    // The first rotation has nothing old to clean up, so the returned text is empty.
    ASSERT_TRUE(out->rotate(text));
    EXPECT_EQ(text, "");
    const QString first = m_path + "-" + dateOf(0);
    // Waiting for this archive before the next rotation lets that rotation find a complete archive
    // and remove its .log.
    EXPECT_EQ(decompressed(first + ".gz"), "one\n");

    out->write(2, "two");
    ASSERT_TRUE(out->rotate(text));
    // The first rotated log has its archive now, so it is gone.
    EXPECT_FALSE(QFile::exists(first + ".log"));
    EXPECT_TRUE(QFile::exists(first + ".gz"));
    const QStringList logs = rotatedLogs();
    ASSERT_EQ(logs.size(), 1);
    // The base name for today is taken, so the second rotation adds a number of one to three
    // digits.
    const QRegularExpression numbered("^core\\.log-" + dateOf(0) + "-(\\d{1,3})\\.log$");
    const auto match = numbered.match(logs.at(0));
    ASSERT_TRUE(match.hasMatch()) << logs.at(0).toStdString();
    // A round trip through toInt rejects leading zeros; for example, "07" would come back as "7".
    EXPECT_EQ(QString::number(match.captured(1).toInt()), match.captured(1));
    EXPECT_EQ(readAll(m_dir.filePath(logs.at(0))), "two\n");
}

TEST_F(StreamOutputTest, LeftoverLogGoesOnlyWhenItsArchiveIsComplete)
{
    auto touch = [&](const QString &name, const QByteArray &content) {
        QFile f(m_dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    };
    // The archive name is the log name with ".log" (four characters) replaced by ".gz".
    auto compress = [&](const QString &log) {
        QProcess zip;
        zip.start(QStringLiteral("/usr/bin/7z"),
                  {"a", "-tgzip", m_dir.filePath(log.chopped(4) + ".gz"), m_dir.filePath(log)});
        ASSERT_TRUE(zip.waitForFinished(30000));
        ASSERT_EQ(zip.exitCode(), 0);
    };
    // An empty archive beside this log: after rotation the log is kept and the empty archive is
    // deleted.
    touch("core.log-20200101.log", "kept");
    touch("core.log-20200101.gz", "");
    // A complete archive exists, so this log is removed.
    touch("core.log-20200102.log", QByteArray(5000, 'c'));
    compress("core.log-20200102.log");
    // A copy cut short, as 7z leaves it when it is killed half-way.
    touch("core.log-20200103.log", QByteArray(5000, 'd'));
    compress("core.log-20200103.log");
    {
        QFile cut(m_dir.filePath("core.log-20200103.gz"));
        // Drops the last 3 bytes so the archive ends early. Both the archive and its log must
        // survive.
        ASSERT_TRUE(cut.resize(cut.size() - 3));
    }
    auto out = open();
    QString text;
    ASSERT_TRUE(out->rotate(text));
    EXPECT_TRUE(QFile::exists(m_dir.filePath("core.log-20200101.log")));
    EXPECT_FALSE(QFile::exists(m_dir.filePath("core.log-20200101.gz")));
    EXPECT_FALSE(QFile::exists(m_dir.filePath("core.log-20200102.log")));
    EXPECT_TRUE(QFile::exists(m_dir.filePath("core.log-20200102.gz")));
    EXPECT_TRUE(QFile::exists(m_dir.filePath("core.log-20200103.log")));
    EXPECT_TRUE(QFile::exists(m_dir.filePath("core.log-20200103.gz")));
}

TEST_F(StreamOutputTest, KeepsTheTwentyNineNewestArchives)
{
    const QDateTime start = QDateTime::currentDateTime().addDays(-100);
    QStringList names;
    for (int i = 0; i < 40; ++i) {
        // The names run from core.log-20000000 to core.log-20000039, with i zero-padded to four
        // digits.
        const QString name = QStringLiteral("core.log-2000%1.gz").arg(i, 4, 10, QLatin1Char('0'));
        QFile f(m_dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
        // Pushes the buffered byte to disk before setting the time, so a later write cannot move
        // the modification time.
        f.flush();
        // Modification order differs from name order on purpose.
        ASSERT_TRUE(f.setFileTime(start.addSecs((i * 7) % 40 * 60), QFileDevice::FileModificationTime));
        names << name;
    }
    auto out = open();
    QString text;
    ASSERT_TRUE(out->rotate(text));
    // The archive of this rotation is usually not there yet when the old
    // ones are counted (7z runs detached); when it is, it is the newest and
    // one more old one goes. It may appear any time after the count.
    const QString prefix = QStringLiteral("Cleanup old rotated log, deleted files: ");
    // Forty old archives minus 29 kept gives 11 deleted, or 12 when this rotation's own archive is
    // already counted among the newest.
    ASSERT_TRUE(text == prefix + "11" || text == prefix + "12") << text.toStdString();
    const int deleted = text.mid(prefix.size()).toInt();
    if (deleted == 12) {
        EXPECT_TRUE(QFile::exists(m_path + "-" + dateOf(0) + ".gz"));
    }
    for (int i = 0; i < 40; ++i) {
        // For example, i = 0 gets minute 0, age 39, the oldest. i = 17 gets 119 % 40 = 39, age 0,
        // the newest.
        const int age = 39 - (i * 7) % 40; // 0 = newest
        // With 11 deleted, ages 0 to 28 remain; with 12 deleted, ages 0 to 27. Deletion follows
        // modification time, not name.
        EXPECT_EQ(QFile::exists(m_dir.filePath(names.at(i))), age < 40 - deleted) << names.at(i).toStdString();
    }
}

TEST_F(StreamOutputTest, NoFreeNameLeavesTheFileInUseWithAPlainWarningNote)
{
    const QString base = m_path + "-" + dateOf(day);
    // Opening a temporary QFile for writing creates an empty file, which closes at the end of the
    // statement.
    QFile(base + ".log").open(QIODevice::WriteOnly);
    // Occupies the base name and every numbered variant from 0 to 999, the whole
    // one-to-three-digit range.
    for (int i = 0; i < 1000; ++i)
        QFile(base + "-" + QString::number(i) + ".log").open(QIODevice::WriteOnly);
    // The notes stay plain also under a CEF formatter.
    auto out = open(new Log::ArcSightCEFFormatter(std::make_unique<Log::CEFFormatter>(testClock), testClock));
    clockOffset = day;
    out->write(2, "due");
    const QStringList written = lines(m_path);
    ASSERT_EQ(written.size(), 2);
    // The entry is written first, then rotation is attempted and fails.
    EXPECT_TRUE(written.at(0).startsWith("due"));
    EXPECT_EQ(withoutTime(written.at(1)),
              "[WARNING]: (common.logger) Failed to rotate log. Can't find new name for rotated log [msgid: 3841]");
    out->write(2, "still here");
    // The output keeps appending to the same file after the failure.
    EXPECT_EQ(lines(m_path).size(), 3);
}

TEST_F(StreamOutputTest, FailedRenameKeepsWritingAndWaitsAnotherDay)
{
    auto out = open();
    out->write(2, "before");
    // Removes the path while the output still holds the file open, so the rename at rotation
    // fails.
    ASSERT_TRUE(QFile::remove(m_path));
    clockOffset = day;
    out->write(2, "due");
    out->write(2, "after");
    const QStringList written = lines(m_path);
    // "before" and "due" went to the removed file. The path now holds only the note and "after".
    ASSERT_EQ(written.size(), 2);
    // There is only one note, so the write of "after" did not retry rotation.
    EXPECT_EQ(withoutTime(written.at(0)), "[WARNING]: (common.logger) Failed to rotate log. Can't rename file [msgid: 3841]");
    EXPECT_EQ(written.at(1), "after");
    EXPECT_TRUE(rotatedLogs().isEmpty());
}

TEST_F(StreamOutputTest, ReopenFailureNeverThrowsAndIsReportedOnce)
{
    const QString folder = m_dir.filePath("logs");
    ASSERT_TRUE(QDir().mkpath(folder));
    // Changed before open(), so the output is created inside the subfolder that is deleted below.
    m_path = folder + "/core.log";
    {
        QWriteLocker lock(&Log::loggerLock);
        Log::Logger::instance().clearOutputs(lock);
        Log::Logger::instance().addOutput(lock, open().release(), Log::LevelInfo, {});
    }
    VRK_LOG(Log::LevelInfo, 100, "a.b", "before");
    ASSERT_TRUE(QDir(folder).removeRecursively());

    testing::internal::CaptureStderr();
    clockOffset = day;
    // Rotation finds its folder gone and cannot reopen. Logging must not throw through VRK_LOG.
    EXPECT_NO_THROW(VRK_LOG(Log::LevelInfo, 101, "a.b", "due"));
    EXPECT_NO_THROW(VRK_LOG(Log::LevelInfo, 102, "a.b", "lost"));
    // Two more days pass, and the later write still adds no second report.
    clockOffset = 3 * day;
    EXPECT_NO_THROW(VRK_LOG(Log::LevelInfo, 103, "a.b", "lost too"));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string expected = "Can't open log file for writing: " + m_path.toStdString() + ", error: ";
    // The first find must be at 0 and there must be no later match, so stderr starts with the
    // message and holds it once.
    EXPECT_EQ(err.find(expected), 0u) << err;
    EXPECT_EQ(err.find(expected, 1), std::string::npos) << err;
    // A single newline means a single stderr line in all.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(QFile::exists(m_path));
}

TEST_F(StreamOutputTest, StandardOutputNeverRotates)
{
    testing::internal::CaptureStdout();
    {
        std::unique_ptr<Log::StreamOutput> out(Log::StreamOutput::openStdout(new Log::StreamFormatter));
        out->setClock(testClock);
        // -1 stands for no file creation time on standard output.
        EXPECT_EQ(out->createdTime(), -1);
        // 400 days ahead still causes no rotation for the console.
        clockOffset = 400 * day;
        out->log(2, 7, "a.b", "to the console", {});
        out->log(2, 8, "a.b", "again", {});
    }
    const QStringList printed = QString::fromStdString(testing::internal::GetCapturedStdout()).split('\n');
    // Two lines plus the empty element after the final newline.
    ASSERT_EQ(printed.size(), 3);
    EXPECT_EQ(withoutTime(printed.at(0)), "[INFO   ]: (a.b) to the console [msgid: 7]");
    EXPECT_EQ(withoutTime(printed.at(1)), "[INFO   ]: (a.b) again [msgid: 8]");
    EXPECT_EQ(printed.at(2), "");
}

} // namespace
