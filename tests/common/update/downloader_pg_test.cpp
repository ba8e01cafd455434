// Update cycles against a loopback update source: the metadescriptor, the
// package descriptors, archives and single files served by a scripted HTTP
// server, fetched by a real HttpDownloader and handed to a running pool on
// the real dbpg module.

#include "common/network/httpdownloader.h"
#include "common/log/qstring_printer.h"
#include "common/update/acceptedoffer.h"
#include "common/update/packagedatabase.h"
#include "common/update/updatedownloader.h"
#include "support/gzip_zeros.h"
#include "support/log_capture.h"
#include "support/scripted_http_server.h"
#include "support/unasked_answers.h"
#include "support/wait_until.h"
#include "transfer_fixture.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

using test::HttpScript;
using test::kDatabase;
using test::kEngine;
using test::PackageSpec;
using vrk::update::UpdateDownloader;
namespace PackageState = vrk::update::PackageState;

namespace {

// The one engine every offer in this file names; packagePath builds its URLs from it.
const QString kEngineId = QStringLiteral("scanner_1_linux");

// Returns an empty array when the file cannot be opened, so a missing file and an empty file read
// alike.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The downloader with its clock, its disk and its slots in the test's hands.
class TestDownloader : public UpdateDownloader
{
public:
    using UpdateDownloader::UpdateDownloader;
    // The thread may still be calling the overrides below.
    ~TestDownloader() override { stop(); }

    // Runs fn on the downloader's thread and returns once it ran.
    void onThread(const std::function<void()> &fn)
    {
        // Blocks until fn has run on the downloader's thread. It must not be called from that
        // thread itself, where a blocking queued call would wait on itself.
        QMetaObject::invokeMethod(this, fn, Qt::BlockingQueuedConnection);
    }
    void cycle(bool isManual)
    {
        // update_slot returns before its transfers end, so after cycle() the metadescriptor has
        // been asked for but the packages may still be arriving.
        onThread([this, isManual] { update_slot(isManual); });
    }
    struct TimerState
    {
        bool active = false;
        int interval = 0;
    };
    // Sets the interval, applies it through the slot and reads the timer inside one call on the
    // downloader's thread, so the snapshot shows exactly what the slot left.
    TimerState applyInterval(int minutes)
    {
        TimerState state;
        onThread([&] {
            setUpdateInterval(minutes);
            modifyUpdateInterval_slot();
            state = {updateTimer().isActive(), updateTimer().interval()};
        });
        return state;
    }
    void queue(const vrk::update::DownloadItem &item)
    {
        // The item is copied into the lambda, so the caller's temporary may go once the call
        // returns.
        onThread([this, item] { queueDownload(item); });
    }
    void setWindows(const QList<vrk::update::DisabledTimeWindow> &windows)
    {
        onThread([this, windows] { setDisabledWindows(windows); });
    }
    void setLimits(const vrk::update::TransferTimeLimits &limits)
    {
        onThread([this, limits] { setTransferTimeLimits(limits); });
    }

    // The bytes of each free-space question, sorted.
    QList<qint64> spaceAsked()
    {
        // Sorted, because the order in which the packages ask for space depends on which of their
        // transfers ends first.
        QMutexLocker lock(&m_askedMutex);
        QList<qint64> asked = m_asked;
        std::sort(asked.begin(), asked.end());
        return asked;
    }

    // Fake clock in milliseconds, starting at 1000000. It is atomic because the test sets it while
    // the downloader's thread reads it.
    std::atomic<qint64> now{1000000};
    // When set, every free-space question is answered no.
    std::atomic<bool> diskFull{false};

protected:
    qint64 currentMSecsSinceEpoch() const override { return now.load(); }
    // Records the byte count of each question under the mutex, because it runs on the downloader's
    // thread while the test reads the list.
    bool hasFreeDiskSpace(qint64 bytes, const QString &) override
    {
        QMutexLocker lock(&m_askedMutex);
        m_asked.append(bytes);
        return !diskFull.load();
    }

private:
    QMutex m_askedMutex;
    QList<qint64> m_asked;
};


// The fields of one package entry in a metadescriptor. The hashes default to empty and are written
// quoted as they are.
struct Offer
{
    QString engineVersion = QStringLiteral("1.0");
    QString engineDescriptorHash;
    QString databaseVersion = QStringLiteral("1.0");
    QString databaseDescriptorHash;
    // The lines before "packages"; null: a serial one above the last
    // published one and an expiry far ahead.
    QByteArray header;
};

// How one package is served; the defaults serve it whole and intact.
struct Served
{
    PackageSpec spec;
    // Runs on the descriptor text after the URLs are set and before signing, so a fault becomes
    // part of the signed document.
    std::function<void(test::DescriptorText &)> tweak;
    // Given the archive's bytes, returns the scripted answer for it; when unset, the archive is
    // served with a plain 200.
    std::function<HttpScript(const QByteArray &archive)> archiveAnswer;
};

// For example, kEngine and "scanner_1_linux" give "/pkg/scanner_1_linux/engine/", under which the
// descriptor, the archive and the files are routed.
QByteArray packagePath(int kind, const QString &engineId)
{
    return "/pkg/" + engineId.toUtf8() + (kind == kEngine ? "/engine/" : "/database/");
}

// Fixture with a scripted HTTP server as the update source and a running TestDownloader on the
// fixture's pool. It also records every file list the pool is told to copy.
class DownloaderTest : public test::TransferFixture
{
protected:
    DownloaderTest() : TransferFixture(QStringLiteral("downloader")) {}

    void SetUp() override
    {
        TransferFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(server.start());
        // "meta/metadescriptor.yml" is relative to the base URL "/", so it resolves to the
        // "/meta/metadescriptor.yml" route that publish() sets.
        pool->metadescriptorFile().url = QUrl(QStringLiteral("meta/metadescriptor.yml"));
        pool->metadescriptorFile().filePath = root.filePath(QStringLiteral("metadescriptor.yml"));
        source = std::make_unique<vrk::HttpDownloader>(server.url(QStringLiteral("/")));
        source->start();
        downloader = std::make_unique<TestDownloader>(source.get(), pool.get(), &status);
        // DirectConnection runs the lambda on whichever thread emits the signal, so the list is
        // guarded by copyMutex. Only the file names are kept; the two folders are ignored.
        QObject::connect(pool.get(), &vrk::update::UpdatePool::copyFiles_signal, pool.get(),
                         [this](QDir, QDir, QStringList files) {
                             QMutexLocker lock(&copyMutex);
                             copyLists.append(files);
                         },
                         Qt::DirectConnection);
        downloader->start();
    }

    void TearDown() override
    {
        // The source first: it drops the transfers still running, so the
        // downloader may free their files.
        if (source)
            source->stop();
        // Destroyed before the source it holds a pointer to, and both before the fixture tears
        // down the pool.
        downloader.reset();
        source.reset();
        server.stop();
        TransferFixture::TearDown();
    }

    // Serves a package under /pkg/<engine>/<kind>/; the descriptor's hash.
    QString serve(int kind, const Served &served, const QString &engineId = kEngineId)
    {
        // The descriptor names the archive as "package.zip" and each file as "files/<sha256>",
        // both relative to the descriptor's own folder, which the routes below serve.
        const QByteArray archive = archiveOf(kind, served.spec);
        test::DescriptorText d = describe(kind, engineId, served.spec, archive);
        d.archive.url = QStringLiteral("package.zip");
        for (vrk::update::FileInfo &file : d.files)
            file.url = QStringLiteral("files/") + file.hash;
        if (served.tweak)
            served.tweak(d);
        const QByteArray descriptor = test::signedDescriptor(d.document());
        const QByteArray prefix = packagePath(kind, engineId);
        server.route(prefix + "packagedescriptor.yml",
                     [descriptor](const test::HttpRequest &, int) { return HttpScript::ok(descriptor); });
        // The script is built once, so every request for the archive gets the same answer.
        const HttpScript archiveScript = served.archiveAnswer ? served.archiveAnswer(archive) : HttpScript::ok(archive);
        server.route(prefix + "package.zip", [archiveScript](const test::HttpRequest &, int) { return archiveScript; });
        for (const auto &file : served.spec.files) {
            const QByteArray bytes = file.second;
            server.route(prefix + "files/" + test::sha256Hex(bytes).toUtf8(),
                         [bytes](const test::HttpRequest &, int) { return HttpScript::ok(bytes); });
        }
        // The hash of the signed descriptor bytes, which is the value an offer must carry for this
        // descriptor to be taken.
        return test::sha256Hex(descriptor);
    }

    void publish(const Offer &offer, bool sign = true)
    {
        using Q = test::DescriptorText;
        QByteArray doc = offer.header;
        // A null header advances lastSerial, so the first such call publishes serial 1. A given
        // header leaves lastSerial unchanged.
        if (offer.header.isNull())
            doc = "serial: " + QByteArray::number(++lastSerial) + "\nexpires: 2100-01-01T00:00:00Z\n";
        doc += "packages:\n";
        doc += "  - engine_id: " + Q::quoted(kEngineId) + "\n";
        doc += "    engine_version: " + Q::quoted(offer.engineVersion) + "\n";
        // mid(1) drops the leading slash, giving a URL relative to the update source, such as
        // "pkg/scanner_1_linux/engine/packagedescriptor.yml".
        doc += "    engine_descriptor_url: " + Q::quoted(QString::fromUtf8(packagePath(kEngine, kEngineId).mid(1) + "packagedescriptor.yml"))
            + "\n";
        doc += "    database_version: " + Q::quoted(offer.databaseVersion) + "\n";
        doc += "    engine_descriptor_hash: " + Q::quoted(offer.engineDescriptorHash) + "\n";
        doc += "    database_descriptor_url: "
            + Q::quoted(QString::fromUtf8(packagePath(kDatabase, kEngineId).mid(1) + "packagedescriptor.yml")) + "\n";
        doc += "    database_descriptor_hash: " + Q::quoted(offer.databaseDescriptorHash) + "\n";
        // Unsigned offers are still wrapped as one YAML document, so only the missing signature
        // tells them apart.
        const QByteArray body = sign ? test::signedDescriptor(doc) : "---\n" + doc + "...\n";
        server.route("/meta/metadescriptor.yml", [body](const test::HttpRequest &, int) { return HttpScript::ok(body); });
        // Kept so a test can serve the same bytes through another route.
        published = body;
    }

    // Both packages of kEngineId served intact and offered.
    void publishBoth(const Served &engine = Served(), const Served &database = Served())
    {
        Offer offer;
        offer.engineDescriptorHash = serve(kEngine, engine);
        offer.databaseDescriptorHash = serve(kDatabase, database);
        publish(offer);
    }

    // The state of the newest row of the kind, -1 when there is none.
    int lastState(int kind)
    {
        const auto all = rows(kind);
        return all.isEmpty() ? -1 : all.last().value(2).toInt();
    }
    QString lastFolder(int kind)
    {
        const auto all = rows(kind);
        // The absolute folder of the newest row under its kind's base folder, or an empty string
        // when the kind has no rows.
        return all.isEmpty() ? QString() : baseDir(kind).filePath(all.last().value(1));
    }

    // Requires all three conditions, because pending transfers and the status flags are not
    // cleared at the same moment.
    bool idle() { return downloader->pendingCount() == 0 && !status.updating.load() && !status.downloading.load(); }

    // Requests counted on the route serve() made for that file, which is keyed by the hash of its
    // bytes.
    int fileHits(int kind, const QByteArray &bytes)
    {
        return server.hits(packagePath(kind, kEngineId) + "files/" + test::sha256Hex(bytes).toUtf8());
    }

    // What a whole package needs on disk: its archive and all its files.
    static qint64 wholePackageSize(int kind, const PackageSpec &spec)
    {
        qint64 size = archiveOf(kind, spec).size();
        for (const auto &file : spec.files)
            size += file.second.size();
        return size;
    }

    QList<QStringList> copies()
    {
        // Returns a copy taken under the lock, since the pool's thread may still append.
        QMutexLocker lock(&copyMutex);
        return copyLists;
    }

    test::LogCapture capture;
    test::ScriptedHttpServer server;
    std::unique_ptr<vrk::HttpDownloader> source;
    vrk::update::UpdateStatus status;
    std::unique_ptr<TestDownloader> downloader;
    // The serial the database holds for the update source; -1 without a
    // row, -2 when more than the one source has a row.
    qint64 storedSerial()
    {
        // Reads every row of the accepted-offer table, so a second source's row shows up as -2
        // rather than being hidden.
        const auto rows = pg().query(dbname, QStringLiteral("SELECT serial FROM engine.accepted_offer"));
        if (rows.size() > 1)
            return -2;
        return rows.isEmpty() ? -1 : rows.first().value(0).toLongLong();
    }

    QString recordFile() const
    {
        // The path AcceptedOffer derives from the metadescriptor's path. The record-file tests
        // plant their files there.
        return vrk::update::AcceptedOffer::filePathBeside(pool->metadescriptorFile().filePath);
    }

    int logged(quint64 id) const
    {
        // Counts matching entries, where contains() only tells whether one exists.
        const auto entries = capture.entries();
        return int(std::count_if(entries.begin(), entries.end(), [id](const auto &e) { return e.id == id; }));
    }

    QMutex copyMutex;
    QList<QStringList> copyLists;
    // Starts at 0, so the first offer published without a header carries serial 1.
    qint64 lastSerial = 0;
    // The metadescriptor publish() served last.
    QByteArray published;
};

TEST_F(DownloaderTest, CycleFetchesEngineArchiveAndDatabaseFilesUntilBothAreDownloaded)
{
    publishBoth();
    downloader->cycle(true);
    // cycle() returns only after update_slot ran, so the start is already stamped with the fake
    // clock's initial 1000000.
    EXPECT_EQ(status.lastUpdateStart.load(), 1000000);

    ASSERT_TRUE(test::waitUntil([&] {
        return lastState(kEngine) == PackageState::Downloaded && lastState(kDatabase) == PackageState::Downloaded
            && idle();
    })) << capture.joined().toStdString();
    EXPECT_EQ(rows(kEngine).size(), 1);
    EXPECT_EQ(rows(kDatabase).size(), 1);
    EXPECT_TRUE(QFile::exists(QDir(lastFolder(kEngine)).filePath(QStringLiteral("package.zip"))));
    for (const auto &file : PackageSpec().files)
        EXPECT_TRUE(QFile::exists(QDir(lastFolder(kDatabase)).filePath(test::sha256Hex(file.second))));
    EXPECT_TRUE(capture.contains(622));
    EXPECT_EQ(capture.find(2320)->level, Log::LevelInfo);
    // One question per package for its whole size, because neither package has files to reuse.
    // Both lists are sorted before comparison.
    QList<qint64> needed{wholePackageSize(kEngine, PackageSpec()), wholePackageSize(kDatabase, PackageSpec())};
    std::sort(needed.begin(), needed.end());
    EXPECT_EQ(downloader->spaceAsked(), needed);
    EXPECT_FALSE(capture.contains(838));
}

// An engine whose database package is already in production, offered a new
// version of it: unchanged files are copied from the old folder.
class IncrementalTest : public DownloaderTest
{
protected:
    // Adds a production engine package and a production database package holding the three old
    // files. The old database folder is kept for the test that rewrites its row.
    void SetUp() override
    {
        DownloaderTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        addEnginePackage(kEngineId, PackageState::Production);
        oldFolder = addDatabasePackage(kEngineId, PackageState::Production, PackageSpec::withFiles(oldFiles));
    }

    // Offers database version 2.0 with the given files. The engine entry keeps the Offer defaults.
    void offerDatabase(const test::NamedBytes &files)
    {
        Served database;
        database.spec = PackageSpec::withFiles(files);
        database.spec.version = QStringLiteral("2.0");
        Offer offer;
        offer.databaseVersion = QStringLiteral("2.0");
        offer.databaseDescriptorHash = serve(kDatabase, database);
        publish(offer);
    }

    bool newPackageDownloaded()
    {
        const auto all = rows(kDatabase);
        // The held production row plus exactly one new row, with the newest one Downloaded.
        return all.size() == 2 && all.last().value(2).toInt() == PackageState::Downloaded;
    }

    // Three files. The tests keep a.dat and b.dat unchanged and give c.dat new content.
    const test::NamedBytes oldFiles{{QStringLiteral("a.dat"), QByteArray("first file\n")},
                                    {QStringLiteral("b.dat"), QByteArray(2048, 'b')},
                                    {QStringLiteral("c.dat"), QByteArray("third file, old\n")}};
    QString oldFolder;
};

TEST_F(IncrementalTest, OnlyChangedFilesAreFetchedAndTheRestCopiedBeforeHandOver)
{
    const QByteArray changed("third file, new\n");
    // Only c.dat differs: it alone is fetched and counted against free space. The two unchanged
    // files arrive in one copy list, in a.dat, b.dat order, and the archive is never asked for.
    offerDatabase({oldFiles[0], oldFiles[1], {QStringLiteral("c.dat"), changed}});
    downloader->cycle(true);

    ASSERT_TRUE(test::waitUntil([&] { return newPackageDownloaded() && idle(); })) << capture.joined().toStdString();
    EXPECT_EQ(capture.find(619)->field(QStringLiteral("engine_id")), kEngineId);
    EXPECT_EQ(fileHits(kDatabase, changed), 1);
    EXPECT_EQ(downloader->spaceAsked(), QList<qint64>{changed.size()});
    EXPECT_EQ(fileHits(kDatabase, oldFiles[0].second) + fileHits(kDatabase, oldFiles[1].second), 0);
    EXPECT_EQ(server.hits(packagePath(kDatabase, kEngineId) + "package.zip"), 0);
    ASSERT_EQ(copies().size(), 1);
    EXPECT_EQ(copies().first(),
              (QStringList{test::sha256Hex(oldFiles[0].second), test::sha256Hex(oldFiles[1].second)}));
    const QDir folder(lastFolder(kDatabase));
    for (const QByteArray &bytes : {oldFiles[0].second, oldFiles[1].second, changed})
        EXPECT_TRUE(folder.exists(test::sha256Hex(bytes)));
}

TEST_F(IncrementalTest, NothingChangedIsHandedOverWithoutTransfer)
{
    // Identical files: all three are copied, nothing is fetched, and the free-space question is
    // still asked, for 0 bytes.
    offerDatabase(oldFiles);
    downloader->cycle(true);

    ASSERT_TRUE(test::waitUntil([&] { return newPackageDownloaded() && idle(); })) << capture.joined().toStdString();
    for (const auto &file : oldFiles)
        EXPECT_EQ(fileHits(kDatabase, file.second), 0);
    EXPECT_EQ(server.hits(packagePath(kDatabase, kEngineId) + "package.zip"), 0);
    ASSERT_EQ(copies().size(), 1);
    EXPECT_EQ(copies().first().size(), 3);
    EXPECT_EQ(downloader->spaceAsked(), QList<qint64>{0});
}

TEST_F(IncrementalTest, OfflineModeInAnyCaseFetchesTheWholeArchive)
{
    // In this mode the archive is fetched even though two files are unchanged. Entry 619, which
    // the first incremental test checks for the engine id, is never logged, and nothing is copied.
    downloader->setConnectionMode(QStringLiteral("OFFLINE"));
    offerDatabase({oldFiles[0], oldFiles[1], {QStringLiteral("c.dat"), QByteArray("third file, new\n")}});
    downloader->cycle(true);

    ASSERT_TRUE(test::waitUntil([&] { return newPackageDownloaded() && idle(); })) << capture.joined().toStdString();
    EXPECT_EQ(server.hits(packagePath(kDatabase, kEngineId) + "package.zip"), 1);
    EXPECT_FALSE(capture.contains(619));
    EXPECT_TRUE(copies().isEmpty());
}

TEST_F(IncrementalTest, EarlierFolderNameThatLeavesThePackageFolderIsRefused)
{
    // Points the old package's row at "..", which would resolve outside the database package
    // folder.
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("UPDATE engine.package SET folder = '..' WHERE folder = '%1'")
                                      .arg(oldFolder)));
    // What ".." would reach holds a readable descriptor of the same files.
    ASSERT_TRUE(QFile::copy(databasesDir.filePath(oldFolder + QStringLiteral("/packagedescriptor.yml")),
                            root.filePath(QStringLiteral("packagedescriptor.yml"))));
    offerDatabase(oldFiles);
    downloader->cycle(true);

    // The new package's refusal is logged with the folder name in its message. No second row
    // remains, nothing is copied, and no archive is fetched.
    ASSERT_TRUE(test::waitUntil([&] { return capture.contains(283) && rows(kDatabase).size() == 1 && idle(); }))
        << capture.joined().toStdString();
    EXPECT_TRUE(capture.find(283)->field(QStringLiteral("message")).contains(QStringLiteral("'..'")));
    EXPECT_TRUE(copies().isEmpty());
    EXPECT_EQ(server.hits(packagePath(kDatabase, kEngineId) + "package.zip"), 0);
}

// Each value spoils one step of a cycle that otherwise serves both packages intact.
enum class Fault {
    OverlongArchive,
    MissingArchive,
    FileUrlArchive,
    WrongDescriptorHash,
    UpperCaseDescriptorHash,
    UnreadableDescriptor,
    UnsignedMetadescriptor,
    MissingMetadescriptor,
    ArchiveNamedAsDescriptor,
    ArchiveNamedLikeDescriptor,
};

struct FailureCase
{
    const char *name;
    Fault fault;
    // The log entry the fault must produce. The test also checks that it is an error in the
    // "common.update" category.
    quint64 logId;
    // The engine package's row at the end: 8 failed, -1 removed or never made.
    int engineState;
    // The intact database package of the same cycle, -1 when no cycle got that far.
    int databaseState;
};

// Makes gtest print a case by its name instead of its bytes.
void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

class DownloaderFailureTest : public DownloaderTest, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(DownloaderFailureTest, FaultEndsOnlyItsPackage)
{
    const FailureCase &c = GetParam();
    // A file outside every pool folder. FileUrlArchive points the archive's URL at it through a
    // file URL.
    const QString secret = root.filePath(QStringLiteral("secret.zip"));
    ASSERT_TRUE(test::writeBytes(secret, "not for the update source"));

    Served engine;
    switch (c.fault) {
    case Fault::OverlongArchive:
        // The archive with one byte more than the descriptor declares.
        engine.archiveAnswer = [](const QByteArray &archive) { return HttpScript::ok(archive + "x"); };
        break;
    case Fault::MissingArchive:
        engine.archiveAnswer = [](const QByteArray &) { return HttpScript::status(404, "missing"); };
        break;
    case Fault::FileUrlArchive:
        // Replaces the relative archive URL with a file URL to the planted file.
        engine.tweak = [secret](test::DescriptorText &d) { d.archive.url = QUrl::fromLocalFile(secret).toString(); };
        break;
    case Fault::ArchiveNamedAsDescriptor:
    case Fault::ArchiveNamedLikeDescriptor: {
        // The "archive" is the descriptor itself, unhashed: taken for a
        // descriptor on arrival, it would be fetched again and again.
        const QString name = c.fault == Fault::ArchiveNamedAsDescriptor
            ? QStringLiteral("packagedescriptor.yml")
            : QStringLiteral("package.packagedescriptor.yml");
        // The archive's URL is the descriptor's own, and its hash is cleared. The test below
        // expects the descriptor to be requested only once.
        engine.tweak = [name](test::DescriptorText &d) {
            d.archive.name = name;
            d.archive.url = QStringLiteral("packagedescriptor.yml");
            d.archive.hash.clear();
        };
        break;
    }
    default:
        break;
    }
    Offer offer;
    offer.engineDescriptorHash = serve(kEngine, engine);
    offer.databaseDescriptorHash = serve(kDatabase, Served());
    // The descriptor is served intact, but the offer names the hash of other bytes.
    if (c.fault == Fault::WrongDescriptorHash)
        offer.engineDescriptorHash = test::sha256Hex("another descriptor");
    // Upper-casing the served hash's hex: the cases below expect this to be refused just as a
    // differing hash is.
    if (c.fault == Fault::UpperCaseDescriptorHash)
        offer.engineDescriptorHash = offer.engineDescriptorHash.toUpper();
    // With no route at all, the metadescriptor request is never answered with the document.
    if (c.fault != Fault::MissingMetadescriptor)
        publish(offer, c.fault != Fault::UnsignedMetadescriptor);
    // No expected hash: the descriptor is read unchecked and fails there.
    if (c.fault == Fault::UnreadableDescriptor) {
        offer.engineDescriptorHash.clear();
        // Replaces the signed descriptor served above with plain text on the same route.
        server.route(packagePath(kEngine, kEngineId) + "packagedescriptor.yml", [](const test::HttpRequest &, int) {
            return HttpScript::ok("not a descriptor");
        });
    }

    downloader->cycle(true);

    // Waits for the fault's entry, both kinds' final states and an idle downloader together, so no
    // check below sees a cycle still running.
    ASSERT_TRUE(test::waitUntil([&] {
        return capture.contains(c.logId) && lastState(kEngine) == c.engineState
            && lastState(kDatabase) == c.databaseState && idle();
    })) << capture.joined().toStdString();
    if (c.engineState == PackageState::DownloadFailed) {
        // A failed package leaves no folder behind.
        EXPECT_FALSE(QDir(lastFolder(kEngine)).exists());
    }
    const auto line = capture.find(c.logId);
    EXPECT_EQ(line->level, Log::LevelError);
    EXPECT_EQ(line->category, QStringLiteral("common.update"));
    if (c.fault == Fault::MissingMetadescriptor) {
        EXPECT_EQ(line->field(QStringLiteral("message")), QStringLiteral("Could not download metadescriptor"));
    }
    if (c.fault == Fault::WrongDescriptorHash) {
        EXPECT_TRUE(line->field(QStringLiteral("message")).startsWith(QStringLiteral("Package descriptor hash mismatch")));
    }
    if (c.fault == Fault::ArchiveNamedAsDescriptor || c.fault == Fault::ArchiveNamedLikeDescriptor) {
        EXPECT_TRUE(line->field(QStringLiteral("message")).startsWith(QStringLiteral("Invalid archive name")));
        // The descriptor was asked for once and never fetched again as the archive.
        EXPECT_EQ(server.hits(packagePath(kEngine, kEngineId) + "packagedescriptor.yml"), 1);
    }
    if (c.logId == 282) {
        // A failed offer stops the cycle before any package descriptor is requested.
        EXPECT_EQ(server.hits(packagePath(kEngine, kEngineId) + "packagedescriptor.yml"), 0);
    }
}

// Every package fault leaves the intact database package Downloaded. Only the two metadescriptor
// faults leave both kinds without rows.
INSTANTIATE_TEST_SUITE_P(
    Faults, DownloaderFailureTest,
    ::testing::Values(
        FailureCase{"one byte over the declared size", Fault::OverlongArchive, 838, PackageState::DownloadFailed,
                    PackageState::Downloaded},
        FailureCase{"archive not found", Fault::MissingArchive, 838, PackageState::DownloadFailed,
                    PackageState::Downloaded},
        FailureCase{"archive behind a file URL", Fault::FileUrlArchive, 838, PackageState::DownloadFailed,
                    PackageState::Downloaded},
        FailureCase{"descriptor hash differs", Fault::WrongDescriptorHash, 283, -1, PackageState::Downloaded},
        FailureCase{"descriptor hash in upper case", Fault::UpperCaseDescriptorHash, 283, -1,
                    PackageState::Downloaded},
        FailureCase{"unreadable descriptor", Fault::UnreadableDescriptor, 283, -1, PackageState::Downloaded},
        FailureCase{"archive named as the descriptor", Fault::ArchiveNamedAsDescriptor, 283, -1,
                    PackageState::Downloaded},
        FailureCase{"archive name ending like the descriptor's", Fault::ArchiveNamedLikeDescriptor, 283, -1,
                    PackageState::Downloaded},
        FailureCase{"unsigned metadescriptor", Fault::UnsignedMetadescriptor, 282, -1, -1},
        FailureCase{"metadescriptor not found", Fault::MissingMetadescriptor, 282, -1, -1}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::to_string(info.index); });

// A validly signed, fresh offer of packages older than those the pool holds
// for the engine: neither is fetched and what the pool holds stays as it
// was, downloaded or in production. A pinned engine is offered nothing, as
// before.
struct OlderOfferCase
{
    const char *name;
    // The state the held packages are given before the older offer arrives.
    int heldState;
    // When set, both stores pin the engine before the offer.
    bool pinned;
};

void PrintTo(const OlderOfferCase &c, std::ostream *os)
{
    *os << c.name;
}

class OlderOfferTest : public DownloaderTest, public ::testing::WithParamInterface<OlderOfferCase>
{
};

TEST_P(OlderOfferTest, IsNotFetchedAndLeavesTheHeldPackages)
{
    const OlderOfferCase &c = GetParam();
    PackageSpec engine;
    engine.version = QStringLiteral("2.0");
    PackageSpec database = engine;
    database.version = QStringLiteral("20");
    // Held engine 2.0 and database 20, offered 1.10 and 9. As text "9" sorts after "20", so
    // refusing it shows the versions are compared as numbers.
    const QString engineFolder = addEnginePackage(kEngineId, c.heldState, engine);
    const QString databaseFolder = addDatabasePackage(kEngineId, c.heldState, database);
    if (c.pinned) {
        ASSERT_TRUE(engineStore->pinEngine(kEngineId, true));
        ASSERT_TRUE(databaseStore->pinEngine(kEngineId, true));
    }
    // Snapshots that must be identical after the cycle, since nothing may be added, removed or
    // changed.
    const auto engineRows = rows(kEngine);
    const auto databaseRows = rows(kDatabase);
    Served olderEngine;
    olderEngine.spec.version = QStringLiteral("1.10");
    Served olderDatabase;
    olderDatabase.spec.version = QStringLiteral("9");
    Offer offer;
    offer.engineVersion = olderEngine.spec.version;
    offer.engineDescriptorHash = serve(kEngine, olderEngine);
    offer.databaseVersion = olderDatabase.spec.version;
    offer.databaseDescriptorHash = serve(kDatabase, olderDatabase);
    publish(offer);

    downloader->cycle(true);

    ASSERT_TRUE(test::waitUntil([&] { return idle(); })) << capture.joined().toStdString();
    // Entry 622, which successful cycles log, appears: the offer was read, and only its packages
    // were refused.
    EXPECT_TRUE(capture.contains(622));
    EXPECT_EQ(server.hits(packagePath(kEngine, kEngineId) + "packagedescriptor.yml"), 0);
    EXPECT_EQ(server.hits(packagePath(kDatabase, kEngineId) + "packagedescriptor.yml"), 0);
    EXPECT_EQ(rows(kEngine), engineRows);
    EXPECT_EQ(rows(kDatabase), databaseRows);
    EXPECT_TRUE(enginesDir.exists(engineFolder));
    EXPECT_TRUE(databasesDir.exists(databaseFolder));

    // Collects each refusal as "kind offered kept". For example, the held engine gives "engine
    // 1.10 2.0".
    QStringList refusals;
    for (const test::LogEntry &e : capture.entries()) {
        if (e.id != 7310)
            continue;
        EXPECT_EQ(e.level, Log::LevelInfo);
        EXPECT_EQ(e.field(QStringLiteral("engineId")), kEngineId);
        EXPECT_EQ(e.field(QStringLiteral("intake")), QStringLiteral("metadescriptor"));
        EXPECT_FALSE(e.field(QStringLiteral("reason")).isEmpty());
        refusals.append(QStringList{e.field(QStringLiteral("contentType")), e.field(QStringLiteral("version")),
                                    e.field(QStringLiteral("keptVersion"))}
                            .join(QLatin1Char(' ')));
    }
    if (c.pinned) {
        // A pinned engine is offered nothing, so there is nothing to refuse.
        EXPECT_TRUE(refusals.isEmpty()) << refusals.join(QLatin1Char(',')).toStdString();
    } else {
        EXPECT_EQ(refusals, QStringList({QStringLiteral("engine 1.10 2.0"), QStringLiteral("database 9 20")}));
    }
}

// The held states include a failed package. Cases are named by their name field.
INSTANTIATE_TEST_SUITE_P(Held, OlderOfferTest,
                         ::testing::Values(OlderOfferCase{"downloaded", PackageState::Downloaded, false},
                                           OlderOfferCase{"production", PackageState::Production, false},
                                           OlderOfferCase{"failed", PackageState::TemporarilyFailed, false},
                                           OlderOfferCase{"pinned", PackageState::Downloaded, true}),
                         [](const ::testing::TestParamInfo<OlderOfferCase> &info) { return info.param.name; });

// The same engine a version on: fetched, and the older downloaded package
// retired as before.
TEST_F(DownloaderTest, NewerOfferByWholeNumbersIsFetched)
{
    // Held 1.9 and 9, offered 1.10 and 10. Numbers compare 10 above 9 in both, while text would
    // place "1.10" before "1.9".
    PackageSpec engine;
    engine.version = QStringLiteral("1.9");
    PackageSpec database = engine;
    database.version = QStringLiteral("9");
    const QString engineFolder = addEnginePackage(kEngineId, PackageState::Downloaded, engine);
    const QString databaseFolder = addDatabasePackage(kEngineId, PackageState::Downloaded, database);
    Served newerEngine;
    newerEngine.spec.version = QStringLiteral("1.10");
    Served newerDatabase;
    newerDatabase.spec.version = QStringLiteral("10");
    Offer offer;
    offer.engineVersion = newerEngine.spec.version;
    offer.engineDescriptorHash = serve(kEngine, newerEngine);
    offer.databaseVersion = newerDatabase.spec.version;
    offer.databaseDescriptorHash = serve(kDatabase, newerDatabase);
    publish(offer);

    downloader->cycle(true);

    ASSERT_TRUE(test::waitUntil([&] {
        return lastState(kEngine) == PackageState::Downloaded && lastState(kDatabase) == PackageState::Downloaded
            && rows(kEngine).size() == 2 && rows(kDatabase).size() == 2 && idle();
    })) << capture.joined().toStdString();
    // The older Downloaded packages are retired to Removed, and no refusal entry appears.
    EXPECT_EQ(stateOf(kEngine, engineFolder), PackageState::Removed);
    EXPECT_EQ(stateOf(kDatabase, databaseFolder), PackageState::Removed);
    EXPECT_FALSE(capture.contains(7310));
}

// Replays of old offers. Every case starts from an accepted offer of serial
// 5 whose packages were fetched; the second offer names a newer engine
// package, so whatever a refused offer would have changed is visible.
enum class Second { SameDocument, NewerEngine };

struct SerialCase
{
    const char *name;
    QByteArray header;
    Second second;
    // 0: taken, serial stored; else the refusal's log id.
    quint64 refusal;
    // The serial the accepted-offer table must hold after the cycle.
    qint64 storedSerial;
};

void PrintTo(const SerialCase &c, std::ostream *os)
{
    *os << c.name;
}

// Serial 5 with an expiry far ahead. It is also the header that the same-serial cases reuse.
const QByteArray kFirstHeader = "serial: 5\nexpires: 2100-01-01T00:00:00Z\n";

// Starts from an accepted offer of serial 5 whose packages were fetched.
class AcceptedOfferTest : public DownloaderTest
{
protected:
    void SetUp() override
    {
        DownloaderTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // Fixes the clock at 2030-01-01T00:00:00Z, so the expiry cases compare against a known
        // instant.
        downloader->now = QDateTime(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
        Offer first;
        first.engineDescriptorHash = serve(kEngine, Served());
        first.databaseDescriptorHash = serve(kDatabase, Served());
        first.header = kFirstHeader;
        publish(first);
        downloader->cycle(true);
        ASSERT_TRUE(test::waitUntil([&] {
            return lastState(kEngine) == PackageState::Downloaded && lastState(kDatabase) == PackageState::Downloaded
                && idle();
        })) << capture.joined().toStdString();
        // SetUp's cycle accepted serial 5 and stored it in the database.
        ASSERT_EQ(storedSerial(), 5);
    }

    // Offers engine package 2.0 under header.
    void publishNewerEngine(const QByteArray &header)
    {
        // Engine 2.0 with the given header. The database package is served again as before.
        Served engine;
        engine.spec.version = QStringLiteral("2.0");
        Offer offer;
        offer.engineVersion = QStringLiteral("2.0");
        offer.engineDescriptorHash = serve(kEngine, engine);
        offer.databaseDescriptorHash = serve(kDatabase, Served());
        offer.header = header;
        publish(offer);
    }

    // Serial 5 was accepted: an offer of serial 4 is refused naming it, and
    // no package changes.
    void expectOlderOfferRefused()
    {
        const auto engineRows = rows(kEngine);
        publishNewerEngine("serial: 4\nexpires: 2100-01-01T00:00:00Z\n");
        // Cleared, so the finds below see only this cycle's entries.
        capture.clear();

        downloader->cycle(true);

        ASSERT_TRUE(test::waitUntil([&] { return idle() && capture.contains(623); }))
            << capture.joined().toStdString();
        EXPECT_EQ(capture.find(623)->field(QStringLiteral("accepted_serial")), QStringLiteral("5"));
        EXPECT_EQ(rows(kEngine), engineRows);
    }

    // A downloader of its own, as after a restart of the core.
    void restartDownloader()
    {
        // The old downloader is destroyed first; its destructor stops its thread before a new one
        // shares the same source and pool.
        downloader.reset();
        downloader = std::make_unique<TestDownloader>(source.get(), pool.get(), &status);
        // A new TestDownloader starts its clock at 1000000, so the fixed instant is set again.
        downloader->now = QDateTime(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
        downloader->start();
    }
};

class DownloaderSerialTest : public AcceptedOfferTest, public ::testing::WithParamInterface<SerialCase>
{
};

TEST_P(DownloaderSerialTest, OnlyAFreshOfferChangesPackages)
{
    const SerialCase &c = GetParam();
    const auto engineRows = rows(kEngine);
    const auto databaseRows = rows(kDatabase);
    // SameDocument publishes nothing new, so the route still serves SetUp's document.
    if (c.second == Second::NewerEngine)
        publishNewerEngine(c.header);
    capture.clear();

    downloader->cycle(true);

    if (c.refusal == 0 && c.second == Second::NewerEngine) {
        ASSERT_TRUE(test::waitUntil([&] {
            return rows(kEngine).size() == 2 && lastState(kEngine) == PackageState::Downloaded && idle();
        })) << capture.joined().toStdString();
    } else {
        ASSERT_TRUE(test::waitUntil([&] { return idle() && (c.refusal == 0 || capture.contains(c.refusal)); }))
            << capture.joined().toStdString();
        EXPECT_EQ(rows(kEngine), engineRows);
        EXPECT_EQ(rows(kDatabase), databaseRows);
        // One request in total, made by SetUp's cycle: the refused or unchanged offer fetched no
        // descriptor.
        EXPECT_EQ(server.hits(packagePath(kEngine, kEngineId) + "packagedescriptor.yml"), 1);
    }
    // SetUp's request plus this cycle's.
    EXPECT_EQ(server.hits("/meta/metadescriptor.yml"), 2);
    EXPECT_EQ(storedSerial(), c.storedSerial);
    // Any of the four ids besides the expected one would mean a different refusal path was taken.
    for (const quint64 id : {623, 624, 625, 282}) {
        if (id != c.refusal) {
            EXPECT_FALSE(capture.contains(id)) << id;
        }
    }
    if (c.refusal != 0) {
        const auto line = capture.find(c.refusal);
        // A malformed offer is an error; the other refusals are warnings and name the offered
        // serial.
        EXPECT_EQ(line->level, c.refusal == 282 ? Log::LevelError : Log::LevelWarning);
        if (c.refusal != 282) {
            EXPECT_FALSE(line->field(QStringLiteral("serial")).isEmpty());
        }
        if (c.refusal == 625) {
            EXPECT_FALSE(line->field(QStringLiteral("expires")).isEmpty());
        }
    }
}

// With the clock at 2030-01-01T00:00:00Z, an expiry one second later is taken, while one at that
// very instant is refused. "00:30:00+01:00" is 2029-12-31T23:30:00Z, already past. Missing or
// malformed fields fail the offer outright (282).
INSTANTIATE_TEST_SUITE_P(
    Offers, DownloaderSerialTest,
    ::testing::Values(
        SerialCase{"higher serial", "serial: 6\nexpires: 2030-01-01T00:00:01Z\n", Second::NewerEngine, 0, 6},
        SerialCase{"same serial, same document", kFirstHeader, Second::SameDocument, 0, 5},
        SerialCase{"lower serial", "serial: 4\nexpires: 2100-01-01T00:00:00Z\n", Second::NewerEngine, 623, 5},
        SerialCase{"same serial, other content", kFirstHeader, Second::NewerEngine, 624, 5},
        SerialCase{"expired", "serial: 6\nexpires: 2029-12-31T23:59:59Z\n", Second::NewerEngine, 625, 5},
        SerialCase{"expires this instant", "serial: 6\nexpires: 2030-01-01T00:00:00Z\n", Second::NewerEngine, 625,
                   5},
        SerialCase{"expired once its offset is counted", "serial: 6\nexpires: 2030-01-01T00:30:00+01:00\n",
                   Second::NewerEngine, 625, 5},
        SerialCase{"serial missing", "expires: 2100-01-01T00:00:00Z\n", Second::NewerEngine, 282, 5},
        SerialCase{"expires missing", "serial: 6\n", Second::NewerEngine, 282, 5},
        SerialCase{"expires malformed", "serial: 6\nexpires: 2100-13-01T00:00:00Z\n", Second::NewerEngine, 282, 5},
        SerialCase{"expires without offset", "serial: 6\nexpires: 2100-01-01T00:00:00\n", Second::NewerEngine, 282,
                   5}),
    [](const ::testing::TestParamInfo<SerialCase> &info) { return std::to_string(info.index); });

// The accepted serial outlives the downloader that stored it.
TEST_F(AcceptedOfferTest, ARestartedDownloaderStillRefusesTheOlderOffer)
{
    // The new downloader keeps nothing in memory, yet it still refuses serial 4 naming accepted
    // serial 5.
    restartDownloader();
    ASSERT_NO_FATAL_FAILURE(expectOlderOfferRefused());
    EXPECT_EQ(storedSerial(), 5);
}

// No file in the updates folder holds what was accepted: removing them all
// lets no older offer in.
TEST_F(AcceptedOfferTest, RemovingTheFilesBesideTheMetadescriptorLetsNoOlderOfferIn)
{
    // Deletes every entry in the metadescriptor's folder, including hidden and system ones, before
    // the restart.
    const QDir updates = QFileInfo(pool->metadescriptorFile().filePath).absoluteDir();
    for (const QString &name : updates.entryList(QDir::Files | QDir::Hidden | QDir::System))
        ASSERT_TRUE(QFile::remove(updates.filePath(name))) << name.toStdString();
    restartDownloader();
    ASSERT_NO_FATAL_FAILURE(expectOlderOfferRefused());
}

// A record file left by an earlier build is read once, can only raise what
// the database holds, and goes.
TEST_F(AcceptedOfferTest, ARecordFileOfAnEarlierBuildOnlyRaisesTheDatabasesRecord)
{
    const struct
    {
        const char *what;
        qint64 fileSerial;
        QByteArray offer;
        const char *accepted;
    } rows_[] = {
        {"file below the database", 3, "serial: 4\nexpires: 2100-01-01T00:00:00Z\n", "5"},
        {"file above the database", 9, "serial: 8\nexpires: 2100-01-01T00:00:00Z\n", "9"},
    };
    for (const auto &row : rows_) {
        SCOPED_TRACE(row.what);
        // Plants a record file holding the case's serial before the restart that reads it.
        ASSERT_TRUE(test::writeBytes(recordFile(), "serial=" + QByteArray::number(row.fileSerial) + "\nsha256="
                                                       + QByteArray(64, 'e') + "\n"));
        restartDownloader();
        const auto engineRows = rows(kEngine);
        publishNewerEngine(row.offer);
        capture.clear();

        downloader->cycle(true);

        // With the file at 3, the database's 5 stands and serial 4 is refused. With the file at 9,
        // the accepted serial rises to 9, so serial 8 is refused. The file is gone afterwards and
        // entry 627 names its serial.
        ASSERT_TRUE(test::waitUntil([&] { return idle() && capture.contains(623); }))
            << capture.joined().toStdString();
        EXPECT_EQ(capture.find(623)->field(QStringLiteral("accepted_serial")), QLatin1String(row.accepted));
        EXPECT_EQ(capture.find(627)->field(QStringLiteral("serial")), QString::number(row.fileSerial));
        EXPECT_EQ(storedSerial(), QByteArray(row.accepted).toLongLong());
        EXPECT_EQ(rows(kEngine), engineRows);
        EXPECT_FALSE(QFileInfo::exists(recordFile()));
        EXPECT_FALSE(capture.contains(626));
    }
}

// What cannot be read as a record file never reads as a first run and never
// stops the updates: it is reported once, left as it is, and the database
// decides.
enum class Planted { CorruptRecord, LinkToAnotherFile, LinkToARecord, DanglingLink, Folder };

struct PlantedCase
{
    const char *name;
    Planted planted;
};

void PrintTo(const PlantedCase &c, std::ostream *os)
{
    *os << c.name;
}

class UnreadableRecordTest : public AcceptedOfferTest, public ::testing::WithParamInterface<PlantedCase>
{
};

TEST_P(UnreadableRecordTest, IsReportedOnceAndTheDatabaseDecides)
{
    const QString record = recordFile();
    const QString target = root.filePath(QStringLiteral("elsewhere.txt"));
    // Behind a link the target holds a well-formed record of serial 9. Because the later offer of
    // 6 is still taken, the record was not read through the link.
    const QByteArray targetBytes = GetParam().planted == Planted::LinkToARecord
        ? "serial=9\nsha256=" + QByteArray(64, 'e') + "\n"
        : QByteArray("not a record\n");
    // Removes the record that may exist, so the link or folder can take its place.
    QFile::remove(record);
    switch (GetParam().planted) {
    case Planted::CorruptRecord:
        ASSERT_TRUE(test::writeBytes(record, "serial=5\n"));
        break;
    case Planted::LinkToAnotherFile:
    case Planted::LinkToARecord:
        ASSERT_TRUE(test::writeBytes(target, targetBytes));
        ASSERT_TRUE(QFile::link(target, record));
        break;
    case Planted::DanglingLink:
        ASSERT_TRUE(QFile::link(target, record));
        break;
    case Planted::Folder:
        ASSERT_TRUE(QDir().mkpath(record));
        break;
    }
    restartDownloader();
    // The refusal names serial 5 from the database, so the planted entry was not taken as a first
    // run.
    ASSERT_NO_FATAL_FAILURE(expectOlderOfferRefused());

    // The next fresh offer is taken.
    publishNewerEngine("serial: 6\nexpires: 2100-01-01T00:00:00Z\n");
    downloader->cycle(true);

    ASSERT_TRUE(test::waitUntil([&] {
        return rows(kEngine).size() == 2 && lastState(kEngine) == PackageState::Downloaded && idle();
    })) << capture.joined().toStdString();
    EXPECT_EQ(storedSerial(), 6);
    // Entry 626 is logged once across the restart and both cycles. It names the planted path,
    // which is then checked as left untouched.
    EXPECT_EQ(logged(626), 1);
    EXPECT_EQ(capture.find(626)->level, Log::LevelError);
    EXPECT_EQ(capture.find(626)->field(QStringLiteral("file")), record);
    EXPECT_FALSE(capture.contains(282));

    // Neither the planted entry nor what it points at was touched.
    const QFileInfo entry(record);
    switch (GetParam().planted) {
    case Planted::CorruptRecord:
        EXPECT_EQ(readBytes(record), QByteArray("serial=5\n"));
        break;
    case Planted::LinkToAnotherFile:
    case Planted::LinkToARecord:
        EXPECT_TRUE(entry.isSymLink());
        EXPECT_EQ(readBytes(target), targetBytes);
        break;
    case Planted::DanglingLink:
        EXPECT_TRUE(entry.isSymLink());
        EXPECT_FALSE(QFileInfo::exists(target));
        break;
    case Planted::Folder:
        EXPECT_TRUE(entry.isDir());
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Records, UnreadableRecordTest,
                         ::testing::Values(PlantedCase{"corrupt record", Planted::CorruptRecord},
                                           PlantedCase{"link to another file", Planted::LinkToAnotherFile},
                                           PlantedCase{"link to a record", Planted::LinkToARecord},
                                           PlantedCase{"dangling link", Planted::DanglingLink},
                                           PlantedCase{"folder", Planted::Folder}),
                         [](const ::testing::TestParamInfo<PlantedCase> &info) { return std::to_string(info.index); });

// Another core of the same database: its own instance, package folders,
// metadescriptor file and downloader, fetching from the same update source.
struct OtherCore
{
    vrk::Extension::ExtensionManager manager;
    QTemporaryDir root;
    std::unique_ptr<vrk::update::PackageDatabase> engines;
    std::unique_ptr<vrk::update::PackageDatabase> databases;
    vrk::audit::AuditLog audit;
    std::unique_ptr<vrk::update::UpdatePool> pool;
    std::unique_ptr<vrk::HttpDownloader> source;
    vrk::update::UpdateStatus status;
    std::unique_ptr<TestDownloader> downloader;

    // The source is stopped before the downloader goes, as in the fixture's TearDown, so no
    // running transfer outlives the downloader that owns its file.
    ~OtherCore()
    {
        if (source)
            source->stop();
        downloader.reset();
        source.reset();
        pool.reset();
    }

    bool idle() const
    {
        return downloader->pendingCount() == 0 && !status.updating.load() && !status.downloading.load();
    }
};

TEST_F(AcceptedOfferTest, AnotherCoreOfTheDatabaseRefusesAnOfferThisOneSawSuperseded)
{
    OtherCore other;
    setupInstance(other.manager, QStringLiteral("second core"));
    ASSERT_TRUE(other.root.isValid());
    const QDir base(other.root.path());
    ASSERT_TRUE(base.mkpath(QStringLiteral("engines")) && base.mkpath(QStringLiteral("databases")));
    const QDir engines(base.filePath(QStringLiteral("engines")));
    const QDir databases(base.filePath(QStringLiteral("databases")));
    other.engines = std::make_unique<vrk::update::PackageDatabase>(kEngine, engines);
    other.databases = std::make_unique<vrk::update::PackageDatabase>(kDatabase, databases);
    other.audit.setup(&other.manager);
    other.pool = std::make_unique<vrk::update::UpdatePool>(engines, databases, other.engines.get(),
                                                           other.databases.get(), &other.audit);
    // Copies the update source settings, then gives this core its own file, so only the URL is
    // shared.
    other.pool->metadescriptorFile() = pool->metadescriptorFile();
    other.pool->metadescriptorFile().filePath = base.filePath(QStringLiteral("metadescriptor.yml"));
    ASSERT_TRUE(other.pool->initDatabases(&other.manager));
    other.pool->start();
    other.source = std::make_unique<vrk::HttpDownloader>(server.url(QStringLiteral("/")));
    other.source->start();
    other.downloader = std::make_unique<TestDownloader>(other.source.get(), other.pool.get(), &other.status);
    // Same instant as this core, so expiry is judged alike.
    other.downloader->now = downloader->now.load();
    other.downloader->start();
    const auto engineRows = rows(kEngine);
    const auto databaseRows = rows(kDatabase);
    publishNewerEngine("serial: 4\nexpires: 2100-01-01T00:00:00Z\n");
    capture.clear();

    // The other core never accepted anything itself, yet it refuses serial 4 against the 5 stored
    // in the shared database.
    other.downloader->cycle(true);

    ASSERT_TRUE(test::waitUntil([&] { return other.idle() && capture.contains(623); }))
        << capture.joined().toStdString();
    EXPECT_EQ(capture.find(623)->field(QStringLiteral("accepted_serial")), QStringLiteral("5"));
    EXPECT_EQ(rows(kEngine), engineRows);
    EXPECT_EQ(rows(kDatabase), databaseRows);
    EXPECT_EQ(storedSerial(), 5);
}

// Transfers land in the updates folder: a link planted at the
// metadescriptor's name is neither written through nor followed to create
// its target.
TEST_F(DownloaderTest, ALinkAtTheMetadescriptorsNameIsNotWrittenThrough)
{
    const QString path = pool->metadescriptorFile().filePath;
    const struct
    {
        const char *what;
        QString target;
        QByteArray targetBytes; // null: the target does not exist
    } rows_[] = {
        {"link to a file", root.filePath(QStringLiteral("kept.txt")), QByteArray("kept\n")},
        {"dangling link", root.filePath(QStringLiteral("created.txt")), QByteArray()},
    };
    publishBoth();
    for (const auto &row : rows_) {
        SCOPED_TRACE(row.what);
        // Clears the previous row's link before planting the next.
        QFile::remove(path);
        if (!row.targetBytes.isNull()) {
            ASSERT_TRUE(test::writeBytes(row.target, row.targetBytes));
        }
        ASSERT_TRUE(QFile::link(row.target, path));
        capture.clear();

        downloader->cycle(true);

        // The metadescriptor transfer fails (282) and entry 621 is logged. The link is still a
        // link, its target keeps its bytes or still does not exist, and no serial is stored.
        ASSERT_TRUE(test::waitUntil([&] { return idle() && capture.contains(282); })) << capture.joined().toStdString();
        EXPECT_TRUE(capture.contains(621));
        EXPECT_TRUE(QFileInfo(path).isSymLink());
        if (row.targetBytes.isNull()) {
            EXPECT_FALSE(QFileInfo::exists(row.target));
        } else {
            EXPECT_EQ(readBytes(row.target), row.targetBytes);
        }
        EXPECT_TRUE(rows(kEngine).isEmpty());
        EXPECT_EQ(storedSerial(), -1);
    }
}

TEST_F(DownloaderTest, MissingDiskSpaceRemovesThePackages)
{
    publishBoth();
    // Every free-space question is answered no, before the cycle starts.
    downloader->diskFull = true;
    downloader->cycle(true);

    ASSERT_TRUE(test::waitUntil([&] { return capture.contains(283) && idle() && rows(kEngine).isEmpty()
                                             && rows(kDatabase).isEmpty(); }))
        << capture.joined().toStdString();
    // Neither archive is requested, and both packages' rows are gone.
    EXPECT_EQ(server.hits(packagePath(kEngine, kEngineId) + "package.zip"), 0);
    EXPECT_EQ(server.hits(packagePath(kDatabase, kEngineId) + "package.zip"), 0);
    EXPECT_EQ(capture.find(283)->field(QStringLiteral("message")),
              QStringLiteral("Not enough free space to download package"));
}

TEST_F(DownloaderTest, CredentialsOfTheUpdateSourceStayOutOfTheLog)
{
    const QString password = QStringLiteral("s3cret-pass");
    // Credentials go into the base URL only. The routes are unchanged, so the scripted server
    // answers as before.
    QUrl base = server.url(QStringLiteral("/"));
    base.setUserName(QStringLiteral("reader"));
    base.setPassword(password);
    source->setBaseUrl(base);
    // The engine descriptor fails on its hash, whose message names the URL.
    Offer offer;
    offer.engineDescriptorHash = test::sha256Hex("another descriptor");
    offer.databaseDescriptorHash = serve(kDatabase, Served());
    serve(kEngine, Served());
    publish(offer);

    downloader->cycle(true);

    ASSERT_TRUE(test::waitUntil([&] {
        return capture.contains(283) && lastState(kDatabase) == PackageState::Downloaded && idle();
    })) << capture.joined().toStdString();
    // The logged URL keeps the user name but not the password, and the stored source carries
    // neither.
    EXPECT_TRUE(capture.find(618)->field(QStringLiteral("url")).contains(QStringLiteral("//reader@")));
    EXPECT_FALSE(capture.joined().contains(password)) << capture.joined().toStdString();
    // The accepted offer's row names the source without them.
    const auto sources = pg().query(dbname, QStringLiteral("SELECT source FROM engine.accepted_offer"));
    ASSERT_EQ(sources.size(), 1);
    EXPECT_EQ(sources.first().value(0), server.url(QStringLiteral("/meta/metadescriptor.yml")).toString());
}

TEST_F(DownloaderTest, PackageIsHandedOverOnceItsOwnTransfersEnded)
{
    const QByteArray bytes("the one missing file\n");
    // A Downloading package with one file. The file is deleted below, so its single transfer is
    // all the package lacks.
    const QString folder = addDatabasePackage(kEngineId, PackageState::Downloading,
                                              PackageSpec::withFiles({{QStringLiteral("a.dat"), bytes}}));
    const QString target = databasesDir.filePath(folder + QLatin1Char('/') + test::sha256Hex(bytes));
    ASSERT_TRUE(QFile::remove(target));
    // A sibling whose name starts with the package's own keeps a transfer open.
    ASSERT_TRUE(databasesDir.mkpath(folder + QStringLiteral("0")));
    // Declares 1000 bytes and never sends them, so the transfer into the sibling folder stays
    // pending.
    server.route("/late", [](const test::HttpRequest &, int) { return HttpScript().head(200, 1000).hang(); });
    server.route("/file", [bytes](const test::HttpRequest &, int) { return HttpScript::ok(bytes); });

    // Unknown hash and size (-1). The target lies in the sibling folder, the package's folder name
    // with "0" appended.
    downloader->queue({server.url(QStringLiteral("/late")), databasesDir.filePath(folder + QStringLiteral("0/late")),
                       QString(), -1, false});
    downloader->queue({server.url(QStringLiteral("/file")), target, test::sha256Hex(bytes), bytes.size(), false});

    // The package is handed over while the sibling's transfer is still pending, so only transfers
    // inside its own folder count.
    EXPECT_TRUE(test::waitUntil([&] { return stateOf(kDatabase, folder) == PackageState::Downloaded; }))
        << capture.joined().toStdString();
    EXPECT_EQ(downloader->pendingCount(), 1);
}

TEST_F(DownloaderTest, FileOutsideThePackageFoldersIsLeftWhereItIs)
{
    server.route("/file", [](const test::HttpRequest &, int) { return HttpScript::ok("stray"); });
    ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("outside")));
    const QString target = root.filePath(QStringLiteral("outside/stray.bin"));
    // A descriptor beside it does not make it a package of the pool.
    ASSERT_TRUE(test::writeBytes(root.filePath(QStringLiteral("packagedescriptor.yml")), "---\n"));

    // A target outside both package folders. The entry checked below names the directory it was
    // written to.
    downloader->queue({server.url(QStringLiteral("/file")), target, QString(), -1, false});

    ASSERT_TRUE(test::waitUntil([&] { return capture.contains(946); })) << capture.joined().toStdString();
    EXPECT_EQ(capture.find(946)->field(QStringLiteral("packageDir")), QFileInfo(target).absolutePath());
    // The file stays where it landed.
    EXPECT_TRUE(QFile::exists(target));
}

TEST_F(DownloaderTest, CycleWhileTransfersArePendingOnlyMovesNextUpdate)
{
    // Both descriptors hang until the source gives up or stops.
    for (int kind : {kEngine, kDatabase})
        server.route(packagePath(kind, kEngineId) + "packagedescriptor.yml",
                     [](const test::HttpRequest &, int) { return HttpScript().head(200, 1000).hang(); });
    publish(Offer());
    // Changing the interval from 0 starts a cycle, whose two descriptor requests then hang.
    EXPECT_TRUE(downloader->applyInterval(15).active);
    ASSERT_TRUE(test::waitUntil([&] { return downloader->pendingCount() == 2; }));
    const qint64 started = status.lastUpdateStart.load();

    downloader->now = 5000000;
    downloader->cycle(true);

    // The second cycle does not start; it logs that 2 packages are left.
    const auto line = capture.find(468);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->field(QStringLiteral("packages left")), QStringLiteral("2"));
    // With a 15 minute interval, 900000 ms, the next update lies after 5000000 and at most 945000
    // ms later, which allows the 5% of a coarse timer.
    EXPECT_GT(status.nextUpdate.load(), 5000000);
    // A coarse timer may report up to 5% more than its interval.
    EXPECT_LE(status.nextUpdate.load(), 5000000 + 945000);
    EXPECT_EQ(status.lastUpdateStart.load(), started);
    EXPECT_TRUE(status.updating.load());
    // The metadescriptor was fetched only by the first cycle.
    EXPECT_EQ(server.hits("/meta/metadescriptor.yml"), 1);
}

// ---- answers behind a redirect to another port -------------------------------

const QList<QPair<QByteArray, QByteArray>> kGzip = {{"Content-Encoding", "gzip"}};

// The update source sends its transfers on to another port of its host.
class MovedAnswerTest : public DownloaderTest
{
protected:
    // Also starts the second server that the redirects point at.
    void SetUp() override
    {
        DownloaderTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(elsewhere.start());
    }
    void TearDown() override
    {
        // The downloader and the source are stopped first, so no request is still open when the
        // second server stops.
        DownloaderTest::TearDown();
        elsewhere.stop();
    }

    // path on the update source redirects to the same path elsewhere, which
    // gives script.
    void move(const QByteArray &path, const HttpScript &script)
    {
        // For example, "/meta/metadescriptor.yml" on the update source redirects to the same path
        // on the other server's port.
        const QByteArray to = elsewhere.url(QString::fromUtf8(path)).toEncoded();
        server.route(path, [to](const test::HttpRequest &, int) { return HttpScript::redirect(to); });
        elsewhere.route(path, [script](const test::HttpRequest &, int) { return script; });
    }

    test::ScriptedHttpServer elsewhere;
};

struct MovedMetadescriptorCase
{
    const char *name;
    // Given the whole metadescriptor.
    std::function<HttpScript(const QByteArray &)> answer;
};

void PrintTo(const MovedMetadescriptorCase &c, std::ostream *os)
{
    *os << c.name;
}

class MovedMetadescriptorTest : public MovedAnswerTest, public ::testing::WithParamInterface<MovedMetadescriptorCase>
{
};

// A metadescriptor that did not come whole is never "received": the cycle
// fails as on any failed transfer, and the next one, given the whole
// answer behind the same redirect, runs to its end.
TEST_P(MovedMetadescriptorTest, CycleFailsAndTheNextOneRuns)
{
    const MovedMetadescriptorCase &c = GetParam();
    publishBoth();
    const QByteArray body = published;
    const HttpScript script = c.answer(body);
    // The gzip cases return an empty script when no data could be made, and that fails here
    // instead of serving nothing.
    ASSERT_FALSE(script.steps.isEmpty());
    move("/meta/metadescriptor.yml", script);

    // Queued, so a transfer that never ended would fail the wait, not hang it.
    emit downloader->update_signal(true);

    const QString file = pool->metadescriptorFile().filePath;
    ASSERT_TRUE(test::waitUntil([&] {
        // A script held at its gate goes on once the file holds a part.
        if (source->downloadedSize(file) > 0)
            elsewhere.open("cut");
        return capture.contains(282) && idle();
    })) << capture.joined().toStdString();
    EXPECT_EQ(capture.find(282)->field(QStringLiteral("message")), QStringLiteral("Could not download metadescriptor"));
    EXPECT_FALSE(capture.contains(622)) << capture.joined().toStdString();
    // Entry 555 is logged at least once, the cycle fails as 282, and nothing is accepted or
    // requested.
    EXPECT_GE(logged(555), 1);
    EXPECT_TRUE(rows(kEngine).isEmpty());
    EXPECT_EQ(storedSerial(), -1);
    EXPECT_EQ(server.hits(packagePath(kEngine, kEngineId) + "packagedescriptor.yml"), 0);

    // The same redirect, now leading to the whole document.
    move("/meta/metadescriptor.yml", HttpScript::ok(body));
    downloader->cycle(true);
    ASSERT_TRUE(test::waitUntil([&] {
        return lastState(kEngine) == PackageState::Downloaded && lastState(kDatabase) == PackageState::Downloaded
            && idle();
    })) << capture.joined().toStdString();
    EXPECT_EQ(capture.find(622)->field(QStringLiteral("file_name")), pool->metadescriptorFile().filePath);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, MovedMetadescriptorTest,
    ::testing::Values(
        MovedMetadescriptorCase{"GzipOfAGibibyte",
                                [](const QByteArray &) {
                                    // Zeros declared as gzip-encoded with the compressed length,
                                    // closed after the body.
                                    const QByteArray zeros = test::gzipOfZeros(1024);
                                    if (zeros.isEmpty())
                                        return HttpScript();
                                    return HttpScript().head(200, zeros.size(), kGzip).write(zeros).close();
                                }},
        MovedMetadescriptorCase{"SmallGzip",
                                [](const QByteArray &) {
                                    const QByteArray zeros = test::gzipOfZeros(4);
                                    if (zeros.isEmpty())
                                        return HttpScript();
                                    return HttpScript().head(200, zeros.size(), kGzip).write(zeros).close();
                                }},
        MovedMetadescriptorCase{"ShortOfItsLength",
                                [](const QByteArray &body) {
                                    // Declares the whole document's length, sends half of it and
                                    // closes.
                                    return HttpScript()
                                        .head(200, body.size())
                                        .write(body.left(body.size() / 2))
                                        .close();
                                }},
        MovedMetadescriptorCase{"ShortOfItsLengthOnceHalfIsInTheFile",
                                [](const QByteArray &body) {
                                    return HttpScript()
                                        .head(200, body.size())
                                        .write(body.left(body.size() / 2))
                                        .waitFor("cut")
                                        .close();
                                }}),
    [](const ::testing::TestParamInfo<MovedMetadescriptorCase> &info) { return std::string(info.param.name); });

// The update source answers the metadescriptor with half of it as 206,
// with 204, or with a 302 to its own address that carries the whole signed
// document: none is "received", each cycle fails naming the status, and
// nothing is accepted or fetched. The document ended only by the server's
// close is the document.
TEST_F(DownloaderTest, MetadescriptorAnswersNotAskedForAreNeverReceived)
{
    publishBoth();
    const QByteArray body = published;
    const QByteArray path = "/meta/metadescriptor.yml";
    const QByteArray url = server.url(QString::fromLatin1(path)).toEncoded();
    for (const test::UnaskedAnswer &answer : test::unaskedAnswers()) {
        SCOPED_TRACE(answer.name);
        capture.clear();
        // Each unasked-for answer is built from the signed body and the update source's own URL.
        server.route(path, [answer, body, url](const test::HttpRequest &, int) { return answer.script(body, url); });

        downloader->cycle(true);

        ASSERT_TRUE(test::waitUntil([&] { return capture.contains(282) && idle(); }))
            << capture.joined().toStdString();
        EXPECT_FALSE(capture.contains(622)) << capture.joined().toStdString();
        const auto told = capture.find(485);
        ASSERT_TRUE(told) << capture.joined().toStdString();
        // The error names the unexpected status against the 200 the request asked for.
        EXPECT_EQ(told->field(QStringLiteral("errorDetails")),
                  QStringLiteral("HTTP status %1 where the request asked for 200").arg(answer.status));
        EXPECT_EQ(storedSerial(), -1);
        EXPECT_TRUE(rows(kEngine).isEmpty());
        EXPECT_EQ(server.hits(packagePath(kEngine, kEngineId) + "packagedescriptor.yml"), 0);
    }

    capture.clear();
    // A body ended only by the server closing the connection is accepted.
    server.route(path, [body](const test::HttpRequest &, int) { return test::untilClose(body); });
    downloader->cycle(true);
    ASSERT_TRUE(test::waitUntil([&] {
        return lastState(kEngine) == PackageState::Downloaded && lastState(kDatabase) == PackageState::Downloaded
            && idle();
    })) << capture.joined().toStdString();
    EXPECT_TRUE(capture.contains(622));
}

// An archive cut short behind the redirect fails its package only.
TEST_F(MovedAnswerTest, ArchiveCutShortFailsItsPackageOnly)
{
    Served engine;
    publishBoth(engine);
    const QByteArray archive = archiveOf(kEngine, engine.spec);
    // Declares the archive's full size, sends half and closes. This breaks the engine package
    // only; the database package still lands.
    move(packagePath(kEngine, kEngineId) + "package.zip",
         HttpScript().head(200, archive.size()).write(archive.left(archive.size() / 2)).close());

    downloader->cycle(true);

    ASSERT_TRUE(test::waitUntil([&] {
        return capture.contains(838) && lastState(kEngine) == PackageState::DownloadFailed
            && lastState(kDatabase) == PackageState::Downloaded && idle();
    })) << capture.joined().toStdString();
    EXPECT_GE(elsewhere.hits(packagePath(kEngine, kEngineId) + "package.zip"), 1);
    EXPECT_FALSE(QDir(lastFolder(kEngine)).exists());
}

TEST_F(DownloaderTest, DrippingMetadescriptorEndsAtItsTimeLimitAndTheNextCycleRuns)
{
    publishBoth();
    const QByteArray body = published;
    server.route("/meta/metadescriptor.yml", [body](const test::HttpRequest &, int hit) {
        // The first request drips; later requests get the whole document.
        return hit == 1 ? HttpScript::dripping() : HttpScript::ok(body);
    });
    vrk::update::TransferTimeLimits limits;
    limits.descriptorMs = 400;
    downloader->setLimits(limits);

    // Queued, so a transfer that never ended would fail the wait, not hang it.
    emit downloader->update_signal(true);

    ASSERT_TRUE(test::waitUntil([&] { return capture.contains(282) && idle(); })) << capture.joined().toStdString();
    const auto failed = capture.find(282);
    EXPECT_EQ(failed->field(QStringLiteral("message")), QStringLiteral("Could not download metadescriptor"));
    // Ended as a stall with no retry left, on its only try.
    EXPECT_EQ(logged(601), 1);
    EXPECT_EQ(logged(602), 1);
    EXPECT_EQ(server.hits("/meta/metadescriptor.yml"), 1);
    EXPECT_TRUE(rows(kEngine).isEmpty());

    downloader->cycle(true);
    ASSERT_TRUE(test::waitUntil([&] {
        return lastState(kEngine) == PackageState::Downloaded && lastState(kDatabase) == PackageState::Downloaded
            && idle();
    })) << capture.joined().toStdString();
    // The second cycle fetched the document whole.
    EXPECT_EQ(server.hits("/meta/metadescriptor.yml"), 2);
}

TEST_F(DownloaderTest, DrippingArchiveFailsAtItsTimeLimitAndTheNextCycleRuns)
{
    Served engine;
    // A byte every 50 ms, never all of it: the archive's size caps its file,
    // so only the time limit can end this transfer.
    engine.archiveAnswer = [](const QByteArray &archive) {
        HttpScript script;
        script.head(200, archive.size());
        // Sends every byte but the last, so the declared size is never reached.
        for (int i = 0; i + 1 < archive.size(); ++i)
            script.write(archive.mid(i, 1)).pause(50);
        return script.hang();
    };
    publishBoth(engine);
    vrk::update::TransferTimeLimits limits;
    // With a floor of 2^30 bytes per second, the allowance that grows with the archive's size
    // stays near zero, leaving the 300 ms start limit to end the transfer.
    limits.packageStartMs = 300;
    // The archive's few kilobytes add nothing to speak of.
    limits.floorBytesPerSecond = qint64(1) << 30;
    downloader->setLimits(limits);

    downloader->cycle(true);
    ASSERT_TRUE(test::waitUntil([&] {
        return lastState(kEngine) == PackageState::DownloadFailed
            && lastState(kDatabase) == PackageState::Downloaded && idle();
    })) << capture.joined().toStdString();
    EXPECT_EQ(logged(838), 1);
    EXPECT_EQ(logged(602), 1);
    EXPECT_EQ(server.hits(packagePath(kEngine, kEngineId) + "package.zip"), 1);

    // Nothing is left pending: the next cycle runs whole, and fetches the
    // archive again.
    downloader->cycle(true);
    // No pending transfer is left, so the cycle runs at once and has already fetched the
    // metadescriptor when cycle() returns.
    EXPECT_FALSE(capture.contains(468));
    EXPECT_EQ(server.hits("/meta/metadescriptor.yml"), 2);
    ASSERT_TRUE(test::waitUntil([&] {
        return server.hits(packagePath(kEngine, kEngineId) + "package.zip") == 2 && idle();
    })) << capture.joined().toStdString();
}

TEST_F(DownloaderTest, ScheduledCycleWaitsOutDisabledWindowButManualOneRuns)
{
    publish(Offer{QString(), QString(), QString(), QString(), QByteArray()});
    downloader->setWindows({{1, 7, 0, 1439}});

    // A scheduled cycle in the window logs 3667 with no packages left, fetches nothing and does
    // not stamp its start.
    downloader->cycle(false);
    const auto line = capture.find(3667);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->field(QStringLiteral("packages left")), QStringLiteral("0"));
    EXPECT_EQ(server.hits("/meta/metadescriptor.yml"), 0);
    EXPECT_EQ(status.lastUpdateStart.load(), 0);

    // A manual cycle ignores the window: the request and the start are in place as soon as cycle()
    // returns.
    downloader->cycle(true);
    EXPECT_EQ(server.hits("/meta/metadescriptor.yml"), 1);
    EXPECT_EQ(status.lastUpdateStart.load(), 1000000);
    EXPECT_TRUE(idle());
}

TEST_F(DownloaderTest, IntervalChangesStartTheTimerAndACycleOnlyWhenTheIntervalChanges)
{
    publish(Offer{QString(), QString(), QString(), QString(), QByteArray()});
    struct Step
    {
        int minutes;
        bool active;
        int interval;
        bool cycles;
    };
    // 15 minutes is 900000 ms. 35792 minutes would be 2147520000 ms, above the int limit, so it
    // clamps to 2147483647, as does 100000. Each step that starts a cycle has an active timer
    // whose milliseconds differ from the step before.
    const Step steps[] = {
        {0, false, 0, false},
        {15, true, 900000, true},
        {15, true, 900000, false},
        {35792, true, 2147483647, true},
        {100000, true, 2147483647, false},
        {-5, false, 0, false},
    };
    int cycles = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.minutes);
        EXPECT_EQ(UpdateDownloader::intervalMs(step.minutes), step.interval);
        // Reset before each step, so a stopped timer must have set it to 0.
        status.nextUpdate = -1;
        const TestDownloader::TimerState timer = downloader->applyInterval(step.minutes);
        EXPECT_EQ(timer.active, step.active);
        if (step.active) {
            EXPECT_EQ(timer.interval, step.interval);
        } else {
            EXPECT_EQ(status.nextUpdate.load(), 0);
        }
        cycles += step.cycles ? 1 : 0;
        EXPECT_EQ(server.hits("/meta/metadescriptor.yml"), cycles);
        // Negative minutes are stored as 0.
        EXPECT_EQ(downloader->updateInterval(), qMax(step.minutes, 0));
    }
}

} // namespace
