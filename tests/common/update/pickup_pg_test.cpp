// The pickup folder on a running pool over the real dbpg module: packages
// dropped beside the watcher, checks started by its own timers on a thread
// of their own, outcomes read from the log, the folder and the package rows.

#include "common/log/qstring_printer.h"
#include "common/update/updatedownloader.h"
#include "common/update/updatewatcher.h"
#include "support/log_capture.h"
#include "support/wait_until.h"
#include "transfer_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QSemaphore>
#include <QThread>

#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <functional>
#include <memory>

using vrk::update::DisabledTimeWindow;
using vrk::update::PickupFingerprints;
using vrk::update::PickupFolderChecker;
using vrk::update::UpdateDownloader;
using vrk::update::UpdatePool;
using vrk::update::UpdateWatcher;

namespace {

// Id of the log entry the tests count as a skip. It comes at debug level, naming the descriptor,
// on the later checks of a file that stayed unchanged.
constexpr quint64 kSkipped = 7151;

// Holds each check at its start while asked to, so a second one can be
// requested meanwhile.
class HeldChecker : public PickupFolderChecker
{
public:
    // Takes the watcher's gate and start counter by pointer; a null gate means no hold.
    HeldChecker(const QString &pickupPath, UpdatePool *pool, bool removeUpdates, const QStringList &files,
                const PickupFingerprints &settled, QSemaphore *gate, std::atomic<int> *started)
        : PickupFolderChecker(pickupPath, pool, removeUpdates, files, settled), m_gate(gate), m_started(started)
    {
    }

protected:
    // Counts the start before any hold, so a test can see the check has begun. It then tries the
    // gate in 5 ms steps, up to 2000 times (about ten seconds), and leaves early on an
    // interruption request.
    void run() override
    {
        ++*m_started;
        if (m_gate) {
            for (int i = 0; i < 2000 && !isInterruptionRequested() && !m_gate->tryAcquire(1, 5); ++i) {
            }
        }
        // The real check runs whether the gate was taken, timed out or the wait was interrupted.
        PickupFolderChecker::run();
    }

private:
    QSemaphore *m_gate;
    std::atomic<int> *m_started;
};

// Every checker this watcher makes shares its gate and its started counter, so started totals the
// checks of the whole watcher.
class CountingWatcher : public UpdateWatcher
{
public:
    using UpdateWatcher::UpdateWatcher;

    // Null: checks run at once.
    QSemaphore *gate = nullptr;
    std::atomic<int> started{0};

protected:
    // The gate is read when a checker is made, so setting it affects only checks created
    // afterwards. FinishOfAStoppedCheckLeavesTheNextCheckAlone relies on this.
    PickupFolderChecker *createChecker(const QString &pickupPath, UpdatePool *pool, bool removeUpdates,
                                       const QStringList &files, const PickupFingerprints &settled) override
    {
        return new HeldChecker(pickupPath, pool, removeUpdates, files, settled, gate, &started);
    }
};

// A watcher on a thread of its own, as the downloader runs it.
class WatcherThread
{
public:
    // Timers are set while the watcher still belongs to the test thread. It then moves and the
    // thread starts, so its slots and timers run there: a single-shot 50 ms check and a 200 ms
    // refresh.
    explicit WatcherThread(UpdatePool *pool) : watcher(new CountingWatcher(pool))
    {
        watcher->checkTimer().setSingleShot(true);
        watcher->checkTimer().setInterval(50);
        watcher->refreshTimer().setInterval(200);
        watcher->moveToThread(&thread);
        thread.start();
    }
    ~WatcherThread()
    {
        // Stopping and deleting run on the watcher's thread because a QObject with timers must be
        // torn down in the thread it lives in. Only then is the thread quit and waited for, up to
        // ten seconds.
        onThread([this] {
            watcher->stopWatching();
            delete watcher;
        });
        thread.quit();
        thread.wait(10000);
    }

    void setup(const QString &path, bool removeUpdates, const QList<DisabledTimeWindow> &windows = {})
    {
        // Capturing by reference is fine because the call blocks until setupWatching has returned
        // on the watcher thread.
        onThread([&] { watcher->setupWatching(path, removeUpdates, windows); });
    }
    void onThread(const std::function<void()> &fn)
    {
        // BlockingQueuedConnection makes the caller wait until fn has run on the watcher thread.
        // Called from that thread itself it would deadlock, so only the test thread calls it.
        QMetaObject::invokeMethod(watcher, fn, Qt::BlockingQueuedConnection);
    }

    QThread thread;
    CountingWatcher *watcher;
};

int countOf(const test::LogCapture &log, quint64 id)
{
    int n = 0;
    for (const test::LogEntry &e : log.entries())
        n += e.id == id ? 1 : 0;
    return n;
}

QStringList fileNames(const QString &folder)
{
    // System and Hidden add dot files and dangling links to the listing, so no leftover is missed.
    // Sorting by name matches the expected lists.
    return QDir(folder).entryList(QDir::Files | QDir::System | QDir::Hidden, QDir::Name);
}

// Sets a file's access and modification times to a second of the epoch.
bool touch(const QString &path, qint64 seconds)
{
    // Both times get whole seconds, and lutimes changes the named entry rather than the target of
    // a link.
    struct timeval times[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
    return ::lutimes(QFile::encodeName(path).constData(), times) == 0;
}

// How a package is dropped: prepared beside the folder and moved in, archive
// first, as a publisher that never shows a half-written file does.
struct Drop
{
    QString signingKey = test::signingKeyPath();
    // Empty: "<engine id>.yml".
    QString descriptorName;
    bool withArchive = true;
    bool readOnly = false;
    test::PackageSpec spec;
};

class PickupTest : public test::TransferFixture
{
protected:
    PickupTest() : TransferFixture(QStringLiteral("pickup")) {}

    QString folder(const QString &name)
    {
        // mkpath also succeeds when the folder already exists.
        const QString path = root.filePath(QStringLiteral("pickup/") + name);
        EXPECT_TRUE(QDir().mkpath(path));
        return path;
    }

    // The descriptor's path in dir.
    QString drop(const QString &dir, const QString &engineId, const Drop &how = Drop())
    {
        // Staging sits outside dir, so files appear in the given folder only through the renames.
        const QString staging = root.filePath(QStringLiteral("staging"));
        EXPECT_TRUE(QDir().mkpath(staging));
        // The descriptor is described from the same archive bytes that are later written and moved
        // in.
        const QByteArray archive = archiveOf(test::kEngine, how.spec);
        const test::DescriptorText d = describe(test::kEngine, engineId, how.spec, archive);
        const QString name = how.descriptorName.isEmpty() ? engineId + QStringLiteral(".yml") : how.descriptorName;
        const QString descriptor = QDir(staging).filePath(name);
        EXPECT_TRUE(test::writeSignedDescriptor(descriptor, d.document(), how.signingKey));
        // The mode is set on the staged file and kept by the rename.
        if (how.readOnly) {
            EXPECT_TRUE(QFile::setPermissions(descriptor, QFileDevice::ReadOwner | QFileDevice::ReadGroup));
        }
        if (how.withArchive) {
            const QString zip = QDir(staging).filePath(how.spec.archiveName);
            EXPECT_TRUE(test::writeBytes(zip, archive));
            EXPECT_TRUE(QFile::rename(zip, QDir(dir).filePath(how.spec.archiveName)));
        }
        // The descriptor moves last, so its archive, when there is one, is already in place.
        EXPECT_TRUE(QFile::rename(descriptor, QDir(dir).filePath(name)));
        return QDir(dir).filePath(name);
    }

    // The state of the engine's only row; -1 when it has none.
    int engineState(const QString &engineId)
    {
        int state = -1;
        int count = 0;
        for (const QStringList &row : rows(test::kEngine)) {
            if (row.value(0) == engineId) {
                state = row.value(2).toInt();
                ++count;
            }
        }
        EXPECT_LE(count, 1) << engineId.toStdString();
        return state;
    }
};

TEST_F(PickupTest, ChecksOfTheFolderAndTheirOutcomes)
{
    Drop forged;
    forged.signingKey = root.filePath(QStringLiteral("wrong.pem"));
    ASSERT_TRUE(test::writeNewKey(forged.signingKey));
    Drop lonely;
    lonely.withArchive = false;
    Drop shouting;
    shouting.descriptorName = QStringLiteral("shouting_1_linux.YML");
    Drop readOnly;
    readOnly.readOnly = true;
    // Passed only in the paused case; with it no check starts at all, as that case expects.
    const QList<DisabledTimeWindow> always{{1, 7, 0, 1439}};

    struct Case
    {
        const char *name;
        const char *engineId; // null: nothing dropped
        Drop how;
        // Held first check, a second requested meanwhile.
        bool overlapping;
        bool paused;
        // The line that ends the case, and what 1068 says ("%1": the descriptor).
        quint64 awaited;
        QString reason;
        QStringList remaining;
        // The engine row's state afterwards; -1: no row.
        int state;
    };
    // Each case ends when its awaited id is logged, and removeUpdates is true throughout. The
    // remaining lists show that a taken package and the already-uploaded refusal empty the folder,
    // while the other outcomes leave their files.
    const Case cases[] = {
        {"dropped package", "dropped_1_linux", Drop(), false, false, 1067, QString(), {}, 1},
        {"descriptor without archive", "lonely_1_linux", lonely, false, false, 1068,
         QStringLiteral("Update missing archive, only descriptor is present: %1"), {"lonely_1_linux.yml"}, -1},
        {"bad signature", "forged_1_linux", forged, false, false, 1068,
         QStringLiteral("Descriptor signature invalid: "),
         {"forged_1_linux.yml", "package.zip"}, -1},
        {"same version already there", "known_1_linux", Drop(), false, false, 1068,
         QStringLiteral("Can not use update, maybe already uploaded"), {}, 3},
        {"upper-case suffix", "shouting_1_linux", shouting, false, false, 1088, QString(),
         {"package.zip", "shouting_1_linux.YML"}, -1},
        {"check while one runs", "busy_1_linux", Drop(), true, false, 1067, QString(), {}, 1},
        {"disabled window", "paused_1_linux", Drop(), false, true, 4126, QString(),
         {"package.zip", "paused_1_linux.yml"}, -1},
        {"empty folder", nullptr, Drop(), false, false, 1087, QString(), {}, -1},
        {"read-only descriptor", "readonly_1_linux", readOnly, false, false, 1067, QString(), {}, 1},
    };

    // known_1_linux is added before the loop, so dropping that id again meets the already-uploaded
    // refusal and its row keeps its state.
    addEnginePackage(QStringLiteral("known_1_linux"), test::PackageState::Production);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        // Each case gets a folder named from the case, with spaces as underscores, so leftovers of
        // one case stay out of the next.
        const QString dir = folder(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_')));
        const QString engineId = QString::fromLatin1(c.engineId);
        QSemaphore gate;
        // Each case gets a fresh watcher. reset below tears it down, after any check it started
        // has finished, before the folder and rows are looked at.
        auto run = std::make_unique<WatcherThread>(pool.get());
        if (c.overlapping)
            run->watcher->gate = &gate;
        run->setup(dir, true, c.paused ? always : QList<DisabledTimeWindow>());
        // Into a folder already watched: its change starts the check.
        const QString descriptor = c.engineId ? drop(dir, engineId, c.how) : QString();

        if (c.overlapping) {
            ASSERT_TRUE(test::waitUntil([&] { return run->watcher->started.load() == 1; }));
            // The second request is made on the watcher thread while the first check is held at
            // its gate. An entry with id 1086 must be logged by the time the blocking call
            // returns. started staying at 1 shows the request made no new checker.
            run->onThread([&] { run->watcher->checkFolder_slot(); });
            EXPECT_TRUE(log.contains(1086));
            gate.release();
        }
        ASSERT_TRUE(test::waitUntil([&] { return log.contains(c.awaited); })) << log.joined().toStdString();
        // A check that started has finished before the folder is looked at.
        const int checks = run->watcher->started.load();
        // The paused and empty-folder cases start no check, so they are not waited on here.
        if (checks > 0) {
            ASSERT_TRUE(test::waitUntil([&] { return log.contains(1088); })) << log.joined().toStdString();
        }
        run.reset();

        if (c.paused || !c.engineId) {
            EXPECT_EQ(checks, 0);
        }
        if (c.overlapping) {
            EXPECT_EQ(checks, 1);
        }
        const auto failure = log.find(1068);
        if (c.reason.isEmpty()) {
            EXPECT_FALSE(failure.has_value()) << log.joined().toStdString();
        } else {
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(failure->level, Log::LevelWarning);
            EXPECT_EQ(failure->field(QStringLiteral("fileName")), descriptor);
            // "%1" is filled with the descriptor's path. Only a prefix is compared because the
            // signature reason goes on past its colon.
            const QString reason = c.reason.contains(QLatin1String("%1")) ? c.reason.arg(descriptor) : c.reason;
            EXPECT_TRUE(failure->field(QStringLiteral("reason")).startsWith(reason))
                << failure->field(QStringLiteral("reason")).toStdString();
        }
        if (const auto picked = log.find(1067)) {
            EXPECT_EQ(picked->category, QStringLiteral("common.workflow"));
            EXPECT_EQ(picked->field(QStringLiteral("fileName")), descriptor);
        }
        // Every entry with id 1065 must name the descriptor and no other file.
        for (const test::LogEntry &e : log.entries()) {
            if (e.id == 1065) {
                EXPECT_EQ(e.field(QStringLiteral("fileName")), descriptor);
            }
        }
        EXPECT_EQ(fileNames(dir), c.remaining);
        if (c.engineId) {
            EXPECT_EQ(engineState(engineId), c.state);
        }
    }
}

// A dropped package older than a version of the same engine id that the
// pool holds is not taken, and the held package stays as it was; a pinned
// engine takes nothing from the folder, as before.
TEST_F(PickupTest, OlderPackageIsNotTakenWhileANewerIsHeld)
{
    const struct
    {
        const char *name;
        int heldState;
        const char *held;
        const char *dropped;
        bool pinned;
    } cases[] = {
        {"newer downloaded", test::PackageState::Downloaded, "2.0", "1.0", false},
        {"newer in production", test::PackageState::Production, "2.0", "1.0", false},
        {"newer by a whole part", test::PackageState::Downloaded, "1.10", "1.9", false},
        {"pinned", test::PackageState::Downloaded, "2.0", "1.0", true},
    };
    // n numbers the cases, so each gets its own engine id and folder and earlier rows and files
    // stay apart from later cases.
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString engineId = QStringLiteral("held%1_1_linux").arg(++n);
        test::PackageSpec heldSpec;
        heldSpec.version = QString::fromLatin1(c.held);
        // The return is the name that the engine row stores beside the id and that must exist
        // under enginesDir.
        const QString held = addEnginePackage(engineId, c.heldState, heldSpec);
        ASSERT_FALSE(held.isEmpty());
        if (c.pinned) {
            ASSERT_TRUE(engineStore->pinEngine(engineId, true));
        }
        const QString dir = folder(QStringLiteral("older%1").arg(n));
        Drop how;
        how.spec.version = QString::fromLatin1(c.dropped);
        const QString descriptor = drop(dir, engineId, how);
        test::LogCapture log;

        // The checker runs here without a watcher, given only the descriptor, and is waited for up
        // to thirty seconds.
        PickupFolderChecker checker(dir, pool.get(), true, {descriptor});
        checker.start();
        ASSERT_TRUE(checker.wait(30000));

        // The last engine row is still the held package in its state, so the older drop added no
        // row after it.
        EXPECT_EQ(rows(test::kEngine).last(), (QStringList{engineId, held, QString::number(c.heldState)}));
        EXPECT_EQ(engineState(engineId), c.heldState);
        EXPECT_TRUE(enginesDir.exists(held));
        const auto failure = log.find(1068);
        ASSERT_TRUE(failure.has_value()) << log.joined().toStdString();
        EXPECT_EQ(failure->field(QStringLiteral("reason")),
                  QStringLiteral("Can not use update, maybe already uploaded"));
        EXPECT_FALSE(log.contains(644));
        const auto refusal = log.find(7310);
        // A pinned engine gets the same failure entry but no refusal entry with id 7310, so the
        // field checks are skipped.
        if (c.pinned) {
            EXPECT_FALSE(refusal.has_value());
            continue;
        }
        ASSERT_TRUE(refusal.has_value()) << log.joined().toStdString();
        // The refusal, at info level, names the engine, its content type, both versions and the
        // way the package came in.
        EXPECT_EQ(refusal->level, Log::LevelInfo);
        EXPECT_EQ(refusal->field(QStringLiteral("engineId")), engineId);
        EXPECT_EQ(refusal->field(QStringLiteral("contentType")), QStringLiteral("engine"));
        EXPECT_EQ(refusal->field(QStringLiteral("version")), QString::fromLatin1(c.dropped));
        EXPECT_EQ(refusal->field(QStringLiteral("keptVersion")), QString::fromLatin1(c.held));
        EXPECT_EQ(refusal->field(QStringLiteral("intake")), QStringLiteral("pickup folder"));
    }
}

TEST_F(PickupTest, LinksInTheFolderAreNeverFollowedNorRemoved)
{
    test::LogCapture log;
    const QString dir = folder(QStringLiteral("links"));
    // The secret file's text must not reach the log, and its 0600 mode must not be changed through
    // the link.
    const QString secret = root.filePath(QStringLiteral("secret.txt"));
    ASSERT_TRUE(test::writeBytes(secret, "token: s3cr3t-7QmX\n"));
    ASSERT_EQ(::chmod(QFile::encodeName(secret).constData(), 0600), 0);
    const QString link = QDir(dir).filePath(QStringLiteral("x.yml"));
    ASSERT_TRUE(QFile::link(secret, link));
    // A signed descriptor whose archive is a link to a valid zip elsewhere.
    const QString elsewhere = folder(QStringLiteral("elsewhere"));
    // The descriptor is dropped into another folder and renamed in, while package.zip in dir is
    // only a link to the real archive there.
    const QString descriptor = drop(elsewhere, QStringLiteral("linked_1_linux"));
    ASSERT_TRUE(QFile::rename(descriptor, QDir(dir).filePath(QStringLiteral("linked_1_linux.yml"))));
    ASSERT_TRUE(QFile::link(QDir(elsewhere).filePath(QStringLiteral("package.zip")),
                            QDir(dir).filePath(QStringLiteral("package.zip"))));

    {
        // The block ends the watcher before the direct check below runs.
        WatcherThread run(pool.get());
        run.setup(dir, true);
        ASSERT_TRUE(test::waitUntil([&] { return log.contains(1088); })) << log.joined().toStdString();
    }
    // The link was not even looked at.
    QStringList checked;
    for (const test::LogEntry &e : log.entries()) {
        if (e.id == 1065)
            checked.append(e.field(QStringLiteral("fileName")));
    }
    // Only the real descriptor was checked, not the x.yml link. The descriptor then failed as
    // having no archive, because the linked package.zip was not taken as one.
    EXPECT_EQ(checked, QStringList{QDir(dir).filePath(QStringLiteral("linked_1_linux.yml"))});
    // Handed to a check all the same, as a link planted after the folder
    // was read would be.
    PickupFolderChecker checker(dir, pool.get(), true, {link});
    checker.start();
    ASSERT_TRUE(checker.wait(30000));
    // The link and a file outside the folder are passed for removal, and the checks below show
    // neither was removed.
    checker.removePickedUpFiles({link, QDir(elsewhere).filePath(QStringLiteral("package.zip"))});

    const QString all = log.joined();
    EXPECT_FALSE(all.contains(QStringLiteral("s3cr3t"))) << all.toStdString();
    QStringList reasons;
    for (const test::LogEntry &e : log.entries()) {
        if (e.id == 1068)
            reasons.append(e.field(QStringLiteral("fileName")) + QLatin1Char(' ') + e.field(QStringLiteral("reason")));
    }
    const QString linked = QDir(dir).filePath(QStringLiteral("linked_1_linux.yml"));
    EXPECT_EQ(reasons, QStringList({linked + QStringLiteral(" Update missing archive, only descriptor is present: ")
                                        + linked,
                                    link + QStringLiteral(" Update descriptor is not a regular file in the pickup "
                                                          "folder: ")
                                        + link}));
    EXPECT_FALSE(log.contains(1070));
    EXPECT_EQ(fileNames(dir), QStringList({"linked_1_linux.yml", "package.zip", "x.yml"}));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFile::exists(QDir(elsewhere).filePath(QStringLiteral("package.zip"))));
    struct stat status;
    ASSERT_EQ(::stat(QFile::encodeName(secret).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(engineState(QStringLiteral("linked_1_linux")), -1);
}

TEST_F(PickupTest, UnchangedFailureIsReportedOnceUntilAFileChanges)
{
    test::LogCapture log;
    const QString dir = folder(QStringLiteral("forged"));
    Drop forged;
    forged.signingKey = root.filePath(QStringLiteral("wrong.pem"));
    ASSERT_TRUE(test::writeNewKey(forged.signingKey));
    const QString descriptor = drop(dir, QStringLiteral("forged_1_linux"), forged);

    WatcherThread run(pool.get());
    run.setup(dir, true);
    // The refresh timer keeps checking the files that stay.
    ASSERT_TRUE(test::waitUntil([&] { return countOf(log, kSkipped) >= 3; })) << log.joined().toStdString();
    // There is one failure entry despite at least three checks of the unchanged file.
    EXPECT_EQ(countOf(log, 1068), 1);
    const auto skipped = log.find(kSkipped);
    EXPECT_EQ(skipped->level, Log::LevelDebug);
    EXPECT_EQ(skipped->field(QStringLiteral("fileName")), descriptor);

    // Moving the modification time back sixty seconds counts as a change, so the next check reads
    // the file and reports again.
    ASSERT_TRUE(touch(descriptor, QFileInfo(descriptor).lastModified().toSecsSinceEpoch() - 60));
    ASSERT_TRUE(test::waitUntil([&] { return countOf(log, 1068) == 2; })) << log.joined().toStdString();
    // A new set-up forgets what was remembered.
    run.setup(dir, true);
    ASSERT_TRUE(test::waitUntil([&] { return countOf(log, 1068) == 3; })) << log.joined().toStdString();
    EXPECT_EQ(fileNames(dir), QStringList({"forged_1_linux.yml", "package.zip"}));

    // What is remembered goes with its file, so a folder whose files come
    // and go does not make it grow: one taken out and put back unchanged is
    // read again.
    const auto forgedReports = [&] {
        int n = 0;
        for (const test::LogEntry &e : log.entries())
            n += e.id == 1068 && e.field(QStringLiteral("reason")).startsWith(QLatin1String("Descriptor signature"));
        return n;
    };
    const int reported = forgedReports();
    const QString aside = root.filePath(QStringLiteral("aside.yml"));
    ASSERT_TRUE(QFile::rename(descriptor, aside));
    // Two finished checks: at least one of them started after the move.
    const int finished = countOf(log, 1088);
    ASSERT_TRUE(test::waitUntil([&] { return countOf(log, 1088) >= finished + 2; })) << log.joined().toStdString();
    ASSERT_TRUE(QFile::rename(aside, descriptor));
    // The file put back has the same content and times, yet it is reported once more.
    ASSERT_TRUE(test::waitUntil([&] { return forgedReports() == reported + 1; })) << log.joined().toStdString();
}

TEST_F(PickupTest, KeptFilesOfAnUploadedPackageAreNotUploadedAgain)
{
    test::LogCapture log;
    const QString dir = folder(QStringLiteral("kept"));
    const QString descriptor = drop(dir, QStringLiteral("kept_1_linux"));

    WatcherThread run(pool.get());
    // With removeUpdates false, both files stay in the folder, so later checks meet them again.
    run.setup(dir, false);
    ASSERT_TRUE(test::waitUntil([&] { return log.contains(1067) && countOf(log, kSkipped) >= 2; }))
        << log.joined().toStdString();
    // Each count is one even after several checks: the kept files are skipped, not picked up
    // again.
    EXPECT_EQ(countOf(log, 1067), 1);
    EXPECT_EQ(countOf(log, 644), 1);
    EXPECT_FALSE(log.contains(1068)) << log.joined().toStdString();
    EXPECT_FALSE(log.contains(1069));
    EXPECT_EQ(fileNames(dir), QStringList({"kept_1_linux.yml", "package.zip"}));
    EXPECT_EQ(engineState(QStringLiteral("kept_1_linux")), 1);
}

TEST_F(PickupTest, FinishOfAStoppedCheckLeavesTheNextCheckAlone)
{
    test::LogCapture log;
    const QString dir = folder(QStringLiteral("restarted"));
    Drop lonely;
    lonely.withArchive = false;
    drop(dir, QStringLiteral("restarted_1_linux"), lonely);
    QSemaphore gate;
    WatcherThread run(pool.get());
    // Only the calls below start checks.
    run.onThread([&] { run.watcher->checkTimer().setInterval(600000); });
    run.setup(dir, true);

    PickupFolderChecker *second = nullptr;
    run.onThread([&] {
        // No gate is set yet, so this first check runs straight through. Waiting for it inside the
        // same call keeps its finish notice queued until this call ends.
        run.watcher->checkFolder_slot();
        // Its finish is queued behind this call, to a watcher that stops
        // and starts again before taking it.
        ASSERT_TRUE(run.watcher->checker());
        ASSERT_TRUE(run.watcher->checker()->wait(30000));
        run.watcher->stopWatching();
        // The gate is set before the second request, so that check is held and still running when
        // the stale finish arrives.
        run.watcher->gate = &gate;
        run.watcher->setupWatching(dir, true, {});
        run.watcher->checkFolder_slot();
        second = run.watcher->checker();
    });
    ASSERT_NE(second, nullptr);
    // The stale finish has been taken by now.
    run.onThread([] {});
    bool kept = false;
    run.onThread([&] { kept = run.watcher->checker() == second && second->isRunning(); });
    EXPECT_TRUE(kept);

    gate.release();
    ASSERT_TRUE(test::waitUntil([&] {
        bool done = false;
        run.onThread([&] { done = run.watcher->checker() == nullptr; });
        return done;
    })) << log.joined().toStdString();
    // Both checks of the archive-less descriptor report a failure, giving two entries with id
    // 1068.
    EXPECT_EQ(countOf(log, 1068), 2) << log.joined().toStdString();
}

TEST_F(PickupTest, NothingIsRemovedOrRememberedWhileThePoolIsStopped)
{
    test::LogCapture log;
    const QString dir = folder(QStringLiteral("no_pool"));
    const QString descriptor = drop(dir, QStringLiteral("waiting_1_linux"));
    // The pool is stopped after the drop, so the checker below meets a pool that is not running.
    pool->stop();

    // A stopped pool answers every question with no: that is no refusal.
    PickupFolderChecker checker(dir, pool.get(), true, {descriptor});
    checker.start();
    ASSERT_TRUE(checker.wait(30000));

    const auto failure = log.find(1068);
    ASSERT_TRUE(failure.has_value()) << log.joined().toStdString();
    EXPECT_EQ(failure->field(QStringLiteral("reason")), QStringLiteral("Update pool is not running"));
    EXPECT_FALSE(log.contains(1069));
    // Both files remain even though removeUpdates is true.
    EXPECT_EQ(fileNames(dir), QStringList({"package.zip", "waiting_1_linux.yml"}));
    // An empty settledAfter means nothing about the files was kept for later checks.
    EXPECT_TRUE(checker.settledAfter().isEmpty());
}

TEST_F(PickupTest, TheDownloaderWatchesOnItsOwnThreadUntilItStops)
{
    test::LogCapture log;
    const QString dir = folder(QStringLiteral("downloader"));
    vrk::update::UpdateStatus status;
    // The downloader gets a null first argument, the fixture's pool and a local status.
    UpdateDownloader downloader(nullptr, pool.get(), &status);
    downloader.setPickupFolder(dir, true);
    // A 50 ms check interval gets the drop picked up quickly.
    downloader.watcher()->checkTimer().setInterval(50);
    downloader.start();
    emit downloader.setupWatching_signal();
    // The package is dropped only after the entry with id 1079 appears.
    ASSERT_TRUE(test::waitUntil([&] { return log.contains(1079); }));
    drop(dir, QStringLiteral("watched_1_linux"));

    // With removal on, a taken package leaves the folder empty.
    ASSERT_TRUE(test::waitUntil([&] { return log.contains(1067) && fileNames(dir).isEmpty(); }))
        << log.joined().toStdString();
    EXPECT_EQ(engineState(QStringLiteral("watched_1_linux")), 1);
    ASSERT_TRUE(downloader.stop());
    EXPECT_TRUE(downloader.watcher()->path().isEmpty());
    EXPECT_FALSE(downloader.watcher()->checkTimer().isActive());
    EXPECT_FALSE(downloader.watcher()->refreshTimer().isActive());
}

TEST_F(PickupTest, StoppingEndsARunningCheck)
{
    test::LogCapture log;
    const QString dir = folder(QStringLiteral("stopped"));
    drop(dir, QStringLiteral("stopped_1_linux"));
    QSemaphore gate;
    WatcherThread run(pool.get());
    // The gate is set before setup and is never released, so the first check stays held.
    run.watcher->gate = &gate;
    run.setup(dir, true);
    ASSERT_TRUE(test::waitUntil([&] { return run.watcher->started.load() == 1; }));

    bool ended = false;
    run.onThread([&] {
        run.watcher->stopWatching();
        // stopWatching has dropped the checker by the time it returns, as read on the watcher
        // thread in the same call.
        ended = run.watcher->checker() == nullptr;
    });
    EXPECT_TRUE(ended);
    // Nothing of the stopped check comes back to the watcher.
    QThread::msleep(300);
    run.onThread([] {});
    EXPECT_FALSE(log.contains(1088)) << log.joined().toStdString();
    // started staying at 1 shows no further check began after the stop.
    EXPECT_EQ(run.watcher->started.load(), 1);
}

} // namespace
