// Validation and extraction through the update pool on the real dbpg module:
// queued requests one by one in arrival order with their state cells, every
// outcome recorded in the package table and the audit trail, failed packages
// leaving neither row nor folder, disabled engines, and failed or removed
// packages whose folder lies outside the package folders.

#include "common/audit/auditlog.h"
#include "common/log/qstring_printer.h"
#include "common/update/packagedatabase.h"
#include "common/update/packagestate.h"
#include "common/update/updatepool.h"
#include "support/log_capture.h"
#include "support/pg_dbpg_fixture.h"

#include "package_folder.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QPair>
#include <QTemporaryDir>
#include <QWaitCondition>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>

namespace {

// Whether the pool freed a state cell can only be seen at the allocator:
// the global delete notes the addresses being watched. New and delete are
// replaced as a pair over malloc and free, so no allocator underneath (a
// sanitizer's included) sees memory of its own new handed to free; this is
// the program's only replacement.
// Initialised as constants: another file's static objects may be freed
// through the delete below before this file's own initialisation runs.
constexpr int kWatchedCells = 3;
std::atomic<const void *> watchedCell[kWatchedCells] = {{nullptr}, {nullptr}, {nullptr}};
std::atomic<bool> watchedCellFreed[kWatchedCells] = {{false}, {false}, {false}};

void noteFree(const void *p)
{
    for (int i = 0; p && i < kWatchedCells; ++i) {
        if (watchedCell[i].load(std::memory_order_relaxed) == p)
            watchedCellFreed[i] = true;
    }
}

void watchCell(int slot, const void *cell)
{
    watchedCellFreed[slot] = false;
    watchedCell[slot] = cell;
}

void unwatchCells()
{
    for (auto &cell : watchedCell)
        cell = nullptr;
}

void *allocate(std::size_t size)
{
    for (;;) {
        if (void *p = std::malloc(size ? size : 1))
            return p;
        const std::new_handler handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        handler();
    }
}

void *allocateOrNull(std::size_t size) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}

void release(void *p) noexcept
{
    noteFree(p);
    std::free(p);
}

} // namespace

void *operator new(std::size_t size)
{
    return allocate(size);
}
void *operator new[](std::size_t size)
{
    return allocate(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    return allocateOrNull(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    return allocateOrNull(size);
}
void operator delete(void *p) noexcept
{
    release(p);
}
void operator delete[](void *p) noexcept
{
    release(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    release(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
    release(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept
{
    release(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept
{
    release(p);
}

namespace {

using vrk::update::PackageDatabase;
using vrk::update::UpdatePool;
namespace PackageState = vrk::update::PackageState;

constexpr int kWaitMs = 60000;

// The pool's notifications, taken on the pool's thread as they are emitted.
class Notifications
{
public:
    void validated(int state)
    {
        QMutexLocker lock(&m_mutex);
        m_validated.append(state);
        m_changed.wakeAll();
    }
    void ready(const QString &engineId, int content)
    {
        QMutexLocker lock(&m_mutex);
        m_ready.append({engineId, content});
    }

    // False when fewer than count validations ended in time.
    bool waitValidated(int count)
    {
        QMutexLocker lock(&m_mutex);
        QDeadlineTimer deadline(kWaitMs);
        while (m_validated.size() < count) {
            if (!m_changed.wait(&m_mutex, deadline))
                return false;
        }
        return true;
    }
    QList<int> validatedStates()
    {
        QMutexLocker lock(&m_mutex);
        return m_validated;
    }
    QList<QPair<QString, int>> readyPackages()
    {
        QMutexLocker lock(&m_mutex);
        return m_ready;
    }

private:
    QMutex m_mutex;
    QWaitCondition m_changed;
    QList<int> m_validated;
    QList<QPair<QString, int>> m_ready;
};

struct PackageSpec
{
    QString engineId;
    QString contentType = QStringLiteral("engine");
    bool signedDescriptor = true;
    // One byte of the archive changed after it was described: the same
    // size, but not the described content.
    bool damaged = false;
    QByteArray payload = "alpha";
    // The descriptor's version, and the version its row was made with (the
    // one an offer named).
    QString version = QStringLiteral("1.0.0");
    QString rowVersion = QStringLiteral("1.0.0");
};

// Enough content that checking it takes a while next to a small package.
QByteArray slowPayload()
{
    QByteArray bytes(8 * 1024 * 1024, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 2654435761u) >> 24);
    return bytes;
}

class PoolValidationTest : public test::PgDbpgFixture
{
protected:
    PoolValidationTest() : PgDbpgFixture(QStringLiteral("poolvalidation")) {}

    void SetUp() override
    {
        VRK_REQUIRE_SIGNING_KEY();
        PgDbpgFixture::SetUp();
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("engines")));
        ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("databases")));
        enginesDir = QDir(root.filePath(QStringLiteral("engines")));
        databasesDir = QDir(root.filePath(QStringLiteral("databases")));
        engines = std::make_unique<PackageDatabase>(vrk::update::ContentType::Engine, enginesDir);
        databases = std::make_unique<PackageDatabase>(vrk::update::ContentType::Database, databasesDir);
        audit.setup(&manager);
        pool = std::make_unique<UpdatePool>(enginesDir, databasesDir, engines.get(), databases.get(), &audit);
        pool->initDatabases(&manager);
        QObject::connect(pool.get(), &UpdatePool::packageValidated_signal,
                         [this](int state) { notifications.validated(state); });
        QObject::connect(pool.get(), &UpdatePool::packageReady_signal,
                         [this](const QString &engineId, int content) { notifications.ready(engineId, content); });
        pool->start();
    }

    void TearDown() override
    {
        pool.reset();
        unwatchCells();
    }

    // Runs fn on the pool's thread and returns when it has.
    void onPool(const std::function<void()> &fn)
    {
        QMetaObject::invokeMethod(pool.get(), fn, Qt::BlockingQueuedConnection);
    }

    // A row in state downloading with its folder under base; the folder's
    // absolute path.
    QString insertRow(PackageDatabase &store, const QDir &base, const QString &engineId, int state,
                      const QString &version = QStringLiteral("1.0.0"))
    {
        QString folder;
        onPool([&] { folder = store.insertPackage(base, engineId, version, state); });
        return folder;
    }

    // A new downloading row of the store of base whose folder holds the
    // package's archive and its descriptor; the folder's absolute path.
    QString writePackage(const PackageSpec &spec, const QDir &base)
    {
        PackageDatabase &store = base == enginesDir ? *engines : *databases;
        const QString folder = insertRow(store, base, spec.engineId, PackageState::Downloading, spec.rowVersion);
        if (folder.isEmpty()) {
            ADD_FAILURE() << "no row for " << spec.engineId.toStdString();
            return folder;
        }
        test::PackageFolder package(folder);
        package.descriptor.engineId = spec.engineId;
        package.descriptor.engineName = spec.engineId + QStringLiteral(" engine");
        package.descriptor.contentType = spec.contentType;
        package.descriptor.packageVersion = spec.version;
        package.entries.push_back(test::ZipBuilder::entry("payload.bin", spec.payload));
        package.listEntries();
        if (spec.damaged)
            package.damage = [](QByteArray &zip) { zip[zip.size() / 2] = char(zip[zip.size() / 2] ^ 0x01); };
        EXPECT_TRUE(package.write());
        if (spec.signedDescriptor) {
            EXPECT_TRUE(test::writeSignedDescriptor(package.filePath(test::PackageFolder::descriptorName),
                                                    package.descriptor.document()));
        }
        return folder;
    }

    QString writePackage(const PackageSpec &spec)
    {
        return writePackage(spec, spec.contentType == QLatin1String("database") ? databasesDir : enginesDir);
    }

    // A package of single files: the zip holds them under their hashes and
    // is extracted in the package folder before the files are checked.
    QString writeFilePackage(const QString &engineId, const QVector<test::ZipBuilder::Entry> &zipEntries,
                             QString *zipPath)
    {
        const QString folder = insertRow(*engines, enginesDir, engineId, PackageState::Downloading);
        test::DescriptorText descriptor;
        descriptor.engineId = engineId;
        descriptor.updateMethod = QStringLiteral("file");
        const QByteArray content = "single file content";
        descriptor.files = {{QStringLiteral("engine.bin"), test::sha256Hex(content),
                             QStringLiteral("https://updates.invalid/engine.bin"), qint64(content.size()), QString()}};
        test::ZipBuilder zip;
        zip.add(test::sha256Hex(content).toUtf8(), content);
        for (const test::ZipBuilder::Entry &entry : zipEntries)
            zip.add(entry);
        *zipPath = QDir(folder).filePath(QStringLiteral("package.zip"));
        EXPECT_TRUE(zip.write(*zipPath));
        EXPECT_TRUE(test::writeSignedDescriptor(QDir(folder).filePath(test::PackageFolder::descriptorName),
                                                descriptor.document()));
        return folder;
    }

    // Type and state of the folder's row, "<no row>" without one.
    QString row(const QString &folder)
    {
        const auto rows = pg().query(
            dbname, QStringLiteral("SELECT type, state FROM engine.package WHERE folder = '%1'")
                        .arg(QFileInfo(folder).fileName()));
        return rows.isEmpty() ? QStringLiteral("<no row>") : rows.first().join(QLatin1Char('|'));
    }

    // Kind, code, message, category and user of the subject's audit rows.
    QStringList auditRows(const QString &subject)
    {
        QStringList out;
        const auto rows = pg().query(
            dbname,
            QStringLiteral("SELECT action, value, description, category, username FROM auditlog.log"
                           " WHERE subject = '%1' ORDER BY id")
                .arg(subject));
        for (const QStringList &r : rows)
            out.append(r.join(QLatin1Char('|')));
        return out;
    }

    QTemporaryDir root;
    QDir enginesDir;
    QDir databasesDir;
    std::unique_ptr<PackageDatabase> engines;
    std::unique_ptr<PackageDatabase> databases;
    vrk::audit::AuditLog audit;
    Notifications notifications;
    std::unique_ptr<UpdatePool> pool;
};

TEST_F(PoolValidationTest, EachOutcomeIsRecordedAndEveryFailureLeavesNoRow)
{
    const struct
    {
        const char *what;
        PackageSpec spec;
        // Where the package lands when not in its own kind's folder.
        bool inEngineFolder;
        int outcome;
        QString row;
        QString audit;
    } cases[] = {
        {"engine package", {QStringLiteral("good_1_linux")}, true, PackageState::Downloaded, QStringLiteral("0|1"),
         QStringLiteral("engine|0|Successfully downloaded version 1.0.0|update|localhost")},
        {"database package",
         {QStringLiteral("gooddb_1_linux"), QStringLiteral("database")},
         false,
         PackageState::Downloaded,
         QStringLiteral("1|1"),
         QStringLiteral("database|0|Successfully downloaded version 1.0.0|update|localhost")},
        {"content invalid",
         {QStringLiteral("changed_1_linux"), QStringLiteral("engine"), true, true},
         true,
         PackageState::ContentInvalid,
         QStringLiteral("<no row>"),
         QStringLiteral("engine|1|Error in package download|update|localhost")},
        {"unsigned descriptor",
         {QStringLiteral("unsigned_1_linux"), QStringLiteral("engine"), false},
         true,
         PackageState::DownloadFailed,
         QStringLiteral("<no row>"),
         QStringLiteral("unknown|1|Error in package download|update|localhost")},
        // The folder names the table; a database descriptor in an engine
        // package folder is refused rather than recorded as an engine.
        {"descriptor of the other kind",
         {QStringLiteral("stray_1_linux"), QStringLiteral("database")},
         true,
         PackageState::DownloadFailed,
         QStringLiteral("<no row>"),
         QStringLiteral("database|1|Error in package download|update|localhost")},
    };
    int finished = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString folder = writePackage(c.spec, c.inEngineFolder ? enginesDir : databasesDir);
        ASSERT_FALSE(folder.isEmpty());
        test::LogCapture capture;
        int state = PackageState::Downloading;
        emit pool->packageDownloaded_signal(QDir(folder), &state, false);
        ASSERT_TRUE(notifications.waitValidated(++finished));

        EXPECT_EQ(state, c.outcome);
        EXPECT_EQ(notifications.validatedStates().last(), c.outcome);
        EXPECT_EQ(row(folder), c.row);
        const bool succeeded = c.outcome == PackageState::Downloaded;
        EXPECT_EQ(QFileInfo::exists(folder), succeeded);
        const QString subject = c.spec.signedDescriptor ? c.spec.engineId + QStringLiteral(" engine (linux)")
                                                        : QStringLiteral("unknown");
        EXPECT_EQ(auditRows(subject), QStringList{c.audit});
        if (succeeded) {
            EXPECT_EQ(notifications.readyPackages().last(),
                      qMakePair(c.spec.engineId, c.spec.contentType == QLatin1String("engine") ? 0 : 1));
            ASSERT_TRUE(capture.find(671));
            EXPECT_EQ(capture.find(671)->field("packageDir"), folder);
            const auto checked = capture.find(2321);
            ASSERT_TRUE(checked);
            EXPECT_EQ(checked->level, Log::LevelInfo);
            EXPECT_EQ(checked->field("packageName"), "package.zip");
            EXPECT_EQ(checked->field("type"), c.spec.contentType);
            EXPECT_EQ(checked->field("filesChecked"), "1");
            EXPECT_EQ(checked->field("descriptor"), QDir(folder).filePath(test::PackageFolder::descriptorName));
            EXPECT_FALSE(capture.contains(670));
        } else {
            const auto failed = capture.find(670);
            ASSERT_TRUE(failed);
            EXPECT_EQ(failed->level, Log::LevelWarning);
            EXPECT_EQ(failed->field("packageDir"), folder);
            ASSERT_TRUE(capture.find(614));
            EXPECT_EQ(capture.find(614)->field("directory"), QFileInfo(folder).fileName());
            EXPECT_TRUE(capture.contains(615));
            EXPECT_FALSE(capture.contains(671));
        }
    }
    // Only the good packages were announced.
    EXPECT_EQ(notifications.readyPackages().size(), 2);
}

// The first request starts at once; each later one waits until the one
// before has been recorded. The first package is the slowest to check, so a
// later one running beside it would be announced first. A request made
// while the first is being announced queues behind those already waiting.
TEST_F(PoolValidationTest, QueuedRequestsRunOneByOneInArrivalOrder)
{
    PackageSpec slow{QStringLiteral("first_1_linux")};
    slow.payload = slowPayload();
    const QString first = writePackage(slow);
    const QString second = writePackage({QStringLiteral("second_1_linux")});
    const QString third = writePackage({QStringLiteral("third_1_linux")});
    const QString fourth = writePackage({QStringLiteral("fourth_1_linux")});
    const QString fifth = writePackage({QStringLiteral("fifth_1_linux")});

    QObject::connect(
        pool.get(), &UpdatePool::packageReady_signal, pool.get(),
        [&](const QString &engineId) {
            if (engineId == QLatin1String("first_1_linux"))
                pool->packageDownloaded_slot(QDir(fifth), nullptr);
        },
        Qt::DirectConnection);
    // What the table held for the others whenever one was announced.
    QStringList seen;
    QObject::connect(pool.get(), &UpdatePool::packageValidated_signal, pool.get(), [&](int) {
        QString line;
        for (const QString &folder : {first, second, third, fourth, fifth}) {
            int state = -2;
            pool->getPackageState_slot(0, QFileInfo(folder).fileName(), &state);
            line += QString::number(state);
        }
        seen.append(line);
    });

    int callerCell = PackageState::Downloading;
    auto keptCell = std::make_unique<int>(PackageState::Downloading);
    auto *ownedCell = new int(PackageState::Downloading);
    watchCell(0, keptCell.get());
    watchCell(1, ownedCell);
    emit pool->packageDownloaded_signal(QDir(first), &callerCell, false);
    // Queued behind the first: the caller keeps the second cell, hands over
    // the third, and gives none with the fourth.
    emit pool->packageDownloaded_signal(QDir(second), keptCell.get(), false);
    emit pool->packageDownloaded_signal(QDir(third), ownedCell, true);
    emit pool->packageDownloaded_signal(QDir(fourth), nullptr);
    ASSERT_TRUE(notifications.waitValidated(5));
    onPool([] {}); // the last handler has returned

    QStringList order;
    for (const auto &ready : notifications.readyPackages())
        order.append(ready.first);
    EXPECT_EQ(order, (QStringList{QStringLiteral("first_1_linux"), QStringLiteral("second_1_linux"),
                                  QStringLiteral("third_1_linux"), QStringLiteral("fourth_1_linux"),
                                  QStringLiteral("fifth_1_linux")}));
    EXPECT_EQ(seen, (QStringList{QStringLiteral("10000"), QStringLiteral("11000"), QStringLiteral("11100"),
                                 QStringLiteral("11110"), QStringLiteral("11111")}));
    EXPECT_EQ(callerCell, PackageState::Downloaded);
    EXPECT_FALSE(watchedCellFreed[0]);
    EXPECT_EQ(*keptCell, PackageState::Downloaded);
    EXPECT_TRUE(watchedCellFreed[1]);
}

TEST_F(PoolValidationTest, DisabledEnginePackageIsStoredDisabledAndStillAnnounced)
{
    // Switched off at another interface version: the engine key decides.
    ASSERT_FALSE(insertRow(*engines, enginesDir, QStringLiteral("quiet_1_linux"), PackageState::Disabled).isEmpty());
    const QString folder = writePackage({QStringLiteral("quiet_2_linux")});
    const QString database = writePackage({QStringLiteral("quiet_2_linux"), QStringLiteral("database")});

    emit pool->packageDownloaded_signal(QDir(folder), nullptr);
    emit pool->packageDownloaded_signal(QDir(database), nullptr);
    ASSERT_TRUE(notifications.waitValidated(2));

    EXPECT_EQ(notifications.validatedStates(), (QList<int>{PackageState::Disabled, PackageState::Downloaded}));
    EXPECT_EQ(row(folder), "0|9");
    // Only engine packages follow their engine's switch.
    EXPECT_EQ(row(database), "1|1");
    EXPECT_EQ(notifications.readyPackages(),
              (QList<QPair<QString, int>>{{QStringLiteral("quiet_2_linux"), 0}, {QStringLiteral("quiet_2_linux"), 1}}));
}

// The descriptor says which version arrived, whatever the offer that named
// the package claimed: one older than a version of the same engine id that
// the pool holds is dropped with its row, and what the pool holds stays.
TEST_F(PoolValidationTest, PackageOlderThanAHeldVersionIsDroppedUnlessPinned)
{
    const struct
    {
        const char *what;
        const char *contentType;
        int heldState;
        const char *held;
        const char *arrived;
        bool pinned;
        int outcome;
    } cases[] = {
        {"engine, newer downloaded", "engine", PackageState::Downloaded, "2.0", "1.10", false, -1},
        {"engine, newer in production", "engine", PackageState::Production, "2.0", "1.10", false, -1},
        {"engine, newer failed", "engine", PackageState::PermanentlyFailed, "2.0", "1.10", false, -1},
        {"database, newer downloaded", "database", PackageState::Downloaded, "20", "9", false, -1},
        {"database, newer in production", "database", PackageState::Production, "20", "9", false, -1},
        // Neither an older held version nor a removed newer one holds it back.
        {"engine, older in production", "engine", PackageState::Production, "1.9", "1.10", false,
         PackageState::Downloaded},
        {"database, newer removed", "database", PackageState::Removed, "20", "9", false, PackageState::Downloaded},
        {"engine, newer downloaded, pinned", "engine", PackageState::Downloaded, "2.0", "1.10", true,
         PackageState::Downloaded},
        {"database, newer in production, pinned", "database", PackageState::Production, "20", "9", true,
         PackageState::Downloaded},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString engineId = QStringLiteral("ordered%1_1_linux").arg(++n);
        const bool engine = qstrcmp(c.contentType, "engine") == 0;
        PackageDatabase &store = engine ? *engines : *databases;
        const QDir &base = engine ? enginesDir : databasesDir;
        const QString held = insertRow(store, base, engineId, c.heldState, QString::fromLatin1(c.held));
        ASSERT_FALSE(held.isEmpty());
        if (c.pinned) {
            onPool([&] { ASSERT_TRUE(store.pinEngine(engineId, true)); });
        }
        PackageSpec spec{engineId, QString::fromLatin1(c.contentType)};
        spec.version = QString::fromLatin1(c.arrived);
        spec.rowVersion = QStringLiteral("3.0");
        const QString folder = writePackage(spec);
        ASSERT_FALSE(folder.isEmpty());
        const QString subject = engineId + QStringLiteral(" engine (linux)");
        test::LogCapture capture;
        int state = PackageState::Downloading;

        emit pool->packageDownloaded_signal(QDir(folder), &state, false);
        ASSERT_TRUE(notifications.waitValidated(n));

        EXPECT_EQ(state, c.outcome);
        EXPECT_EQ(notifications.validatedStates().last(), c.outcome);
        EXPECT_EQ(row(held), QStringLiteral("%1|%2").arg(engine ? 0 : 1).arg(c.heldState));
        EXPECT_TRUE(QFileInfo::exists(held));
        const auto refusal = capture.find(7310);
        if (c.outcome == -1) {
            EXPECT_EQ(row(folder), "<no row>");
            EXPECT_FALSE(QFileInfo::exists(folder));
            ASSERT_TRUE(refusal) << capture.joined().toStdString();
            EXPECT_EQ(refusal->level, Log::LevelInfo);
            EXPECT_EQ(refusal->field("engineId"), engineId);
            EXPECT_EQ(refusal->field("contentType"), c.contentType);
            EXPECT_EQ(refusal->field("version"), c.arrived);
            EXPECT_EQ(refusal->field("keptVersion"), c.held);
            EXPECT_EQ(refusal->field("intake"), "validation");
            EXPECT_FALSE(refusal->field("reason").isEmpty());
            EXPECT_EQ(auditRows(subject),
                      QStringList{QStringLiteral("%1|1|Older version %2 not taken|update|localhost")
                                      .arg(QLatin1String(c.contentType), QLatin1String(c.arrived))});
            EXPECT_FALSE(capture.contains(671));
            EXPECT_FALSE(capture.contains(670));
        } else {
            EXPECT_FALSE(refusal) << refusal->field("reason").toStdString();
            EXPECT_EQ(row(folder), QStringLiteral("%1|1").arg(engine ? 0 : 1));
            EXPECT_TRUE(QFileInfo::exists(folder));
        }
    }
}

TEST_F(PoolValidationTest, ExtractedPackagesAreCheckedAndFailedExtractionsLeaveNoRow)
{
    const QString outside = root.filePath(QStringLiteral("escaped"));
    QString failedZip;
    QString goodZip;
    // An entry that would land outside the package folder fails the whole
    // extraction.
    const QString failed = writeFilePackage(
        QStringLiteral("broken_1_linux"), {test::ZipBuilder::entry("../../escaped", "outside")}, &failedZip);
    const QString good = writeFilePackage(QStringLiteral("unpacked_1_linux"), {}, &goodZip);

    test::LogCapture capture;
    int goodCell = PackageState::Downloading;
    emit pool->extractNewPackage_signal(new QFile(failedZip), nullptr);
    // Queued behind the failing one, whose outcome is recorded first.
    emit pool->extractNewPackage_signal(new QFile(goodZip), &goodCell);
    ASSERT_TRUE(notifications.waitValidated(1));
    onPool([] {});

    EXPECT_EQ(row(failed), "<no row>");
    EXPECT_FALSE(QFileInfo::exists(failed));
    EXPECT_FALSE(QFileInfo::exists(outside));
    ASSERT_TRUE(capture.find(614));
    EXPECT_EQ(capture.find(614)->field("directory"), QFileInfo(failed).fileName());

    EXPECT_EQ(notifications.validatedStates(), QList<int>{PackageState::Downloaded});
    EXPECT_EQ(goodCell, PackageState::Downloaded);
    EXPECT_EQ(row(good), "0|1");
    EXPECT_FALSE(QFileInfo::exists(goodZip));
    EXPECT_TRUE(QFileInfo(QDir(good).filePath(test::sha256Hex("single file content"))).isFile());
}

// Whatever is running or queued when the pool goes: the threads are waited
// for (a thread deleted while it runs ends the process) and what the pool
// holds is freed.
TEST_F(PoolValidationTest, StoppingThePoolWaitsForItsThreadsAndFreesWhatIsQueued)
{
    PackageSpec slow{QStringLiteral("slow_1_linux")};
    slow.payload = slowPayload();
    const QString running = writePackage(slow);
    const QString queued = writePackage({QStringLiteral("waiting_1_linux")});
    QString runningZip;
    QString queuedZip;
    writeFilePackage(QStringLiteral("unzipping_1_linux"), {}, &runningZip);
    writeFilePackage(QStringLiteral("unzipqueued_1_linux"), {}, &queuedZip);

    auto *ownedCell = new int(PackageState::Downloading);
    auto *queuedFile = new QFile(queuedZip);
    int callerCell = PackageState::Downloading;
    watchCell(0, ownedCell);
    watchCell(1, queuedFile);
    emit pool->packageDownloaded_signal(QDir(running), &callerCell, false);
    emit pool->packageDownloaded_signal(QDir(queued), ownedCell, true);
    emit pool->extractNewPackage_signal(new QFile(runningZip), nullptr);
    emit pool->extractNewPackage_signal(queuedFile, nullptr);
    pool.reset();

    EXPECT_TRUE(watchedCellFreed[0]);
    EXPECT_TRUE(watchedCellFreed[1]);
}

TEST_F(PoolValidationTest, DroppedPackagesDeleteOnlyInsideThePackageFolders)
{
    enum Slot { Error, Remove };
    enum Where { Inside, Outside, Sibling, Link };
    const struct
    {
        const char *what;
        Slot slot;
        Where where;
        QString rowAfter;
        int logId;
    } cases[] = {
        {"failed, inside", Error, Inside, QStringLiteral("1|8"), 1786},
        {"failed, outside", Error, Outside, QStringLiteral("1|8"), 1099},
        // "engines2" only begins like the engine folder.
        {"failed, in a sibling of the engine folder", Error, Sibling, QStringLiteral("1|8"), 1099},
        {"failed, a link to an outside folder", Error, Link, QStringLiteral("1|8"), 1786},
        {"removed, inside", Remove, Inside, QStringLiteral("<no row>"), 615},
        {"removed, outside", Remove, Outside, QStringLiteral("<no row>"), 616},
        {"removed, in a sibling of the engine folder", Remove, Sibling, QStringLiteral("<no row>"), 616},
        {"removed, a link to an outside folder", Remove, Link, QStringLiteral("<no row>"), 615},
    };
    const QString target = root.filePath(QStringLiteral("target"));
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString packageFolder =
            insertRow(*databases, databasesDir, QStringLiteral("drop%1_1_linux").arg(++n), PackageState::Downloading);
        ASSERT_FALSE(packageFolder.isEmpty());
        const QString name = QFileInfo(packageFolder).fileName();
        ASSERT_TRUE(QDir(target).mkpath(QStringLiteral(".")));
        ASSERT_TRUE(test::writeBytes(QDir(target).filePath(QStringLiteral("keep.txt")), "keep"));

        QString given = packageFolder;
        if (c.where == Outside || c.where == Sibling) {
            const QString parent = root.filePath(c.where == Outside ? QStringLiteral("elsewhere")
                                                                    : QStringLiteral("engines2"));
            given = QDir(parent).filePath(name);
            ASSERT_TRUE(QDir(given).mkpath(QStringLiteral(".")));
            ASSERT_TRUE(test::writeBytes(QDir(given).filePath(QStringLiteral("keep.txt")), "keep"));
        } else if (c.where == Link) {
            ASSERT_TRUE(QDir(packageFolder).removeRecursively());
            ASSERT_TRUE(QFile::link(target, packageFolder));
        }

        test::LogCapture capture;
        onPool([&] {
            if (c.slot == Error)
                pool->errorPackage_slot(QDir(given));
            else
                pool->removePackage_slot(QDir(given));
        });

        EXPECT_EQ(row(packageFolder), c.rowAfter);
        const auto line = capture.find(quint64(c.logId));
        ASSERT_TRUE(line);
        EXPECT_EQ(line->field("directory"), QDir(given).absolutePath());
        EXPECT_EQ(QFileInfo(given).exists() || QFileInfo(given).isSymLink(), c.where == Outside || c.where == Sibling);
        if (c.where == Outside || c.where == Sibling) {
            EXPECT_TRUE(QFileInfo(QDir(given).filePath(QStringLiteral("keep.txt"))).isFile());
        }
        EXPECT_TRUE(QFileInfo(QDir(target).filePath(QStringLiteral("keep.txt"))).isFile());
    }
}

TEST_F(PoolValidationTest, DescriptorArchiveDataGoesToTheStoreOfItsKind)
{
    const QString folder = insertRow(*engines, enginesDir, QStringLiteral("info_1_linux"), PackageState::Downloading);
    const QString descriptorPath = root.filePath(QStringLiteral("packagedescriptor.yml"));
    ASSERT_TRUE(test::writeBytes(descriptorPath, "archive:\n  name: any.zip\n"));
    const auto make = [&](int contentType) {
        auto d = std::make_shared<vrk::update::PackageDescriptor>(descriptorPath, true);
        d->contentType = contentType;
        d->archive.name = QStringLiteral("info-%1.zip").arg(contentType);
        d->engine.name = QStringLiteral("Info");
        d->engine.type = QStringLiteral("av");
        return vrk::update::DescriptorPtr(d);
    };
    const auto archive = [&] {
        const QString sql = QStringLiteral("SELECT archive, name, engine_type FROM engine.package WHERE folder = '%1'");
        return pg().query(dbname, sql.arg(QFileInfo(folder).fileName())).value(0).join(QLatin1Char('|'));
    };

    // Neither kind: nothing is written.
    onPool([&] { pool->updatePackageInfo_slot(QDir(folder), make(5)); });
    EXPECT_EQ(archive(), "||");
    onPool([&] { pool->updatePackageInfo_slot(QDir(folder), make(0)); });
    EXPECT_EQ(archive(), "info-0.zip|Info|av");
}

} // namespace
