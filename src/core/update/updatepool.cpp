/*
 * Runs the core update pool's public calls, queries, statistics, report schedule and ready
 * handshake. Each public call hands poolCall() a slot, the signal connected to it and an initial
 * answer, so store reads and package transitions happen on the pool's thread while the caller
 * still gets a value back. The statistics slots count engine failures and crashes against the
 * package versions in production, and reportTimer sends the statistics event once a day. Events
 * reach the owner through deliver() and deliverEvent(), while initialize() and cleanup() publish
 * the thread's start and end to waitUntilReady().
 */
#include "core/update/updatepool.h"

#include "common/base/exception.h"
#include "common/base/vrkevent.h"
#include "common/update/packagedatabase.h"
#include "common/log/logger.h"
#include "common/update/packagestate.h"
#include "core/communication/agentpool.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QTime>
#include <QUrl>

namespace vrk::core {

namespace {

// One day in milliseconds: the report period, and the amount a negative delay to the report time
// is shifted by.
constexpr int kReportPeriodMs = 86400000;

const char kCategory[] = "core.update";

// Counts against the versions in production now, one count per store that
// has one; answers the counts reached, -1 for a store without one.
QPair<qint32, qint32> countAgainstProduction(update::PackageDatabase &engines, update::PackageDatabase &databases,
                                             FailureStats &engineStats, FailureStats &databaseStats,
                                             const QString &engineId, qint32 FailureCount::*counter,
                                             QPair<QString, QString> *versions = nullptr)
{
    // A -1 stays for a store whose production record has an empty version, so a caller can tell a
    // store that was not counted from a count.
    QPair<qint32, qint32> counts{-1, -1};
    const update::Package engine = engines.fetchPackageOfEngine(engineId, update::PackageState::Production);
    // operator[] creates missing engine and version entries with zeroed counts, so a version's
    // first count answers 1; the counter member picks failed or crashed.
    if (!engine.version.isEmpty())
        counts.first = ++(engineStats[engineId][engine.version].*counter);
    const update::Package database = databases.fetchPackageOfEngine(engineId, update::PackageState::Production);
    // The database count is independent of the engine count, so an engine with only a production
    // database still gets {-1, n}.
    if (!database.version.isEmpty())
        counts.second = ++(databaseStats[engineId][database.version].*counter);
    // versions receives both production versions, empty where a store has none, whether or not
    // anything was counted.
    if (versions)
        *versions = {engine.version, database.version};
    return counts;
}

} // namespace

// moveToThread(this) takes a QThread, so the pool itself is the thread the timers live on. A
// QTimer may only be started or stopped from that thread, which is why later changes to the timers
// go through queued calls.
UpdatePool::UpdatePool(const QDir &enginePackagesDir, const QDir &databasePackagesDir,
                       update::PackageDatabase *engineStore, update::PackageDatabase *databaseStore,
                       audit::AuditLog *auditLog)
    : vrk::update::UpdatePool(enginePackagesDir, databasePackagesDir, engineStore, databaseStore, auditLog)
{
    // The timers fire on the pool's thread, like every slot they drive.
    testingTimer.moveToThread(this);
    reportTimer.moveToThread(this);

    // A signal that hands back an answer through a pointer has run its slot
    // when the emit returns; the statistics signals carry none.
    constexpr auto answered = Qt::BlockingQueuedConnection;
    // In Qt, a blocking-queued emit from the receiver's own thread deadlocks. For that reason each
    // public call gives poolCall() the slot together with its signal.
    connect(this, &UpdatePool::getEnginePackage_signal, this, &UpdatePool::getEnginePackage_slot, answered);
    connect(this, &UpdatePool::getDatabasePackage_signal, this, &UpdatePool::getDatabasePackage_slot, answered);
    connect(this, &UpdatePool::getAvailableEngines_signal, this, &UpdatePool::getAvailableEngines_slot, answered);
    connect(this, &UpdatePool::getEngineConfiguration_signal, this, &UpdatePool::getEngineConfiguration_slot,
            answered);
    connect(this, &UpdatePool::getEngineSchema_signal, this, &UpdatePool::getEngineSchema_slot, answered);
    connect(this, &UpdatePool::setEngineConfiguration_signal, this, &UpdatePool::setEngineConfiguration_slot,
            answered);
    connect(this, &UpdatePool::setEngineSchema_signal, this, &UpdatePool::setEngineSchema_slot, answered);
    connect(this, &UpdatePool::activateEngine_signal, this, &UpdatePool::activateEngine_slot, answered);
    connect(this, &UpdatePool::activateDatabase_signal, this, &UpdatePool::activateDatabase_slot, answered);
    connect(this, &UpdatePool::setEngineStaging_signal, this, &UpdatePool::setEngineStaging_slot, answered);
    connect(this, &UpdatePool::setDatabaseStaging_signal, this, &UpdatePool::setDatabaseStaging_slot, answered);
    connect(this, &UpdatePool::rollbackEngineState_signal, this, &UpdatePool::rollbackEngineState_slot, answered);
    connect(this, &UpdatePool::failEngine_signal, this, &UpdatePool::failEngine_slot, answered);
    connect(this, &UpdatePool::rollbackDatabaseState_signal, this, &UpdatePool::rollbackDatabaseState_slot,
            answered);
    connect(this, &UpdatePool::failDatabase_signal, this, &UpdatePool::failDatabase_slot, answered);
    // The default connection makes the emitter wait for nothing and get no answer; an emit from
    // another thread is queued.
    connect(this, &UpdatePool::increaseEngineFailedStat_signal, this, &UpdatePool::increaseEngineFailedStat_slot);
    connect(this, &UpdatePool::modifyReportStatInfoInterval_signal, this,
            &UpdatePool::modifyReportStatInfoInterval_slot);

    // The pool drives its own timers; when they start is the owner's call.
    connect(&testingTimer, &QTimer::timeout, this, &UpdatePool::testingTick_slot);
    connect(&reportTimer, &QTimer::timeout, this, &UpdatePool::reportStatInfo_slot);
}

UpdatePool::~UpdatePool()
{
    // The thread touches this class's members and timers, which go before
    // the base's destructor would stop it.
    stop();
}

void UpdatePool::setEventReceiver(QObject *receiver) { m_eventReceiver = receiver; }

// Parses schema and keeps every top-level key of its object. It replaces "schema" with one page
// group, whose single product page holds a CRUD page carrying the original "schema" list as its
// fields. Example: {"product":{"id":"x","display_name":"X"},"schema":[f]} becomes schema [engine
// group -> page x -> config page with rest "/admin/engine/x/config" and fields [f]].
QString UpdatePool::buildEngineConfigPage(const QString &schema)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(schema.toUtf8(), &error);
    // Text that does not parse answers a null QString, and getEngineSchema_slot hands that on as
    // the page.
    if (error.error != QJsonParseError::NoError)
        return {};

    // Valid JSON that is not an object gives an empty map, so the id and names come out empty and
    // rest reads "/admin/engine//config".
    QVariantMap page = document.object().toVariantMap();
    const QVariantMap product = page.value(QStringLiteral("product")).toMap();
    const QString productId = product.value(QStringLiteral("id")).toString();
    const QString productName = product.value(QStringLiteral("display_name")).toString();

    // The id is one path segment: a stored schema must not steer the page
    // to another REST path. A bare "." or ".." stays a dot segment even when
    // encoded, so it counts as no id.
    const bool dotSegment = productId == QLatin1String(".") || productId == QLatin1String("..");
    // Percent-encoding escapes "/" and the other reserved characters, so the id "a/b" becomes the
    // segment "a%2Fb".
    const QString segment = dotSegment ? QString() : QString::fromLatin1(QUrl::toPercentEncoding(productId));
    const QString rest = QStringLiteral("/admin/engine/") + segment + QStringLiteral("/config");
    const QVariantMap configPage{
        {QStringLiteral("id"), QStringLiteral("config")},
        {QStringLiteral("type"), QStringLiteral("crudpage")},
        {QStringLiteral("display_name"), QStringLiteral("Configuration")},
        {QStringLiteral("rest"), rest},
        {QStringLiteral("fields"), page.value(QStringLiteral("schema")).toList()},
    };
    const QVariantMap productPage{
        {QStringLiteral("id"), productId},
        {QStringLiteral("type"), QStringLiteral("page")},
        {QStringLiteral("display_name"), productName},
        {QStringLiteral("page_title"), productName},
        {QStringLiteral("fields"), QVariantList{configPage}},
    };
    const QVariantMap engineGroup{
        {QStringLiteral("id"), QStringLiteral("engine")},
        {QStringLiteral("type"), QStringLiteral("pagegroup")},
        {QStringLiteral("display_name"), QStringLiteral("Engine Configuration")},
        {QStringLiteral("fields"), QVariantList{productPage}},
    };
    // Inserting under the existing key overwrites the original list, which survives only inside
    // configPage's fields.
    page.insert(QStringLiteral("schema"), QVariantList{engineGroup});
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(page)).toJson(QJsonDocument::Compact));
}

// Public calls.

update::Package UpdatePool::getEnginePackage(const QString &engineId, int state)
{
    // The first argument is the initial answer, here an empty Package, and it is what the caller
    // receives when the slot does not run.
    return poolCall().ask(update::Package(), &UpdatePool::getEnginePackage_slot, &UpdatePool::getEnginePackage_signal,
                          engineId, state, OwnerCall::answer);
}

update::Package UpdatePool::getDatabasePackage(const QString &engineId, int state)
{
    return poolCall().ask(update::Package(), &UpdatePool::getDatabasePackage_slot,
                          &UpdatePool::getDatabasePackage_signal, engineId, state, OwnerCall::answer);
}

QStringList UpdatePool::getAvailableEngines()
{
    return poolCall().ask(QStringList(), &UpdatePool::getAvailableEngines_slot, &UpdatePool::getAvailableEngines_signal,
                          OwnerCall::answer);
}

QStringList UpdatePool::getProductionEngineIds()
{
    // Reads databaseStore directly on the calling thread, without poolCall(). It lists database
    // packages in production, while getAvailableEngines lists engine packages.
    return databaseStore()->getEngineIdsByState(update::PackageState::Production);
}

QPair<QString, QString> UpdatePool::getEngineConfigurationAndSchema(const QString &engineId)
{
    // Both asks start from "invalid", so a slot that did not run can be told apart from a stored
    // empty configuration. Each half is asked on its own and can come back "invalid" separately.
    const QString invalid = QStringLiteral("invalid");
    const QString configuration = poolCall().ask(invalid, &UpdatePool::getEngineConfiguration_slot,
                                                 &UpdatePool::getEngineConfiguration_signal, engineId,
                                                 OwnerCall::answer);
    return {configuration, poolCall().ask(invalid, &UpdatePool::getEngineSchema_slot,
                                          &UpdatePool::getEngineSchema_signal, engineId, OwnerCall::answer)};
}

void UpdatePool::releaseTestLock()
{
    // run() answers false when it did not run the lambda. The release then happens on this thread,
    // since TestGate::release takes its own mutex and may come from any thread.
    const auto release = [this] { testLock.release(); };
    // With no pool thread there is no cycle to order the release against.
    if (!poolCall().run(release))
        release();
}

bool UpdatePool::changePackage(PackageChange change, const QString &engineId)
{
    // ok starts false and only a slot writes it, so a transition the pool never ran answers false.
    bool ok = false;
    // run covers the transitions whose slots take only the id; fail adds the permanently flag and
    // picks the engine or database slot.
    const auto run = [&](void (UpdatePool::*slot)(QString, bool *), void (UpdatePool::*signal)(QString, bool *)) {
        poolCall().call(slot, signal, engineId, &ok);
    };
    const auto fail = [&](bool engine, bool permanently) {
        if (engine)
            poolCall().call(&UpdatePool::failEngine_slot, &UpdatePool::failEngine_signal, engineId, permanently, &ok);
        else
            poolCall().call(&UpdatePool::failDatabase_slot, &UpdatePool::failDatabase_signal, engineId, permanently,
                            &ok);
    };
    // Each enumerator maps to one slot; a Fail case and its Permanently twin differ only in the
    // flag passed.
    switch (change) {
    case PackageChange::EngineStaging:
        run(&UpdatePool::setEngineStaging_slot, &UpdatePool::setEngineStaging_signal);
        break;
    case PackageChange::DatabaseStaging:
        run(&UpdatePool::setDatabaseStaging_slot, &UpdatePool::setDatabaseStaging_signal);
        break;
    case PackageChange::ActivateEngine:
        run(&UpdatePool::activateEngine_slot, &UpdatePool::activateEngine_signal);
        break;
    case PackageChange::ActivateDatabase:
        run(&UpdatePool::activateDatabase_slot, &UpdatePool::activateDatabase_signal);
        break;
    case PackageChange::RollbackEngine:
        run(&UpdatePool::rollbackEngineState_slot, &UpdatePool::rollbackEngineState_signal);
        break;
    case PackageChange::RollbackDatabase:
        run(&UpdatePool::rollbackDatabaseState_slot, &UpdatePool::rollbackDatabaseState_signal);
        break;
    case PackageChange::FailEngine:
        fail(true, false);
        break;
    case PackageChange::FailEnginePermanently:
        fail(true, true);
        break;
    case PackageChange::FailDatabase:
        fail(false, false);
        break;
    case PackageChange::FailDatabasePermanently:
        fail(false, true);
        break;
    }
    return ok;
}

void UpdatePool::startTesting(int intervalMs, bool waitForFirstAgent)
{
    // The lambda is queued through this object's event loop, so the flags and the timer change on
    // the thread that handles it, not the caller's. startTesting returns before that happens.
    QMetaObject::invokeMethod(
        this,
        [this, intervalMs, waitForFirstAgent] {
            m_waitForFirstAgent = waitForFirstAgent;
            // m_testingStarted tells restartTesting that an interval has been set.
            m_testingStarted = true;
            testingTimer.setInterval(intervalMs);
            testingTimer.start();
        },
        Qt::QueuedConnection);
}

void UpdatePool::restartTesting()
{
    // Only a pool whose owner set the pace; an unset interval would run
    // cycle after cycle.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // start() without arguments reuses the interval startTesting set and restarts the
            // timer if it is running.
            if (m_testingStarted)
                testingTimer.start();
        },
        Qt::QueuedConnection);
}

void UpdatePool::testingTick_slot()
{
    // Example: with waitForFirstAgent set and an empty registry, each tick returns here and the
    // timer keeps its pace. The first tick that sees an agent clears the flag for good, so later
    // ticks run a cycle even if the registry empties again.
    if (m_waitForFirstAgent) {
        // A null agentPool counts as having no agents.
        if (!agentPool || agentPool->getAgents().isEmpty())
            return;
        m_waitForFirstAgent = false;
    }
    broadcastProductionEngines_slot();
}

FailureStatistics UpdatePool::failureStatistics()
{
    // The maps are copied on the pool's thread, where they are written; when the copy does not
    // run, all four come back empty.
    FailureStatistics statistics;
    const auto copy = [&] {
        statistics.engineStats = engineStats;
        statistics.databaseStats = databaseStats;
        statistics.engineFailedVersions = engineFailedVersions;
        statistics.databaseFailedVersions = databaseFailedVersions;
    };
    poolCall().run(copy);
    return statistics;
}

bool UpdatePool::takeGeneratedPackage(const QDir &packageDir)
{
    const auto take = [&] { packageGenerated_slot(packageDir); };
    return poolCall().run(take);
}

// Queries.

void UpdatePool::getEnginePackage_slot(QString engineId, int state, vrk::update::Package *package)
{
    *package = engineStore()->fetchPackageOfEngine(engineId, state);
}

void UpdatePool::getDatabasePackage_slot(QString engineId, int state, vrk::update::Package *package)
{
    *package = databaseStore()->fetchPackageOfEngine(engineId, state);
}

void UpdatePool::getAvailableEngines_slot(QStringList *engines)
{
    *engines = engineStore()->getEngineIdsByState(update::PackageState::Production);
}

void UpdatePool::getEngineConfiguration_slot(QString engineId, QString *configuration)
{
    *configuration = engineStore()->getConfiguration(engineId);
}

void UpdatePool::getEngineSchema_slot(QString engineId, QString *schema)
{
    *schema = buildEngineConfigPage(engineStore()->getSchema(engineId));
}

void UpdatePool::setEngineConfiguration_slot(QString engineId, QString configuration, bool *ok)
{
    *ok = engineStore()->updateConfiguration(engineId, configuration);
}

void UpdatePool::setEngineSchema_slot(QString engineId, QString schema, bool *ok)
{
    *ok = engineStore()->updateEngineSchema(engineId, schema);
}

// Statistics.

void UpdatePool::engineCrashed_slot(QString engineId)
{
    // Counting happens on the thread this slot runs on, the one that writes the statistics maps.
    increaseEngineCrashedStat(engineId);
}

void UpdatePool::increaseEngineCrashedStat(const QString &engineId)
{
    QPair<QString, QString> versions;
    // The log line is written only when at least one store has a production version. With neither,
    // nothing is counted and nothing is logged.
    const QPair<qint32, qint32> counts = countAgainstProduction(
        *engineStore(), *databaseStore(), engineStats, databaseStats, engineId, &FailureCount::crashed, &versions);
    // What the daily report will hold, visible without waiting for it.
    if (counts.first >= 0 || counts.second >= 0)
        VRK_LOG(Log::LevelInfo, 7300, kCategory, "Engine crash counted against its production packages",
                logField("engineId", engineId), logField("engineVersion", versions.first),
                logField("engineCrashes", counts.first), logField("databaseVersion", versions.second),
                logField("databaseCrashes", counts.second));
}

void UpdatePool::increaseEngineFailedStat_slot(QString engineId)
{
    // The counts are dropped here, so a failure is counted without a log line, unlike a crash.
    countAgainstProduction(*engineStore(), *databaseStore(), engineStats, databaseStats, engineId,
                           &FailureCount::failed);
}

void UpdatePool::modifyReportStatInfoInterval_slot(bool isReporting, QString time)
{
    // Stopping leaves the interval as it was; the next enabling call computes it again.
    if (!isReporting) {
        reportTimer.stop();
        return;
    }
    // An unreadable time reports at once and then daily from that moment.
    int interval = 0;
    // The settings keep the hour without a leading zero ("3:00"); "H"
    // reads both forms.
    const QTime at = QTime::fromString(time, QStringLiteral("H:mm"));
    // A time equal to the current time of day gives 0, so the report fires at once.
    if (at.isValid()) {
        // msecsTo compares times of day only. Example: at 22:30 with "3:00" it gives -70200000,
        // and adding 86400000 makes 16200000, so the first report comes in four and a half hours.
        // At 02:00 it gives 3600000 directly.
        interval = currentDateTime().time().msecsTo(at);
        if (interval < 0)
            interval += kReportPeriodMs;
    }
    // start() restarts a running timer, so a new time replaces the old schedule.
    reportTimer.setInterval(interval);
    reportTimer.start();
}

void UpdatePool::reportStatInfo_slot()
{
    deliver(EVENT_REPORT_STATISTIC_INFO, {});
    // After the first, shorter wait the timer is put on the daily period. Once it is on that
    // period, later reports leave the timer as it is.
    if (reportTimer.interval() < kReportPeriodMs) {
        reportTimer.setInterval(kReportPeriodMs);
        reportTimer.start();
    }
}

void UpdatePool::removeEngineFromAgents(const QString &engineId)
{
    deliver(EVENT_ENGINE_DISABLED, {{QStringLiteral("engine.id"), engineId}});
}

void UpdatePool::deliverEvent(VRKEvent *event)
{
    // m_eventReceiver is a QPointer, so a receiver destroyed since setEventReceiver reads null and
    // the event is deleted instead. postEvent takes ownership of the event it is given.
    if (m_eventReceiver)
        QCoreApplication::postEvent(m_eventReceiver, event);
    else
        delete event;
}

// Virtual, so a subclass can supply the time that both the report schedule and the disabled-update
// windows read.
QDateTime UpdatePool::currentDateTime() const { return QDateTime::currentDateTime(); }

bool UpdatePool::waitUntilReady(const std::atomic<bool> &stop)
{
    // Every check of m_ready, m_ended and stop happens under m_readyMutex. initialize() and
    // cleanup() hold the same mutex while they change the state and wake, so a wake cannot fall
    // between a check and the wait.
    QMutexLocker lock(&m_readyMutex);
    for (;;) {
        // Ready is checked first, so a ready pool answers true even when stop is also set.
        if (m_ready.load() == 1)
            return true;
        if (stop.load())
            return false;
        // This is reached only while m_ready is not 1, meaning the thread ended without finishing
        // its start-up.
        if (m_ended) {
            // Written by the pool's thread before it took the mutex to
            // report its end.
            if (const Exception *error = failure())
                throw Exception(error->message());
            // With no recorded failure the throw still carries a message, so a caller never keeps
            // waiting on a thread that is gone.
            throw Exception(QStringLiteral("The update pool's thread ended before it was ready"));
        }
        // The slice only covers a stop set without a wake.
        m_readyChanged.wait(&m_readyMutex, 1000);
    }
}

void UpdatePool::wakeReadyWaiters()
{
    // The mutex is taken so that a waiter between its stop check and its wait is already waiting
    // when this wakes it.
    QMutexLocker lock(&m_readyMutex);
    m_readyChanged.wakeAll();
}

void UpdatePool::initialize()
{
    {
        QMutexLocker lock(&m_readyMutex);
        // Cleared before the base start-up, so waiters of a restarted pool do not read the
        // previous run's end as a failure.
        m_ended = false;
    }
    vrk::update::UpdatePool::initialize();
    QMutexLocker lock(&m_readyMutex);
    // Ready is set only after the base initialize() has returned, under the mutex, and every
    // waiter is woken.
    m_ready.store(1);
    m_readyChanged.wakeAll();
}

void UpdatePool::cleanup()
{
    vrk::update::UpdatePool::cleanup();
    // A timer belongs to the thread that started it, which ends here; the
    // calls the base has just served may have started one again.
    testingTimer.stop();
    reportTimer.stop();
    // m_ended is set last, after both timers have stopped, and every waiter is woken to see it.
    QMutexLocker lock(&m_readyMutex);
    m_ended = true;
    m_readyChanged.wakeAll();
}

void UpdatePool::deliver(const QString &name, const QVariantMap &payload)
{
    // The event is allocated here and handed to deliverEvent, which takes ownership; name serves
    // as both the event's name and its second name.
    auto *event = new VRKEvent(name, payload);
    event->setSender(this);
    event->setSecondName(name);
    deliverEvent(event);
}

} // namespace vrk::core
