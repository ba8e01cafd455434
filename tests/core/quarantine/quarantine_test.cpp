// The quarantine and its database part on the scripted module: the folder
// it settles on, the salt file, the clean-up range, the arguments and row
// grouping of the reads, and the cloud-send cache.
#include "core/quarantine/quarantine.h"

#include "common/base/exception.h"
#include "common/config/config_test_support.h"
#include "core/config/coreconfigloader.h"
#include "core/storage/filestorage.h"
#include "support/fake_dbpg_fixture.h"
#include "support/log_capture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>

namespace {

using vrk::core::QuarantinedFile;
using vrk::core::Quarantine;

// The instance id the fixture runs as: the shared-mode folder gains a "7" subfolder, and every
// read is expected to send 7 as its instance id.
constexpr int kInstance = 7;
// The salt's file name inside the quarantine folder; after any successful load it must be the only
// file in that folder.
const QString kSaltName = QStringLiteral("quarantine.db.sqlite.salt");

QString saltFileText(const QString &folder)
{
    QFile file(QDir(folder).filePath(kSaltName));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()) : QStringLiteral("<none>");
}

// Runs on the scripted module as instance 7 and rebuilds its settings for each configure() call,
// so one test can try several ini texts.
class QuarantineTest : public test::FakeDbpgFixture
{
protected:
    QuarantineTest() : FakeDbpgFixture(kInstance) {}

    // A core settings object over ini, registered with the manager.
    void configure(const QByteArray &ini)
    {
        // The data directory line always comes first, so a row's ini only adds to it; that
        // directory is the fallback folder when no configured path applies.
        source = std::make_unique<test::IniSource>("[internal]\ndata_directory=" + data.path().toUtf8() + "\n" + ini);
        settings = std::make_unique<vrk::core::CoreConfigLoader>(source->settings());
        // Clearing first leaves the map holding only the manager and the settings just made, never
        // the settings object replaced on the line before.
        assets.clear();
        vrk::registerAsset(assets, &manager);
        vrk::registerAsset(assets, settings.get());
    }

    void SetUp() override
    {
        FakeDbpgFixture::SetUp();
        // Standalone mode with no quarantine path, so the quarantine settles under the data
        // directory unless a test configures otherwise.
        configure("[global]\ndbmode=1\n");
    }

    QTemporaryDir data;
    std::unique_ptr<test::IniSource> source;
    std::unique_ptr<vrk::core::CoreConfigLoader> settings;
    vrk::AssetMap assets;
};

// Only instances sharing a database and a configured folder get a subfolder
// of their own (named after the instance id).
TEST_F(QuarantineTest, SettlesOnItsFolder)
{
    // A real absolute folder to hand over as quarantinepath; a relative one is refused (see the
    // next test).
    QTemporaryDir configured;
    const QString set = configured.path();
    // Each row pairs a database mode with a path setting. For example, dbmode=4 with the folder
    // set gives set + "/7/quarantine", while dbmode=1 or 3 with the same folder uses it as it
    // stands.
    const struct
    {
        const char *what;
        QByteArray ini;
        QString expected;
    } rows[] = {
        {"shared with a folder", "[global]\ndbmode=4\nquarantinepath=" + set.toUtf8() + "\n",
         set + QStringLiteral("/7/quarantine")},
        {"shared, folder empty", "[global]\ndbmode=4\nquarantinepath=\n", data.path() + QStringLiteral("/quarantine")},
        {"shared, no folder", "[global]\ndbmode=4\n", data.path() + QStringLiteral("/quarantine")},
        {"standalone with a folder", "[global]\ndbmode=1\nquarantinepath=" + set.toUtf8() + "\n", set},
        {"non-persistent with a folder", "[global]\ndbmode=3\nquarantinepath=" + set.toUtf8() + "\n", set},
    };
    // Each row builds a fresh quarantine, so the folder is settled again by init() rather than
    // carried over from the row before.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        configure(row.ini);
        Quarantine quarantine(assets);
        quarantine.init();
        EXPECT_EQ(quarantine.path(), row.expected);
        EXPECT_EQ(quarantine.database().folder(), QDir(row.expected));
        ASSERT_TRUE(quarantine.fileStorage());
        EXPECT_EQ(quarantine.fileStorage()->absolutePath(), row.expected);
        // The subfolder name is "7" in every row, including the rows whose path does not use it.
        EXPECT_EQ(quarantine.database().subfolderName(), QStringLiteral("7"));
        // init() writes the salt into the folder it settled on, and that file holds exactly the
        // bytes the quarantine reports as its salt.
        EXPECT_EQ(saltFileText(row.expected), QString::fromLatin1(quarantine.salt()));
    }
}

TEST_F(QuarantineTest, AnUnusableFolderEndsInitBeforeTheSalt)
{
    // A relative path is unusable: init() throws before it loads a salt or makes the file storage,
    // so both stay empty.
    configure("[global]\ndbmode=1\nquarantinepath=relative/q\n");
    Quarantine quarantine(assets);
    EXPECT_THROW(quarantine.init(), vrk::Exception);
    EXPECT_TRUE(quarantine.salt().isEmpty());
    EXPECT_FALSE(quarantine.fileStorage());
}

// The first start makes the salt, later starts read it back unchanged,
// whatever it holds; a salt that cannot be had ends the start.
TEST_F(QuarantineTest, LoadsOrMakesTheSalt)
{
    // Builds a planter that writes the given bytes at a path; the planted file is closed when the
    // lambda returns.
    const auto writeFile = [](const QByteArray &bytes) {
        return [bytes](const QString &p) {
            QFile f(p);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        };
    };
    // The salt's parent folder is never made here, so the file cannot be created.
    const QString kMissingFolder = QStringLiteral("missing/") + kSaltName;
    const struct
    {
        const char *what;
        QString where; // under a fresh folder
        std::function<void(const QString &path)> plant;
        QByteArray salt;   // empty: a fresh one is expected
        quint64 logId;     // with error
        const char *error; // null: no failure
    } rows[] = {
        {"no file", kSaltName, [](const QString &) {}, {}, 0, nullptr},
        {"a line end and fewer characters", kSaltName, writeFile("0123abc\n"), "0123abc\n", 0, nullptr},
        {"zero bytes", kSaltName, writeFile(""), {}, 1178, "Could not read salt file"},
        {"a folder in its place", kSaltName, [](const QString &p) { ASSERT_TRUE(QDir().mkpath(p)); }, {}, 1177,
         "Could not open salt file"},
        {"its folder missing", kMissingFolder, [](const QString &) {}, {}, 1179, "Could not create salt file"},
    };
    // Each row gets its own temporary folder, so a salt made by one row is never read back by
    // another.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        QTemporaryDir folder;
        const QString path = folder.filePath(row.where);
        row.plant(path);
        // Capture starts after planting, so it sees only what loadSalt logs.
        test::LogCapture capture;
        // Failing rows must throw vrk::Exception with the row's message and log an error in
        // core.quarantine that carries the salt path; continue skips the success checks that
        // follow.
        if (row.error) {
            try {
                Quarantine::loadSalt(path);
                ADD_FAILURE() << "no exception";
            } catch (const vrk::Exception &e) {
                EXPECT_EQ(e.message(), QLatin1String(row.error));
            }
            const auto entry = capture.find(row.logId);
            ASSERT_TRUE(entry.has_value());
            EXPECT_EQ(entry->level, Log::LevelError);
            EXPECT_EQ(entry->category, QStringLiteral("core.quarantine"));
            EXPECT_EQ(entry->field(QStringLiteral("saltFilePath")), path);
            continue;
        }
        // With no file, a fresh salt is made: 32 characters of lower-case hex. The round trip
        // through fromHex and toHex only returns the same bytes when every character is a hex
        // digit.
        const QByteArray first = Quarantine::loadSalt(path);
        if (row.salt.isEmpty()) {
            EXPECT_EQ(first.size(), 32);
            EXPECT_EQ(first, first.toLower());
            EXPECT_EQ(QByteArray::fromHex(first).toHex(), first);
        } else {
            // A planted salt comes back verbatim, even when it is not 32 hex characters. For
            // example, "0123abc\n" is returned as 8 bytes, line end included.
            EXPECT_EQ(first, row.salt);
        }
        // The file holds the same bytes, and a second load returns them unchanged rather than
        // making a new salt.
        EXPECT_EQ(saltFileText(folder.path()).toLatin1(), first);
        EXPECT_EQ(Quarantine::loadSalt(path), first);
        // A successful load logs nothing; on failure the captured text is printed.
        EXPECT_TRUE(capture.entries().isEmpty()) << capture.joined().toStdString();
        // Written beside and renamed into place: nothing else is left.
        EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{kSaltName});
    }
}

// Both quarantines use the same settings and so the same folder; the second one reads the salt the
// first one wrote.
TEST_F(QuarantineTest, TwoQuarantinesOnOneFolderShareItsSalt)
{
    Quarantine first(assets);
    first.init();
    Quarantine second(assets);
    second.init();
    EXPECT_EQ(first.salt(), second.salt());
    // A salt made in another empty folder differs, so the match above comes from the shared file
    // and not from a fixed value.
    EXPECT_NE(first.salt(), Quarantine::loadSalt(QTemporaryDir().filePath(kSaltName)));
}

// Takes the first direct QTimer child, whatever its name; the tests below treat it as the cleanup
// timer.
QTimer *cleanupTimerOf(Quarantine &quarantine)
{
    return quarantine.findChild<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
}

TEST_F(QuarantineTest, CleanupRangeSetsTheTimerAndTheRetention)
{
    // The largest hour count whose milliseconds still fit in qint64; one hour more overflows.
    constexpr qlonglong kLargestHours = std::numeric_limits<qint64>::max() / 3600000;
    const struct
    {
        const char *what;
        qlonglong hours;
        bool timer;
        qint64 retention;
    } rows[] = {
        {"default", 672, true, 672LL * 3600000},
        {"one hour", 1, true, 3600000},
        {"off", 0, false, -1},
        {"largest that fits", kLargestHours, true, kLargestHours * 3600000},
        {"milliseconds overflow", kLargestHours + 1, false, -1},
        {"far beyond", std::numeric_limits<qlonglong>::max(), false, -1},
    };
    Quarantine quarantine(assets);
    quarantine.init();
    QTimer *timer = cleanupTimerOf(quarantine);
    ASSERT_NE(timer, nullptr);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts from a running 672-hour range, so the "off" rows show that the slot
        // stops the timer rather than finding it already stopped.
        quarantine.setCleanupRange_slot(672);
        quarantine.setCleanupRange_slot(row.hours);
        // The timer runs only for a usable range, and then always hourly (3,600,000 ms), whatever
        // the range. A zero or overflowing range stops it and sets retention to -1.
        EXPECT_EQ(timer->isActive(), row.timer);
        if (row.timer) {
            EXPECT_EQ(timer->interval(), 3600000);
        }
        EXPECT_EQ(quarantine.database().retentionRange(), row.retention);
    }
}

// The document handed over at registration comes before init connects the
// slot; init applies it, and later documents apply through the queue.
TEST_F(QuarantineTest, FollowsTheCleanupRangeOfItsSettings)
{
    Quarantine quarantine(assets);
    EXPECT_EQ(quarantine.watchedPaths(), QStringList{QStringLiteral("/admin/config/quarantine")});
    // This document arrives before init() has connected the slot, so processing the posted events
    // leaves retention at -1.
    quarantine.configurationChanged(QStringLiteral("/admin/config/quarantine"), {{"cleanuprange", 24}});
    QCoreApplication::sendPostedEvents(&quarantine);
    EXPECT_EQ(quarantine.database().retentionRange(), -1);

    // init() applies the stored document: 24 hours becomes 24 × 3,600,000 = 86,400,000 ms.
    quarantine.init();
    QCoreApplication::sendPostedEvents(&quarantine);
    EXPECT_EQ(quarantine.database().retentionRange(), 24LL * 3600000);

    // After init(), configurationChanged only queues the change; the value moves once the posted
    // events run, and then 0 turns retention and the timer off.
    quarantine.configurationChanged(QStringLiteral("/admin/config/quarantine"), {{"cleanuprange", 0}});
    EXPECT_EQ(quarantine.database().retentionRange(), 24LL * 3600000) << "applied through the queue only";
    QCoreApplication::sendPostedEvents(&quarantine);
    EXPECT_EQ(quarantine.database().retentionRange(), -1);
    EXPECT_FALSE(cleanupTimerOf(quarantine)->isActive());
}

TEST_F(QuarantineTest, WithoutADocumentInitLeavesRetentionOff)
{
    // With no document at all, init() leaves cleanup off: retention -1 and the timer stopped.
    Quarantine quarantine(assets);
    quarantine.init();
    QCoreApplication::sendPostedEvents(&quarantine);
    EXPECT_EQ(quarantine.database().retentionRange(), -1);
    EXPECT_FALSE(cleanupTimerOf(quarantine)->isActive());
}

// The database part alone, set up on the scripted module.
class QuarantineDbTest : public QuarantineTest
{
protected:
    void SetUp() override
    {
        QuarantineTest::SetUp();
        // The database part is set up on the same assets as a quarantine would use, without any
        // Quarantine around it.
        db.setup(assets);
    }

    vrk::core::QuarantineDb db;
};

TEST_F(QuarantineDbTest, ListingArgumentsCarryOnlyTheKeysThatApply)
{
    // Each row lists the arguments expected besides instance_id. search_term is always sent;
    // offset and limit only when they are not negative, so a limit of 0 is sent; view only when it
    // is not empty.
    const struct
    {
        const char *what;
        qint64 offset;
        qint64 limit;
        QString term;
        QString view;
        QVariantMap expected; // besides "instance_id"
    } rows[] = {
        {"everything", 0, 1000, "abc", "sent_to_cloud",
         {{"search_term", "abc"}, {"offset", 0}, {"limit", 1000}, {"view", "sent_to_cloud"}}},
        {"no offset or limit", -1, -1, "", "", {{"search_term", ""}}},
        {"offset only", 20, -1, "", "", {{"search_term", ""}, {"offset", 20}}},
        {"limit 0", -1, 0, "x", "", {{"search_term", "x"}, {"limit", 0}}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // Resetting the fake clears the recorded calls, so each row finds exactly one listing call
        // and one counting call.
        fake().reset();
        QVector<QuarantinedFile> files;
        QString error;
        ASSERT_TRUE(db.getFiles(row.offset, row.limit, row.term, row.view, files, error));
        quint64 count = 0;
        // Only the arguments of the count call are checked here, not its result.
        db.countFiles(row.term, row.view, count, error);

        const auto listing = fake().calls(QStringLiteral("quarantine.getFiles"));
        ASSERT_EQ(listing.size(), 1);
        QVariantMap sent = listing[0].arguments.toMap();
        // The instance id goes out as an unsigned char, and the offset as a long long.
        EXPECT_EQ(sent.value("instance_id").userType(), int(QMetaType::UChar));
        EXPECT_EQ(sent.take("instance_id").toInt(), kInstance);
        EXPECT_EQ(sent, row.expected);
        if (row.offset >= 0) {
            EXPECT_EQ(sent.value("offset").userType(), int(QMetaType::LongLong));
        }

        const auto counting = fake().calls(QStringLiteral("quarantine.countFiles"));
        ASSERT_EQ(counting.size(), 1);
        QVariantMap counted = counting[0].arguments.toMap();
        EXPECT_EQ(counted.take("instance_id").toInt(), kInstance);
        // The count call gets the listing's arguments without offset and limit.
        QVariantMap expected = row.expected;
        expected.remove("offset");
        expected.remove("limit");
        EXPECT_EQ(counted, expected);
    }
}

// A 14-column row in the order fromRow reads it: id, texts and numbers, the comma-joined cloud ids
// at column 11, an instance text at 12, and the instance number at 13.
QVariantList fileRow(const QString &id, const QString &cloudIds, int instance)
{
    return {id, "name", "path", "hash", "threat", 1, "by", 1700000000000LL, "scan", 3, 2, cloudIds,
            QStringLiteral("instance %1").arg(instance), instance};
}

TEST_F(QuarantineDbTest, RowsOfOneFileAndInstanceBecomeOneRecord)
{
    struct Expected
    {
        QString fileId;
        QStringList cloudIds;
        quint8 instance;
    };
    const struct
    {
        const char *what;
        QVariantList rows;
        QVector<Expected> expected;
    } cases[] = {
        {"one file, a row per request",
         {fileRow("f", "c1", 1), fileRow("f", "c2", 1), fileRow("f", "c3", 1)},
         {{"f", {"c1", "c2", "c3"}, 1}}},
        {"one file in three instances",
         {fileRow("f", "c1", 1), fileRow("f", "c2", 2), fileRow("f", "c3", 3)},
         {{"f", {"c1"}, 1}, {"f", {"c2"}, 2}, {"f", {"c3"}, 3}}},
        {"joined ids with an empty part", {fileRow("f", "c1,,c2", 1)}, {{"f", {"c1", "c2"}, 1}}},
        {"a later row adds only its first id", {fileRow("f", "c1", 1), fileRow("f", "c2,c3", 1)},
         {{"f", {"c1", "c2"}, 1}}},
        {"a later row without an id is kept apart", {fileRow("f", "c1", 1), fileRow("f", "", 1)},
         {{"f", {"c1"}, 1}, {"f", {}, 1}}},
        {"two files", {fileRow("a", "", 1), fileRow("b", "c1,c2", 1)}, {{"a", {}, 1}, {"b", {"c1", "c2"}, 1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake().setResults(QStringLiteral("quarantine.getFiles"), c.rows);
        QVector<QuarantinedFile> files;
        QString error;
        ASSERT_TRUE(db.getFiles(0, 10, QString(), QString(), files, error));
        ASSERT_EQ(files.size(), c.expected.size());
        for (int i = 0; i < files.size(); ++i) {
            EXPECT_EQ(files[i].fileId, c.expected[i].fileId);
            EXPECT_EQ(files[i].cloudIds, c.expected[i].cloudIds);
            // number2 holds the instance column.
            EXPECT_EQ(files[i].number2, c.expected[i].instance);
        }
    }
}

TEST_F(QuarantineDbTest, ReadsEachFieldFromItsColumn)
{
    // Column 9 (0x12345) and column 10 (0x7000000000008001) are cut to their low 16 bits. For
    // example, 0x8001 read as qint16 is negative.
    const QVariantList full{"f", "t1", "t2", "t3", "t4", 2, "t5", 1700000000123LL, "t6", 0x12345,
                            0x7000000000008001LL, "c1,c2", "inst", 200u};
    const QuarantinedFile a = QuarantinedFile::fromRow(full);
    EXPECT_EQ(a.fileId, "f");
    EXPECT_EQ(QStringList({a.text1, a.text2, a.text3, a.text4, a.text5, a.text6, a.text7}),
              QStringList({"t1", "t2", "t3", "t4", "t5", "t6", "inst"}));
    // Column 5 holds 2, and any non-zero value reads as true.
    EXPECT_TRUE(a.flag1);
    EXPECT_EQ(a.number1, 1700000000123LL);
    EXPECT_EQ(a.short2, qint16(0x2345));
    EXPECT_EQ(a.short1, qint16(0x8001));
    EXPECT_EQ(a.cloudIds, QStringList({"c1", "c2"}));
    EXPECT_EQ(a.number2, 200);
    EXPECT_TRUE(a.sandboxIds.isEmpty());

    // Thirteen columns leave out the instance number: text7 stays empty and number2 stays 0.
    const QuarantinedFile b = QuarantinedFile::fromRow(full.mid(0, 13));
    EXPECT_EQ(b.text7, QString());
    EXPECT_EQ(b.number2, 0);
    // A default record has short1 at -1 and short2 at 0.
    EXPECT_EQ(QuarantinedFile().short1, -1);
    EXPECT_EQ(QuarantinedFile().short2, 0);
}

TEST_F(QuarantineDbTest, FailedReadsAreLoggedAndLeaveTheCallersValues)
{
    // A quarantine on the same assets reaches the same fake, so its wrappers meet the same
    // scripted failures as db.
    Quarantine quarantine(assets);
    quarantine.database().setup(assets);
    fake().setFailure(QStringLiteral("quarantine.getFiles"), -1, QStringLiteral("boom"));
    fake().setFailure(QStringLiteral("quarantine.countFiles"), -1, QStringLiteral("bang"));
    test::LogCapture capture;

    // A failed read must not touch the caller's values: the one-entry list and the count of 9
    // survive, and only the error text is set.
    QVector<QuarantinedFile> files{QuarantinedFile()};
    QString error;
    EXPECT_FALSE(db.getFiles(0, 1, QString(), QString(), files, error));
    EXPECT_EQ(files.size(), 1);
    EXPECT_EQ(error, "boom");
    quint64 count = 9;
    EXPECT_FALSE(db.countFiles(QString(), QString(), count, error));
    EXPECT_EQ(count, 9u);

    // The quarantine's wrappers turn a failure into an empty list and a count of 0 and log it
    // themselves, under ids other than the database part's.
    EXPECT_TRUE(quarantine.getFiles(0, 1, QString(), QString()).isEmpty());
    EXPECT_EQ(quarantine.countFiles(QString(), QString()), 0u);
    const struct
    {
        quint64 id;
        const char *field;
        const char *value;
    } logs[] = {{4203, "out_error", "boom"},
                {4202, "out_error", "bang"},
                {1193, "error", "boom"},
                {2361, "error", "bang"}};
    for (const auto &log : logs) {
        const auto entry = capture.find(log.id);
        ASSERT_TRUE(entry.has_value()) << log.id;
        EXPECT_EQ(entry->level, Log::LevelError);
        EXPECT_EQ(entry->category, "core.quarantine");
        EXPECT_EQ(entry->field(log.field), log.value);
    }

    // A count read that returns no rows is also a failure and leaves the count as it was.
    fake().setResults(QStringLiteral("quarantine.countFiles"), QVariantList());
    EXPECT_FALSE(db.countFiles(QString(), QString(), count, error));
    EXPECT_EQ(count, 9u);
}

TEST_F(QuarantineDbTest, LooksAFileUpInThisOrAnyInstance)
{
    // Three rows for one file. The first row's ids are split; a further row adds its column whole,
    // unsplit, and an empty column adds nothing.
    fake().setResults(QStringLiteral("quarantine.getQuarantinedFileByFileId"),
                      QVariantList{fileRow("f", "c1,c2", kInstance), fileRow("f", "c3,c4", kInstance),
                                   fileRow("f", "", kInstance)});
    QuarantinedFile file;
    EXPECT_TRUE(db.getQuarantinedFileByFileId("f", &file, false));
    // Further rows add their column whole.
    EXPECT_EQ(file.cloudIds, QStringList({"c1", "c2", "c3,c4"}));
    // A null out pointer is accepted. With the any-instance flag set, the id 0 goes out in place
    // of the instance.
    EXPECT_TRUE(db.getQuarantinedFileByFileId("f", nullptr, true));
    const auto calls = fake().calls(QStringLiteral("quarantine.getQuarantinedFileByFileId"));
    ASSERT_EQ(calls.size(), 2);
    // Arguments go as a positional list: the instance as quint8, then the file id.
    EXPECT_EQ(calls[0].arguments.toList(), QVariantList({QVariant::fromValue(quint8(kInstance)), "f"}));
    EXPECT_EQ(calls[1].arguments.toList(), QVariantList({QVariant::fromValue(quint8(0)), "f"}));

    test::LogCapture capture;
    // No rows means false and a log entry naming the id and a "false" result; a module failure
    // logs its error text under another id.
    fake().setResults(QStringLiteral("quarantine.getQuarantinedFileByFileId"), QVariantList());
    EXPECT_FALSE(db.getQuarantinedFileByFileId("gone", &file, false));
    ASSERT_TRUE(capture.contains(1145));
    EXPECT_EQ(capture.find(1145)->field("fileId"), "gone");
    EXPECT_EQ(capture.find(1145)->field("result"), "false");
    fake().setFailure(QStringLiteral("quarantine.getQuarantinedFileByFileId"), -1, QStringLiteral("down"));
    EXPECT_FALSE(db.getQuarantinedFileByFileId("f", &file, false));
    ASSERT_TRUE(capture.contains(1144));
    EXPECT_EQ(capture.find(1144)->field("error"), "down");
}

TEST_F(QuarantineDbTest, NotAnalyzedFileIdsAppendToTheCallersList)
{
    test::LogCapture capture;
    fake().setResults(QStringLiteral("quarantine.getNotAnalyzedFileIds"),
                      QVariantList{QVariantList{"a"}, QVariantList{"b"}});
    QStringList ids{"kept"};
    // Ids are appended after what the caller already holds; the only argument sent is the instance
    // as quint8.
    db.getNotAnalyzedFileIds(ids);
    EXPECT_EQ(ids, QStringList({"kept", "a", "b"}));
    EXPECT_EQ(fake().calls(QStringLiteral("quarantine.getNotAnalyzedFileIds"))[0].arguments.toList(),
              QVariantList{QVariant::fromValue(quint8(kInstance))});
    EXPECT_TRUE(capture.contains(4326));
    EXPECT_FALSE(capture.contains(4325));

    fake().setFailure(QStringLiteral("quarantine.getNotAnalyzedFileIds"), -1, QStringLiteral("down"));
    // A failure appends nothing (the list keeps its 3 entries) and logs the reason.
    db.getNotAnalyzedFileIds(ids);
    EXPECT_EQ(ids.size(), 3);
    ASSERT_TRUE(capture.contains(4325));
    EXPECT_EQ(capture.find(4325)->field("reason"), "down");
}

// What a cache entry is after a run of operations: waiting to be handed
// out, under way, or gone.
enum class Entry { Waiting, Analyzing, Gone };

// Classifies the cache entry for fileId: Waiting if it is listed for hand-out; otherwise the
// FINISHED probe either removes an entry under way or logs 4320 for one that is absent.
Entry entryOf(vrk::core::QuarantineDb &db, const QString &fileId)
{
    QStringList waiting;
    db.notAnalyzedCachedIds(waiting);
    if (waiting.contains(fileId))
        return Entry::Waiting;
    // Probes destructively: a cached file is removed, an absent one logged.
    test::LogCapture capture;
    db.finishCloudRequest(fileId, QStringLiteral("FINISHED"));
    return capture.contains(4320) ? Entry::Gone : Entry::Analyzing;
}

TEST_F(QuarantineDbTest, CacheEntriesMoveWithTheirUploads)
{
    using Op = std::function<void(vrk::core::QuarantineDb &)>;
    // import(n) caches "f" with the count n; start marks its upload begun; end(state) finishes it
    // with that state text.
    const auto import = [](int n) { return Op([n](auto &d) { d.importToCache({{"f", n}}); }); };
    const Op start = [](auto &d) { d.insertCloudRequest("f"); };
    const auto end = [](const char *state) { return Op([state](auto &d) { d.finishCloudRequest("f", state); }); };
    // Traced from the rows: only an exact "FINISHED" removes an entry. Any other state, in any
    // case, adds to its count, and the entry is dropped once the count reaches 3, so import(2) and
    // one failure gives 2 + 1 = 3. Re-imports add up, so 1 + 1 stays waiting while 1 + 2 is gone,
    // but a single import(3) still waits.
    const struct
    {
        const char *what;
        std::vector<Op> ops;
        Entry expected;
        std::vector<quint64> logs;
    } rows[] = {
        {"imported", {import(0)}, Entry::Waiting, {}},
        {"imported with 3 all the same", {import(3)}, Entry::Waiting, {}},
        {"upload started", {import(0), start}, Entry::Analyzing, {}},
        {"finished", {import(2), start, end("FINISHED")}, Entry::Gone, {4321}},
        {"first failure", {import(0), start, end("FAILED")}, Entry::Waiting, {4323}},
        {"lower-case finished is a failure", {import(0), start, end("finished")}, Entry::Waiting, {4323}},
        {"third failure", {import(0), end("FAILED"), end("INVALID"), end("NOT_ANALYZED")}, Entry::Gone, {4323, 4322}},
        {"imported with 2, one failure", {import(2), start, end("FAILED")}, Entry::Gone, {4322}},
        {"imported again, sum below 3", {import(1), import(1)}, Entry::Waiting, {}},
        {"imported with 1, then 2", {import(1), import(2)}, Entry::Gone, {}},
        {"imported with 2 twice", {import(2), import(2)}, Entry::Gone, {}},
        {"start of an uncached file", {start}, Entry::Gone, {4324}},
        {"end of an uncached file", {end("FAILED")}, Entry::Gone, {4320}},
        {"cleared", {import(0), [](auto &d) { d.clearCache(); }}, Entry::Gone, {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts from an empty cache, so entries from an earlier row cannot change the
        // outcome.
        db.clearCache();
        test::LogCapture capture;
        for (const Op &op : row.ops)
            op(db);
        // Every log entry named in a row must be present and carry the file id "f".
        for (quint64 id : row.logs) {
            const auto entry = capture.find(id);
            ASSERT_TRUE(entry.has_value()) << id;
            EXPECT_EQ(entry->field("fileId"), "f");
        }
        EXPECT_EQ(entryOf(db, "f"), row.expected);
    }
}

TEST_F(QuarantineDbTest, CacheHandsOutInFileIdOrderAndNamesItsFilesWhenAStartIsUnknown)
{
    // "b" is under way, so only "a" and "c" are waiting, and they are appended after the caller's
    // "x" in file-id order, not in import order.
    db.importToCache({{"c", 0}, {"a", 1}, {"b", 0}});
    db.insertCloudRequest("b");
    QStringList waiting{"x"};
    db.notAnalyzedCachedIds(waiting);
    EXPECT_EQ(waiting, QStringList({"x", "a", "c"}));

    test::LogCapture capture;
    // Starting an uncached file logs the whole cache in file-id order, including the entry under
    // way.
    db.insertCloudRequest("zz");
    ASSERT_TRUE(capture.contains(4324));
    EXPECT_EQ(capture.find(4324)->field("cache"), Log::debugText(QStringList({"a", "b", "c"})));
}

} // namespace
