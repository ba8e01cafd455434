// Uploaded packages taken by the pool and waited for until they settle,
// packages generated locally, and files copied between package folders,
// through the pool's thread on the real dbpg module. Descriptors are signed
// with the build's key and zips written at test time.

#include "common/audit/auditlog.h"
#include "common/log/qstring_printer.h"
#include "common/update/packagedatabase.h"
#include "common/update/updatepool.h"
#include "descriptor_signing.h"
#include "support/log_capture.h"
#include "support/pg_dbpg_fixture.h"
#include "zip_builder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <functional>
#include <memory>

using vrk::update::PackageDatabase;
using vrk::update::UpdatePool;

namespace {

constexpr int kEnginePackages = 0;
constexpr int kDatabasePackages = 1;

// Yields an empty array when the file cannot be opened, so a missing file compares unequal to any
// non-empty expected content instead of failing inside the helper.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Sorted by name and without "." and "..", so listings taken before and after a call can be
// compared directly.
QStringList subfolders(const QDir &dir)
{
    return dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

// Defaults describe a signed engine upload of version 1.0 packed as an archive; each test changes
// only the fields its case needs.
struct Upload
{
    QString engineId = QStringLiteral("scanner_1_linux");
    QString version = QStringLiteral("1.0");
    QString contentType = QStringLiteral("engine");
    QString method = QStringLiteral("archive");
    // Applied to the descriptor after its archive was described.
    std::function<void(test::DescriptorText &)> tweak;
    // Replaced by another key in the refusal cases to make the signature come from a foreign
    // signer.
    QString signingKey = test::signingKeyPath();
};

class PoolUploadTest : public test::PgDbpgFixture
{
protected:
    PoolUploadTest() : PgDbpgFixture(QStringLiteral("poolupload")) {}

    // The base setup runs first because the stores, audit log and pool below all work against its
    // database; the audit log is set up before the pool is built because the pool is handed its
    // address, and initDatabases must succeed before start.
    void SetUp() override
    {
        PgDbpgFixture::SetUp();
        VRK_REQUIRE_SIGNING_KEY();
        ASSERT_TRUE(root.isValid());
        for (const char *name : {"engines", "databases", "pickup"})
            ASSERT_TRUE(QDir(root.path()).mkpath(QString::fromLatin1(name)));
        engineDir = QDir(root.filePath(QStringLiteral("engines")));
        databaseDir = QDir(root.filePath(QStringLiteral("databases")));
        engineStore = std::make_unique<PackageDatabase>(kEnginePackages, engineDir);
        databaseStore = std::make_unique<PackageDatabase>(kDatabasePackages, databaseDir);
        audit.setup(&manager);
        pool = std::make_unique<UpdatePool>(engineDir, databaseDir, engineStore.get(), databaseStore.get(), &audit);
        ASSERT_TRUE(pool->initDatabases(&manager));
        pool->start();
    }

    // The pool goes first, while the stores and audit log it was given still exist.
    void TearDown() override { pool.reset(); }

    // A signed descriptor "upload.yml" and its zip in a folder of their own
    // under the pickup folder; the descriptor's path.
    QString writeUpload(const Upload &upload)
    {
        // The counter gives every upload a fresh folder such as pickup/1, then pickup/2, so the
        // same engine and version can be written twice. EXPECT rather than ASSERT is used
        // throughout because a fatal assertion cannot return a value.
        const QString folder = root.filePath(QStringLiteral("pickup/%1").arg(++m_uploads));
        EXPECT_TRUE(QDir().mkpath(folder));
        test::DescriptorText d;
        d.engineId = upload.engineId;
        d.engineName = QStringLiteral("Scanner");
        d.packageVersion = upload.version;
        d.contentType = upload.contentType;
        d.updateMethod = upload.method;
        test::ZipBuilder zip;
        // Both contents depend on the version or engine id, so uploads of different versions or
        // engines never carry identical bytes or hashes.
        const QList<QPair<QString, QByteArray>> files{
            {QStringLiteral("rules.txt"), "rules of version " + upload.version.toUtf8() + "\n"},
            {QStringLiteral("data.bin"), QByteArray(3000, '\x5a') + upload.engineId.toUtf8()}};
        for (const auto &file : files) {
            // The same hash serves as the descriptor's record of the file and, for the "file"
            // method, as the entry's name inside the zip.
            const QString hash = test::sha256Hex(file.second);
            // Single files travel under their hash.
            zip.add(upload.method == QLatin1String("file") ? hash.toUtf8() : file.first.toUtf8(), file.second);
            // Each entry records name, hash, a download address under the unresolvable .invalid
            // domain, size and an empty last field.
            d.files.append({file.first, hash, QStringLiteral("https://updates.invalid/") + file.first,
                            qint64(file.second.size()), QString()});
        }
        // Size and hash describe the archive before any tweak, so a tweak can make the descriptor
        // disagree with the bytes on disk.
        const QByteArray bytes = zip.build();
        d.archive.size = bytes.size();
        d.archive.hash = test::sha256Hex(bytes);
        // Runs after the archive was described, so it can falsify any part of the descriptor,
        // including the archive's name.
        if (upload.tweak)
            upload.tweak(d);
        // The zip is written under the possibly tweaked name, so renaming the archive in a tweak
        // also renames the file beside the descriptor.
        EXPECT_TRUE(test::writeBytes(QDir(folder).filePath(d.archive.name), bytes));
        const QString descriptor = QDir(folder).filePath(QStringLiteral("upload.yml"));
        EXPECT_TRUE(test::writeSignedDescriptor(descriptor, d.document(), upload.signingKey));
        return descriptor;
    }

    // The default matches the archive name an untweaked upload uses, which the tests expect back
    // in the handled list.
    static QString archiveOf(const QString &descriptor, const QString &name = QStringLiteral("package.zip"))
    {
        return QFileInfo(descriptor).dir().filePath(name);
    }

    // type|engine id|version|state|generated of the packages, oldest first.
    // Uploads the descriptor, which must be refused with nothing changed:
    // the engine's rows, the package folders under base and nothing handed
    // back. The lines logged meanwhile go to log.
    void expectRefusedWithoutChange(const QString &descriptor, const QString &engineId, const QDir &base,
                                    test::LogCapture &log)
    {
        const QStringList before = packages(engineId);
        const QStringList folders = subfolders(base);
        // Cleared so the checks below see only lines logged by this one call.
        log.clear();
        QList<QString> handled;

        EXPECT_FALSE(pool->applyUploadedPackage(descriptor, handled));

        EXPECT_TRUE(handled.isEmpty());
        EXPECT_EQ(packages(engineId), before);
        EXPECT_EQ(subfolders(base), folders);
        // No 644 line may appear; the successful uploads log 644 with the descriptor's file name.
        EXPECT_FALSE(log.contains(644));
    }

    // An empty engine id selects every row through the always-true condition. Rows come back
    // ordered by id, so the oldest row is first; each row is joined with '|', giving for instance
    // "0|scanner_1_linux|1.0|1|f".
    QStringList packages(const QString &engineId = QString())
    {
        QString where = QStringLiteral("true");
        if (!engineId.isEmpty())
            where = QStringLiteral("engine_id = '%1'").arg(engineId);
        QStringList out;
        for (const QStringList &row : pg().query(
                 dbname, QStringLiteral("SELECT type, engine_id, version, state, generated FROM engine.package "
                                        "WHERE %1 ORDER BY id")
                             .arg(where)))
            out.append(row.join(QLatin1Char('|')));
        return out;
    }

    // Returns the folder column of the engine's row of that version, which the tests resolve
    // against the package folder of its kind; empty when no such row exists.
    QString folderOf(const QString &engineId, const QString &version)
    {
        const auto rows = pg().query(dbname, QStringLiteral("SELECT folder FROM engine.package WHERE engine_id = '%1' "
                                                            "AND version = '%2'")
                                                 .arg(engineId, version));
        return rows.isEmpty() ? QString() : rows.first().value(0);
    }

    // Removed with everything under it when the fixture is destroyed, so no test sees another's
    // files or folders.
    QTemporaryDir root;
    QDir engineDir;
    QDir databaseDir;
    std::unique_ptr<PackageDatabase> engineStore;
    std::unique_ptr<PackageDatabase> databaseStore;
    vrk::audit::AuditLog audit;
    std::unique_ptr<UpdatePool> pool;

private:
    // Numbers the pickup folders of one test; starts at zero for every test because gtest builds a
    // new fixture each time.
    int m_uploads = 0;
};

TEST_F(PoolUploadTest, TakenPackageSettlesDownloadedInTheFolderOfItsKind)
{
    // The four cases cover both content types under both update methods.
    struct Case
    {
        const char *contentType;
        const char *method;
        const char *engineId;
    };
    const Case cases[] = {
        {"engine", "archive", "scanner_1_linux"},
        {"engine", "file", "filescan_1_linux"},
        {"database", "file", "signatures_1_linux"},
        {"database", "archive", "patterns_1_linux"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.contentType) + " " + c.method);
        test::LogCapture log;
        Upload upload;
        upload.engineId = QString::fromLatin1(c.engineId);
        upload.contentType = QString::fromLatin1(c.contentType);
        upload.method = QString::fromLatin1(c.method);
        const QString descriptor = writeUpload(upload);
        QList<QString> handled;

        // On failure the captured log is printed to show why the pool refused.
        ASSERT_TRUE(pool->applyUploadedPackage(descriptor, handled)) << log.joined().toStdString();

        // Handed back are the descriptor and then its archive, the two files the caller may now
        // remove.
        EXPECT_EQ(handled, QList<QString>({descriptor, archiveOf(descriptor)}));
        const bool engine = upload.contentType == QLatin1String("engine");
        // The expected row's type is 0 for engine and 1 for database content, e.g.
        // "1|signatures_1_linux|1.0|1|f" for the third case.
        EXPECT_EQ(packages(upload.engineId),
                  QStringList{QStringLiteral("%1|%2|1.0|1|f").arg(engine ? 0 : 1).arg(upload.engineId)});
        const QDir base = engine ? engineDir : databaseDir;
        const QDir folder(base.filePath(folderOf(upload.engineId, QStringLiteral("1.0"))));
        EXPECT_TRUE(folder.exists());
        // The stored descriptor is byte-identical to the uploaded one, signature included.
        EXPECT_EQ(readAll(folder.filePath(QStringLiteral("packagedescriptor.yml"))), readAll(descriptor));
        if (upload.method == QLatin1String("file")) {
            // Extracted under the files' hashes, the archive gone.
            EXPECT_EQ(readAll(folder.filePath(test::sha256Hex("rules of version 1.0\n"))), "rules of version 1.0\n");
            EXPECT_FALSE(folder.exists(QStringLiteral("package.zip")));
        } else {
            EXPECT_EQ(readAll(folder.filePath(QStringLiteral("package.zip"))), readAll(archiveOf(descriptor)));
        }
        // The caller still holds its files until it removes them.
        EXPECT_TRUE(QFile::exists(descriptor));
        // The 644 line names the descriptor that was applied.
        const auto applied = log.find(644);
        ASSERT_TRUE(applied.has_value());
        EXPECT_EQ(applied->field(QStringLiteral("fileName")), descriptor);
    }
}

TEST_F(PoolUploadTest, DownloadedPackageIsReplacedAndTheSameVersionRefused)
{
    Upload first;
    QList<QString> handled;
    // The first upload is taken at 1.0 so its folder can be checked to vanish once 2.0 replaces
    // it.
    ASSERT_TRUE(pool->applyUploadedPackage(writeUpload(first), handled));
    const QString oldFolder = folderOf(first.engineId, first.version);
    ASSERT_TRUE(engineDir.exists(oldFolder));

    Upload second = first;
    second.version = QStringLiteral("2.0");
    handled.clear();
    ASSERT_TRUE(pool->applyUploadedPackage(writeUpload(second), handled));
    // Only the 2.0 row is left: the downloaded 1.0 package was replaced, not kept beside it.
    EXPECT_EQ(packages(first.engineId), QStringList{QStringLiteral("0|scanner_1_linux|2.0|1|f")});
    EXPECT_FALSE(engineDir.exists(oldFolder));
    const QStringList folders = subfolders(engineDir);
    // The one remaining folder under the engine folder belongs to the 2.0 row.
    EXPECT_EQ(folders, QStringList{folderOf(first.engineId, second.version)});

    // Created only now, so the checks below see just the lines of the repeated 2.0 upload.
    test::LogCapture log;
    handled.clear();
    // A second upload of the version already held is refused without logging the 617 line the busy
    // cases produce.
    EXPECT_FALSE(pool->applyUploadedPackage(writeUpload(second), handled));
    EXPECT_EQ(packages(first.engineId), QStringList{QStringLiteral("0|scanner_1_linux|2.0|1|f")});
    EXPECT_EQ(subfolders(engineDir), folders);
    EXPECT_FALSE(log.contains(617));
    EXPECT_FALSE(log.contains(644));
}

TEST_F(PoolUploadTest, RefusedUploadLeavesNothingBehind)
{
    // A key made at test time, so a descriptor signed with it does not carry the build's key.
    const QString foreignKey = root.filePath(QStringLiteral("foreign.pem"));
    ASSERT_TRUE(test::writeNewKey(foreignKey));
    struct Case
    {
        const char *name;
        int existingState; // -1: no package of the engine yet
        std::function<void(Upload &)> change;
        bool busyLine;
    };
    // The first two cases hold an existing 0.9 row of the engine in states 2 and 0, the only cases
    // that log 617; the others fail on the upload itself.
    const Case cases[] = {
        {"staging", 2, nullptr, true},
        {"downloading", 0, nullptr, true},
        {"foreign signer", -1, [&](Upload &u) { u.signingKey = foreignKey; }, false},
        {"entry differs from its description",
         -1,
         [](Upload &u) { u.tweak = [](test::DescriptorText &d) { d.files[0].size += 1; }; },
         false},
        // The descriptor copy already holds the archive's name, so the second
        // copy fails after the row was made.
        {"archive named like the descriptor",
         -1,
         [](Upload &u) {
             u.tweak = [](test::DescriptorText &d) { d.archive.name = QStringLiteral("packagedescriptor.yml"); };
         },
         false},
    };
    // Gives each case its own engine id, refused1 to refused5; the fifth case, the archive named
    // like the descriptor, uses refused5_1_linux.
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Upload upload;
        upload.engineId = QStringLiteral("refused%1_1_linux").arg(++n);
        if (c.change)
            c.change(upload);
        if (c.existingState >= 0) {
            // insertPackage answers with a non-empty string when the row and its folder were made.
            ASSERT_FALSE(engineStore->insertPackage(engineDir, upload.engineId, QStringLiteral("0.9"), c.existingState)
                             .isEmpty());
        }
        test::LogCapture log;
        expectRefusedWithoutChange(writeUpload(upload), upload.engineId, engineDir, log);
        // Only the busy cases expect the 617 line, at info level and naming the engine.
        const auto busy = log.find(617);
        EXPECT_EQ(busy.has_value(), c.busyLine);
        if (busy) {
            EXPECT_EQ(busy->level, Log::LevelInfo);
            EXPECT_EQ(busy->field(QStringLiteral("engine")), upload.engineId);
        }
    }

    // The package whose row was made and dropped again does not hold up the
    // next upload of its engine.
    Upload next;
    // Reuses the id of the fifth case, whose row was made and dropped again, to show that no trace
    // of it blocks this upload.
    next.engineId = QStringLiteral("refused5_1_linux");
    QList<QString> handled;
    EXPECT_TRUE(pool->applyUploadedPackage(writeUpload(next), handled));
    EXPECT_EQ(packages(next.engineId), QStringList{QStringLiteral("0|refused5_1_linux|1.0|1|f")});
}

// An upload older than a version of the same engine id that the pool holds
// is refused before anything changes: the held row stays as it was, a
// downloaded one included, which an upload would otherwise replace.
TEST_F(PoolUploadTest, OlderUploadIsRefusedAndTheHeldPackageStays)
{
    // The held version is always newer than the uploaded one. "1.10" against "1.9" and "10"
    // against "9" are refused although the uploaded version sorts higher as text, so versions are
    // compared by their numbers.
    const struct
    {
        const char *contentType;
        int heldState;
        const char *held;
        const char *uploaded;
    } cases[] = {
        {"engine", 1, "2.0", "1.0"},
        {"engine", 3, "2.0", "1.0"},
        {"engine", 1, "1.10", "1.9"},
        {"database", 1, "20", "10"},
        {"database", 3, "10", "9"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.contentType) + " " + c.held + " in state " + std::to_string(c.heldState));
        const bool engine = qstrcmp(c.contentType, "engine") == 0;
        Upload upload;
        upload.engineId = QStringLiteral("older%1_1_linux").arg(++n);
        upload.contentType = QString::fromLatin1(c.contentType);
        upload.version = QString::fromLatin1(c.uploaded);
        PackageDatabase &store = engine ? *engineStore : *databaseStore;
        const QDir &base = engine ? engineDir : databaseDir;
        // The returned string is the held package's folder, checked below to survive the refusal.
        const QString held = store.insertPackage(base, upload.engineId, QString::fromLatin1(c.held), c.heldState);
        ASSERT_FALSE(held.isEmpty());
        const QString descriptor = writeUpload(upload);
        test::LogCapture log;
        expectRefusedWithoutChange(descriptor, upload.engineId, base, log);
        EXPECT_TRUE(QFileInfo::exists(held));
        EXPECT_TRUE(QFile::exists(descriptor));
        // The 7310 refusal line carries the engine id, content type, refused version, kept version
        // and how the package came in.
        const auto refusal = log.find(7310);
        ASSERT_TRUE(refusal.has_value()) << log.joined().toStdString();
        EXPECT_EQ(refusal->level, Log::LevelInfo);
        EXPECT_EQ(refusal->field(QStringLiteral("engineId")), upload.engineId);
        EXPECT_EQ(refusal->field(QStringLiteral("contentType")), upload.contentType);
        EXPECT_EQ(refusal->field(QStringLiteral("version")), upload.version);
        EXPECT_EQ(refusal->field(QStringLiteral("keptVersion")), QString::fromLatin1(c.held));
        EXPECT_EQ(refusal->field(QStringLiteral("intake")), QStringLiteral("upload"));
    }
}

// A pin leaves the choice of version to the administrator: the older upload
// is taken as it always was, replacing a downloaded package and waiting
// beside one in production.
TEST_F(PoolUploadTest, PinnedEngineStillTakesAnOlderUpload)
{
    const struct
    {
        const char *contentType;
        int heldState;
        const char *held;
        const char *uploaded;
        // A held row in state 1 is replaced by the upload; one in state 3 stays and the upload's
        // row follows it in state 1.
        QStringList after; // version|state of the engine's rows, oldest first
    } cases[] = {
        {"engine", 1, "2.0", "1.0", {QStringLiteral("1.0|1")}},
        {"engine", 3, "2.0", "1.0", {QStringLiteral("2.0|3"), QStringLiteral("1.0|1")}},
        {"database", 1, "20", "10", {QStringLiteral("10|1")}},
        {"database", 3, "20", "10", {QStringLiteral("20|3"), QStringLiteral("10|1")}},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.contentType) + " " + c.held + " in state " + std::to_string(c.heldState));
        const bool engine = qstrcmp(c.contentType, "engine") == 0;
        Upload upload;
        upload.engineId = QStringLiteral("pinned%1_1_linux").arg(++n);
        upload.contentType = QString::fromLatin1(c.contentType);
        upload.version = QString::fromLatin1(c.uploaded);
        PackageDatabase &store = engine ? *engineStore : *databaseStore;
        const QDir &base = engine ? engineDir : databaseDir;
        ASSERT_FALSE(store.insertPackage(base, upload.engineId, QString::fromLatin1(c.held), c.heldState).isEmpty());
        // Pinned after the held row exists, so the pin covers the engine the upload names.
        ASSERT_TRUE(store.pinEngine(upload.engineId, true));
        test::LogCapture log;
        QList<QString> handled;

        ASSERT_TRUE(pool->applyUploadedPackage(writeUpload(upload), handled)) << log.joined().toStdString();

        QStringList after;
        // Keeps only the version and state columns of each row, e.g. "2.0|3".
        for (const QString &row : packages(upload.engineId)) {
            const QStringList columns = row.split(QLatin1Char('|'));
            after.append(columns.value(2) + QLatin1Char('|') + columns.value(3));
        }
        EXPECT_EQ(after, c.after);
        EXPECT_TRUE(base.exists(folderOf(upload.engineId, upload.version)));
        // The pinned engine never logs the 7310 refusal line.
        EXPECT_FALSE(log.contains(7310));
    }
}

TEST_F(PoolUploadTest, PackageFailingValidationAnswersFalseAndKeepsTheCallersFiles)
{
    // Taken on its entries, which are right; the validation also checks the
    // archive's own hash.
    Upload upload;
    // The archive's hash is replaced by the hash of other bytes, while the entries and their
    // hashes stay right.
    upload.tweak = [](test::DescriptorText &d) { d.archive.hash = test::sha256Hex("another archive"); };
    const QString descriptor = writeUpload(upload);
    test::LogCapture log;
    QList<QString> handled;

    EXPECT_FALSE(pool->applyUploadedPackage(descriptor, handled));

    EXPECT_TRUE(handled.isEmpty());
    // Validation logs 670; with no 644 line, no row and no folder left under the engine folder,
    // the refusal leaves nothing behind.
    EXPECT_TRUE(log.contains(670));
    EXPECT_FALSE(log.contains(644));
    EXPECT_TRUE(packages().isEmpty());
    EXPECT_TRUE(subfolders(engineDir).isEmpty());
}

TEST_F(PoolUploadTest, InterruptedWaitAnswersFalseAndKeepsTheCallersFiles)
{
    const QString descriptor = writeUpload(Upload());
    test::LogCapture log;
    QList<QString> handled;
    bool applied = true;
    // The calling thread marks itself interrupted before calling, so the wait inside
    // applyUploadedPackage is cut short at once.
    std::unique_ptr<QThread> caller(QThread::create([&] {
        QThread::currentThread()->requestInterruption();
        applied = pool->applyUploadedPackage(descriptor, handled);
    }));
    caller->start();
    // Bounds the test at 60 seconds should the interrupted call still block.
    ASSERT_TRUE(caller->wait(60000));

    EXPECT_FALSE(applied);
    EXPECT_TRUE(handled.isEmpty());
    EXPECT_FALSE(log.contains(644));
    EXPECT_FALSE(log.contains(1228));
    // The package was taken all the same and settles on its own.
    for (int i = 0; i < 400 && packages() != QStringList{QStringLiteral("0|scanner_1_linux|1.0|1|f")}; ++i)
        QThread::msleep(50);
    EXPECT_EQ(packages(), QStringList{QStringLiteral("0|scanner_1_linux|1.0|1|f")});
}

// On the pool's own thread the wait settles the package itself, through
// extraction and validation, without serving the thread's other events: a
// second call queued meanwhile runs after the first, not inside it.
TEST_F(PoolUploadTest, CallsFromThePoolsOwnThreadAndWithThePoolStoppedReturn)
{
    struct Call
    {
        Upload upload;
        QString descriptor;
        QList<QString> handled;
        bool applied = false;
    };
    // The second call uses the "file" method, so the wait on the pool's thread also has to run an
    // extraction.
    Call calls[2];
    calls[0].upload.engineId = QStringLiteral("onpool_1_linux");
    calls[1].upload.engineId = QStringLiteral("onpoolfiles_1_linux");
    calls[1].upload.method = QStringLiteral("file");
    // The depth counters are touched only on the pool's thread, since both calls run there, so
    // they need no lock.
    int depth = 0;
    int deepest = 0;
    for (Call &call : calls)
        call.descriptor = writeUpload(call.upload);
    // A deepest value above 1 would mean the second call started while the first one was still
    // waiting.
    const auto apply = [&](Call &call) {
        deepest = std::max(deepest, ++depth);
        call.applied = pool->applyUploadedPackage(call.descriptor, call.handled);
        --depth;
    };
    // Queued without waiting, so the first call is posted to the pool's thread and the test goes
    // straight on to post the second.
    ASSERT_TRUE(QMetaObject::invokeMethod(pool.get(), [&] { apply(calls[0]); }, Qt::QueuedConnection));
    // Blocking, so the test resumes only after the second call, and therefore the first queued
    // before it, has returned.
    ASSERT_TRUE(QMetaObject::invokeMethod(pool.get(), [&] { apply(calls[1]); }, Qt::BlockingQueuedConnection));

    EXPECT_EQ(deepest, 1);
    for (const Call &call : calls) {
        SCOPED_TRACE(call.upload.method.toStdString());
        EXPECT_TRUE(call.applied);
        EXPECT_EQ(call.handled, QList<QString>({call.descriptor, archiveOf(call.descriptor)}));
        EXPECT_EQ(packages(call.upload.engineId),
                  QStringList{QStringLiteral("0|%1|1.0|1|f").arg(call.upload.engineId)});
    }

    // After stop the pool takes no upload: the call answers false, hands nothing back and makes no
    // row.
    ASSERT_TRUE(pool->stop());
    Upload second;
    second.engineId = QStringLiteral("stopped_1_linux");
    QList<QString> handled;
    EXPECT_FALSE(pool->applyUploadedPackage(writeUpload(second), handled));
    EXPECT_TRUE(handled.isEmpty());
    EXPECT_TRUE(packages(second.engineId).isEmpty());
}

TEST_F(PoolUploadTest, GeneratedPackageIsRecordedWithoutValidation)
{
    // A copy that cannot be made whole: the tree fits under the source's
    // short path but not under the package folder's long one.
    const QString longId = QString(230, QLatin1Char('g')) + QStringLiteral("_2_linux");
    struct Case
    {
        QString engineId;
        const char *contentType;
        bool engineDisabled;
        bool tooDeep;
        // Rows carry "t" in the generated column and version 7; offgen expects state 9 because a
        // state 9 row of the same engine exists.
        QString expectedRow; // empty: dropped
    };
    const Case cases[] = {
        {QStringLiteral("yaragen_2_linux"), "engine", false, false, QStringLiteral("0|yaragen_2_linux|7|1|t")},
        {QStringLiteral("offgen_2_linux"), "engine", true, false, QStringLiteral("0|offgen_2_linux|7|9|t")},
        {QStringLiteral("dbgen_2_linux"), "database", false, false, QStringLiteral("1|dbgen_2_linux|7|1|t")},
        {QStringLiteral("badgen_2_linux"), "neither", false, false, QString()},
        {longId, "engine", false, true, QString()},
    };
    // The signal handlers run directly on the pool's thread while the test reads the lists on its
    // own, so both share this mutex.
    QMutex mutex;
    QList<QPair<QString, int>> ready;
    int validated = 0;
    QObject::connect(
        pool.get(), &UpdatePool::packageReady_signal, pool.get(),
        [&](const QString &engineId, int content) {
            QMutexLocker lock(&mutex);
            ready.append({engineId, content});
        },
        Qt::DirectConnection);
    // Counts validation signals; generated packages must raise none.
    QObject::connect(
        pool.get(), &UpdatePool::packageValidated_signal, pool.get(),
        [&](int) {
            QMutexLocker lock(&mutex);
            ++validated;
        },
        Qt::DirectConnection);

    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.engineId.toStdString());
        const QString &engineId = c.engineId;
        const bool engine = qstrcmp(c.contentType, "engine") == 0;
        if (c.engineDisabled) {
            // Switched off at another interface version: the same engine.
            ASSERT_FALSE(engineStore->insertPackage(engineDir, QStringLiteral("offgen_1_linux"), QStringLiteral("6"), 9)
                             .isEmpty());
        }
        // Each case writes its generator output under a fresh numbered folder, generated/1,
        // generated/2 and so on.
        const QString source = root.filePath(QStringLiteral("generated/%1").arg(++n));
        ASSERT_TRUE(QDir().mkpath(source + QStringLiteral("/rules")));
        test::DescriptorText d;
        d.engineId = engineId;
        d.engineName = QStringLiteral("Rules");
        d.contentType = QString::fromLatin1(c.contentType);
        d.packageVersion = QStringLiteral("7");
        // The generated descriptor is plain YAML between document markers and carries no
        // signature.
        ASSERT_TRUE(test::writeBytes(QDir(source).filePath(QStringLiteral("packagedescriptor.yml")),
                                     "---\n" + d.document() + "...\n"));
        ASSERT_TRUE(test::writeBytes(QDir(source).filePath(QStringLiteral("rules/all.yar")), "rule a {}\n"));
        if (c.tooDeep) {
            // Appends segments of at most 200 'd' characters, up to 40 of them, until the path
            // reaches 3900 characters.
            QString deep = source;
            for (int i = 0; i < 40 && deep.size() < 3900; ++i)
                deep += QLatin1Char('/') + QString(std::min(200, int(3900 - deep.size())), QLatin1Char('d'));
            ASSERT_TRUE(QDir().mkpath(deep));
            ASSERT_TRUE(test::writeBytes(deep + QStringLiteral("/f"), "deep"));
            // Proves the copy's deepest path would exceed 4096 characters: the package folder's
            // absolute path, with the long id and "_XXXXXX", takes the place of the source's short
            // one.
            ASSERT_GT(engineDir.absoluteFilePath(engineId + QStringLiteral("_XXXXXX")).size() + deep.size()
                          - source.size(),
                      4096);
        }
        // Snapshots of both package folders, so a dropped package can be shown to leave neither
        // changed.
        const QStringList engineFolders = subfolders(engineDir);
        const QStringList databaseFolders = subfolders(databaseDir);
        {
            QMutexLocker lock(&mutex);
            // Cleared under the lock so only the signal of this case is counted below.
            ready.clear();
        }

        // Runs the slot on the pool's thread and waits for it, so its rows, folders and signals
        // are all in place once this returns.
        ASSERT_TRUE(QMetaObject::invokeMethod(
            pool.get(), [&] { pool->packageGenerated_slot(QDir(source)); }, Qt::BlockingQueuedConnection));

        const QString &expected = c.expectedRow;
        if (expected.isEmpty()) {
            EXPECT_TRUE(packages(engineId).isEmpty());
            EXPECT_EQ(subfolders(engineDir), engineFolders);
            EXPECT_EQ(subfolders(databaseDir), databaseFolders);
            QMutexLocker lock(&mutex);
            EXPECT_TRUE(ready.isEmpty());
            continue;
        }
        EXPECT_EQ(packages(engineId), QStringList{expected});
        // Under the folder of its own kind, with the generator's files.
        const QDir base = engine ? engineDir : databaseDir;
        const QDir folder(base.filePath(folderOf(engineId, QStringLiteral("7"))));
        EXPECT_EQ(readAll(folder.filePath(QStringLiteral("rules/all.yar"))), "rule a {}\n");
        EXPECT_TRUE(folder.exists(QStringLiteral("packagedescriptor.yml")));
        // The package folder of the other kind is left as it was.
        EXPECT_EQ(subfolders(engine ? databaseDir : engineDir), engine ? databaseFolders : engineFolders);
        // The newest audit row names the engine as "Rules (linux)", the action by content kind and
        // the generated version in its description.
        EXPECT_EQ(pg().query(dbname, QStringLiteral("SELECT category, subject, action, value, description, username "
                                                    "FROM auditlog.log ORDER BY id DESC LIMIT 1"))
                      .value(0),
                  QStringList({QStringLiteral("update"), QStringLiteral("Rules (linux)"),
                               engine ? QStringLiteral("engine") : QStringLiteral("database"), QStringLiteral("0"),
                               QStringLiteral("Successfully generated version 7"), QStringLiteral("localhost")}));
        QMutexLocker lock(&mutex);
        // Exactly one ready signal, carrying the engine id and 0 for engine or 1 for database
        // content.
        EXPECT_EQ(ready, (QList<QPair<QString, int>>{{engineId, engine ? 0 : 1}}));
    }
    QMutexLocker lock(&mutex);
    EXPECT_EQ(validated, 0);
}

TEST_F(PoolUploadTest, CopiedFilesLandOnlyInsideThePackageFolders)
{
    const QDir source(root.filePath(QStringLiteral("source/a/b")));
    const QDir outside(root.filePath(QStringLiteral("outside")));
    // A package folder under the database folder that receives the copied files.
    const QDir target(databaseDir.filePath(QStringLiteral("sig_1_linux_AAAAAA")));
    for (const QDir &dir : {source, outside, target})
        ASSERT_TRUE(QDir().mkpath(dir.path()));
    ASSERT_TRUE(QDir().mkpath(source.filePath(QStringLiteral("sub"))));
    ASSERT_TRUE(QDir().mkpath(source.filePath(QStringLiteral("escape"))));
    // A link inside the target pointing out of the package folders, so a copy into "escape" would
    // land in outside.
    ASSERT_TRUE(QFile::link(outside.path(), target.filePath(QStringLiteral("escape"))));
    // An existing file in the target that the copy must leave untouched.
    ASSERT_TRUE(test::writeBytes(target.filePath(QStringLiteral("kept.dat")), "older"));

    struct Case
    {
        const char *name;
        const char *written; // path under root that must hold the source's bytes; empty: none
        const char *absent;  // path under root the copy must not have made
    };
    // Relative to the target, "../../" climbs from databases/sig_1_linux_AAAAAA to the root, so
    // those two names would write root/x.dat and root/outside/y.dat.
    const Case cases[] = {
        {"plain.dat", "databases/sig_1_linux_AAAAAA/plain.dat", ""},
        {"sub/deeper.dat", "databases/sig_1_linux_AAAAAA/sub/deeper.dat", ""},
        {"../../x.dat", "", "x.dat"},
        {"../../outside/y.dat", "", "outside/y.dat"},
        {"escape/z.dat", "", "outside/z.dat"},
        {"kept.dat", "", ""},
    };
    QStringList names;
    for (const Case &c : cases) {
        const QString name = QString::fromLatin1(c.name);
        // Creates each source file's parent, e.g. source/a/b/sub, before writing it.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(source.filePath(name)).absolutePath()));
        ASSERT_TRUE(test::writeBytes(source.filePath(name), "from source " + QByteArray(c.name)));
        names.append(name);
    }

    // Runs the copy on the pool's thread and waits for it to finish before checking.
    ASSERT_TRUE(QMetaObject::invokeMethod(
        pool.get(), [&] { pool->copyFiles_slot(source, target, names); }, Qt::BlockingQueuedConnection));

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the plain and nested names are expected to land inside the target.
        if (*c.written) {
            EXPECT_EQ(readAll(root.filePath(QString::fromLatin1(c.written))), "from source " + QByteArray(c.name));
        }
        if (*c.absent) {
            EXPECT_FALSE(QFileInfo::exists(root.filePath(QString::fromLatin1(c.absent))));
        }
    }
    // The existing file keeps its content though the source held a file of the same name.
    EXPECT_EQ(readAll(target.filePath(QStringLiteral("kept.dat"))), "older");
    // Nothing reached outside, whether by "../" names or through the link.
    EXPECT_TRUE(QDir(outside).isEmpty());
}

} // namespace
