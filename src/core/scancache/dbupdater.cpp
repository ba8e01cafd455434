/*
 * Takes cached-scan changes from posting threads and writes them to the database on its own
 * thread. A poster reserves room with waitForRoom, which raises m_inFlight. Each slot then either
 * accepts its change, moving that unit from m_inFlight to m_pending and scheduling a queued flush,
 * or drops it at the tracking gate. flush and the final drain in work both go through
 * writePending: writeBatch cuts batches from the front of m_pending, and settle removes them.
 * m_mutex guards the counts, the queue and the room condition; m_gateMutex guards only the tracked
 * ids.
 */
#include "core/scancache/dbupdater.h"

#include "common/base/exception.h"
#include "common/extension/extensionmanager.h"
#include "common/log/logger.h"

#include <QCoreApplication>
#include <QVariantMap>

using vrk::core::ScanDbPrivate;
using vrk::core::ScanRequest;
using vrk::core::ScanResult;

namespace {

const char kCategory[] = "core.db";
// The name the batches' sequence numbers are stored under, per instance.
const QString kSender = QStringLiteral("core.dbupdater");
// Commands per batch: enough to pay for the commit, few enough that a batch
// sent again after an outage stays cheap.
constexpr int kBatchCommands = 500;
// The resend pause starts here and doubles after each lost connection up to kMaxPauseMs: 100, 200,
// 400, 800, 1600, 3200, then 5000 ms each time.
constexpr int kFirstPauseMs = 100;
constexpr int kMaxPauseMs = 5000;
// Sleeps are cut into steps this long, so a stop never waits out a pause.
constexpr int kPauseStepMs = 50;
// Posters waiting for room recheck at least this often, so they see a stopped thread even without
// a wake-up.
constexpr int kRoomStepMs = 100;
// The rc for a lost connection, both in a module answer and from runCommand. Only this rc holds
// changes back instead of logging them as failed.
constexpr int kConnectionLost = -3;

} // namespace

// maxWaiting is raised to at least 1 and the stop limit to at least 0 ms.
DbUpdater::DbUpdater(ScanDbPrivate *statements, int maxWaiting, int stopWriteLimitMs)
    : m_statements(statements), m_maxWaiting(qMax(1, maxWaiting)), m_stopWriteLimitMs(qMax(0, stopWriteLimitMs))
{
}

DbUpdater::~DbUpdater()
{
    if (isRunning())
        stop();
}

void DbUpdater::track(const QString &dataId)
{
    QMutexLocker lock(&m_gateMutex);
    m_tracked.insert(dataId);
}

bool DbUpdater::isTracked(const QString &dataId) const
{
    return passes(dataId);
}

bool DbUpdater::passes(const QString &dataId) const
{
    QMutexLocker lock(&m_gateMutex);
    return m_tracked.contains(dataId);
}

void DbUpdater::waitForRoom()
{
    // On the thread itself a wait would block the only thread that can make room, so no
    // reservation is taken.
    if (QThread::currentThread() == this)
        return;
    QMutexLocker lock(&m_mutex);
    // E.g. with maxWaiting 10000, 9990 pending and 10 in flight, the poster blocks. It stops
    // waiting once the thread has finished or does not run, and takes its reservation either way.
    while (m_inFlight + int(m_pending.size()) >= m_maxWaiting && !m_finished && isRunning())
        m_room.wait(&m_mutex, kRoomStepMs);
    ++m_inFlight;
}

void DbUpdater::releaseRoom()
{
    if (QThread::currentThread() != this)
        drop();
}

int DbUpdater::waiting() const
{
    QMutexLocker lock(&m_mutex);
    return m_inFlight + int(m_pending.size());
}

void DbUpdater::insertCached_slot(const ScanRequest &scanRequest)
{
    // Again in queue order: a request added anew after a removal that is
    // still queued would otherwise be untracked by that removal.
    track(scanRequest.dataId);
    accept({scanRequest.dataId, scanRequest.requestId, {m_statements->insertCachedRequestWrite(scanRequest)}});
}

void DbUpdater::removeCached_slot(const QString &dataIds)
{
    {
        QMutexLocker lock(&m_gateMutex);
        for (const QString &id : dataIds.split(QLatin1Char(',')))
            m_tracked.remove(id);
    }
    // The removal itself is not gated: it is accepted even when none of the ids was tracked.
    accept({dataIds, 0, {m_statements->removeCachedRequestWrite(dataIds)}});
}

void DbUpdater::update_slot(const ScanRequest &scanRequest)
{
    // A rejected change still ends its reservation through drop. Every gated slot below does the
    // same.
    if (!passes(scanRequest.dataId))
        return drop();
    accept({scanRequest.dataId, scanRequest.requestId, {m_statements->updateCachedRequestWrite(scanRequest)}});
}

void DbUpdater::updateCacheOnFileDownloaded_slot(const ScanRequest &scanRequest)
{
    if (!passes(scanRequest.dataId))
        return drop();
    accept({scanRequest.dataId, scanRequest.requestId,
            {m_statements->updateCacheOnFileDownloadedWrite(scanRequest)}});
}

void DbUpdater::updateFiletypeCR_slot(const QString &dataId, const QString &filetypeDetails)
{
    if (!passes(dataId))
        return drop();
    accept({dataId, 0, {m_statements->updateFileTypeCachedRequestWrite(dataId, filetypeDetails)}});
}

void DbUpdater::updateDSDetailsCR_slot(const QString &dataId, const QString &details)
{
    if (!passes(dataId))
        return drop();
    accept({dataId, 0, {m_statements->updateDSDetailsWrite(dataId, details)}});
}

void DbUpdater::updateCachedCallbackStatus_slot(const QString &in_data_id, int in_callback_status)
{
    if (!passes(in_data_id))
        return drop();
    accept({in_data_id, 0, {m_statements->updateCachedCallBackStatusWrite(in_data_id, in_callback_status)}});
}

void DbUpdater::updateCachedSanitizedCallbackStatus_slot(const QString &in_data_id, int in_sanitized_callback_status)
{
    if (!passes(in_data_id))
        return drop();
    accept({in_data_id, 0,
            {m_statements->updateCachedSanitizedCallBackStatusWrite(in_data_id, in_sanitized_callback_status)}});
}

void DbUpdater::updateCachedSanitizedCallbackRetry_slot(const QString &in_data_id, int in_sanitized_callback_retry)
{
    if (!passes(in_data_id))
        return drop();
    accept({in_data_id, 0,
            {m_statements->updateCachedSanitizedCallBackRetryWrite(in_data_id, in_sanitized_callback_retry)}});
}

void DbUpdater::updateDLPDetailsCR_slot(const QString &dataId, const QString &details)
{
    if (!passes(dataId))
        return drop();
    accept({dataId, 0, {m_statements->updateDLPDetailsWrite(dataId, details)}});
}

void DbUpdater::updateCachedScanResults_slot(const QString &dataId, const QVector<ScanResult> &scanResults,
                                             uchar avEngineCount)
{
    // Not gated. All result inserts and the engine-count update form one change, and writeBatch
    // never splits a change, so they commit in one transaction.
    Change change{dataId, 0, {}};
    change.writes.reserve(scanResults.size() + 1);
    for (const ScanResult &result : scanResults)
        change.writes.append(m_statements->insertResultWrite(result));
    change.writes.append(m_statements->updateAVEngineCountWrite(dataId, avEngineCount));
    accept(std::move(change));
}

void DbUpdater::setCachedLatestProcessedName_slot(const QString &dataId, const QString &name)
{
    if (!passes(dataId))
        return drop();
    accept({dataId, 0, {m_statements->setCachedLatestProcessedNameWrite(dataId, name)}});
}

void DbUpdater::increaseCachedExtractedNum_slot(const QString &archiveId)
{
    if (!passes(archiveId))
        return drop();
    accept({archiveId, 0, {m_statements->increaseCachedExtractedNumWrite(archiveId)}});
}

void DbUpdater::updateCachedDownloadProgress_slot(const QString &dataId, int progress)
{
    if (!passes(dataId))
        return drop();
    accept({dataId, 0, {m_statements->updateDownloadProgressWrite(dataId, progress)}});
}

void DbUpdater::updateCachedParentDataId_slot(const QString &dataId, quint64 requestId, const QString &parentDataId)
{
    if (!passes(dataId))
        return drop();
    accept({dataId, requestId, {m_statements->setCachedParentDataIdWrite(requestId, parentDataId)}});
}

void DbUpdater::updateCurrentExtractedSize_slot(quint64 request_id, quint64 currentExtractedSize)
{
    // Keyed by request id with an empty data id. It is not gated, and reportUnwritten names it by
    // its request id.
    accept({QString(), request_id, {m_statements->updateCurrentSizeWrite(request_id, currentExtractedSize)}});
}

void DbUpdater::insertSizeEstmate_slot(quint64 request_id, quint64 size)
{
    accept({QString(), request_id, {m_statements->insertEstSizeWrite(request_id, size)}});
}

void DbUpdater::deleteSizeEstmate_slot(quint64 request_id)
{
    // Both deletes form one change, so they always land in the same batch.
    accept({QString(),
            request_id,
            {m_statements->deleteEstSizeWrite(request_id), m_statements->deleteCachedScanResultsWrite(request_id)}});
}

void DbUpdater::deleteCachedScanResults_slot(quint64 request_id)
{
    accept({QString(), request_id, {m_statements->deleteCachedScanResultsWrite(request_id)}});
}

void DbUpdater::accept(Change change)
{
    {
        QMutexLocker lock(&m_mutex);
        // The guard keeps a change that came with no reservation from pushing the count below
        // zero. waitForRoom on the thread takes no reservation.
        if (m_inFlight > 0)
            --m_inFlight;
        m_pending.push_back(std::move(change));
    }
    scheduleFlush();
}

void DbUpdater::drop()
{
    QMutexLocker lock(&m_mutex);
    if (m_inFlight > 0)
        --m_inFlight;
    // Wakes posters blocked in waitForRoom, since the dropped change freed its place.
    m_room.wakeAll();
}

// Changes posted together are written together: the flush runs once the
// events queued before it have been taken in.
void DbUpdater::scheduleFlush()
{
    // Only one flush is queued at a time, and it writes every change accepted before it runs.
    // While draining, work writes them itself.
    if (m_flushPosted || m_draining)
        return;
    m_flushPosted = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared first, so a change accepted after this flush starts schedules another one.
            m_flushPosted = false;
            flush();
        },
        Qt::QueuedConnection);
}

void DbUpdater::flush()
{
    // Once a stop is requested, the final drain in work writes what is left under the stop limit.
    if (m_draining || isInterruptionRequested())
        return;
    // With no deadline, a lost connection holds the changes until the database returns or a stop
    // cuts the pause short.
    writePending(QDeadlineTimer(QDeadlineTimer::Forever));
}

void DbUpdater::work()
{
    {
        QMutexLocker lock(&m_mutex);
        m_finished = false;
    }
    m_draining = false;
    EventLoopThread::work();

    // The changes posted before the stop still sit in the event queue.
    m_draining = true;
    // Delivers the queued slot calls still waiting for this object, so they enter m_pending before
    // the final write. m_draining keeps them from posting flushes.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    // The deadline only ends pauses after a lost connection. While the database answers, batches
    // keep going out past the limit; with a limit of 0, the first lost connection ends the drain.
    writePending(QDeadlineTimer(m_stopWriteLimitMs));
    reportUnwritten();

    QMutexLocker lock(&m_mutex);
    // Once finished, waitForRoom returns at once, and the wake releases posters that are already
    // blocked.
    m_finished = true;
    m_room.wakeAll();
}

// Writes batch after batch until nothing waits. A lost connection holds
// everything and tries again after a pause; only a stop (outside the final
// drain) or the deadline ends that.
void DbUpdater::writePending(const QDeadlineTimer &deadline)
{
    int pauseMs = kFirstPauseMs;
    for (;;) {
        {
            QMutexLocker lock(&m_mutex);
            if (m_pending.empty())
                return;
        }
        // Settled covers both success and failures that were logged. Either way the batch has left
        // m_pending, so the pause resets.
        if (writeBatch() == Sent::Settled) {
            if (m_outage) {
                m_outage = false;
                VRK_LOG(Log::LevelInfo, 4420, kCategory, "Database reachable again, held cached scan changes are written");
            }
            pauseMs = kFirstPauseMs;
            continue;
        }
        // Logged once per outage: m_outage persists across flushes until a batch settles.
        if (!m_outage) {
            m_outage = true;
            VRK_LOG(Log::LevelWarning, 4419, kCategory, "Database unreachable, cached scan changes are held",
                    logField("waiting", waiting()));
        }
        // A stop or the deadline leaves the held batch open. It is sent again unchanged on the
        // next call.
        if (!pause(pauseMs, deadline))
            return;
        pauseMs = qMin(pauseMs * 2, kMaxPauseMs);
    }
}

DbUpdater::Sent DbUpdater::writeBatch()
{
    // The batch is built only once, so a resend carries the same commands and the same sequence
    // number.
    if (!m_batchOpen) {
        QMutexLocker lock(&m_mutex);
        m_batch = Batch();
        // Takes changes from the front while the batch stays within kBatchCommands. The first
        // change is always taken, even one larger than the limit. E.g. with changes of 300, 150
        // and 100 writes, the first two (450) go and the third would make 550.
        for (const Change &change : m_pending) {
            if (m_batch.changes > 0 && m_batch.writes.size() + change.writes.size() > kBatchCommands)
                break;
            ++m_batch.changes;
            for (const Write &write : change.writes) {
                // These pointers point into the pending changes. A deque's push_back keeps
                // references to its existing elements, and settle pops these changes only after
                // the batch is done.
                m_batch.writes.append(&write);
                m_batch.commands.append(QVariantMap{{QStringLiteral("command"), write.command},
                                                    {QStringLiteral("arguments"), write.arguments}});
            }
        }
        m_batchOpen = true;
    }
    // The stored number is read once, when first needed, and is then advanced locally by each
    // batch the module accepts.
    if (!m_sequenceKnown) {
        QString error;
        bool lost = false;
        if (!readSequence(&error, &lost)) {
            // A lost connection keeps the batch for a resend. Any other read failure settles it,
            // logging each of its commands with that error.
            if (lost)
                return Sent::ConnectionLost;
            settle(error);
            return Sent::Settled;
        }
    }
    // A batch sent again keeps its number, so the module can tell whether
    // its first commit went through.
    if (m_batch.sequence == 0)
        m_batch.sequence = m_sequence + 1;

    // The number sent is the batch's own: e.g. with 41 stored, the batch goes out as 42 on every
    // resend.
    const QVariantMap input{{QStringLiteral("instance_id"), int(m_statements->instanceId())},
                            {QStringLiteral("sender"), kSender},
                            {QStringLiteral("sequence"), m_batch.sequence},
                            {QStringLiteral("commands"), m_batch.commands}};
    QVariantMap answer;
    try {
        vrk::Extension::ExtensionManager *manager = m_statements->extensionManager();
        // A missing manager or an exception from invoke fails the whole batch. Each command is
        // logged with the message and the changes are removed.
        if (!manager)
            throw vrk::Exception(QStringLiteral("Database access is not set up"));
        manager->invoke({{QStringLiteral("module"), QStringLiteral("dbpg")},
                         {QStringLiteral("mid"), 1012},
                         {QStringLiteral("input"), input}},
                        answer);
    } catch (const vrk::Exception &e) {
        settle(e.message());
        return Sent::Settled;
    }
    const int rc = answer.value(QStringLiteral("rc")).toInt();
    if (rc == kConnectionLost)
        return Sent::ConnectionLost;
    // Any other negative rc rejects the whole batch with the module's error.
    if (rc < 0) {
        settle(answer.value(QStringLiteral("error")).toString());
        return Sent::Settled;
    }
    // Advanced whether or not the batch was applied, since in both cases its number is now stored.
    m_sequence = m_batch.sequence;
    const QVariantMap output = answer.value(QStringLiteral("output")).toMap();
    // Not applied: the number was stored already, by this batch's own
    // commit whose answer was lost.
    if (output.value(QStringLiteral("applied")).toBool()) {
        const QVariantList results = output.value(QStringLiteral("results")).toList();
        // Results are matched to commands by position; only indexes present in both lists are
        // checked.
        for (int i = 0; i < m_batch.writes.size() && i < results.size(); ++i) {
            const QVariantMap result = results.at(i).toMap();
            if (result.value(QStringLiteral("rc")).toInt() < 0)
                ScanDbPrivate::logFailure(*m_batch.writes.at(i), result.value(QStringLiteral("error")).toString());
        }
    }
    settle();
    return Sent::Settled;
}

// The number this sender's last batch was stored under; 0 before its first.
bool DbUpdater::readSequence(QString *error, bool *lost)
{
    QVariant result;
    int rc = 0;
    if (!m_statements->runCommand(QStringLiteral("utils.getBatchSequence"),
                                  QVariantList{QVariant::fromValue(m_statements->instanceId()), kSender}, result,
                                  *error, &rc)) {
        *lost = rc == kConnectionLost;
        return false;
    }
    // First column of the first row. A missing row or column reads as 0.
    m_sequence = result.toList().value(0).toList().value(0).toLongLong();
    m_sequenceKnown = true;
    return true;
}

// Done with the open batch; with a failure every one of its commands failed.
void DbUpdater::settle(const QString &failure)
{
    // A null failure, the default, means the module answered for the batch, so nothing is logged
    // here.
    if (!failure.isNull()) {
        for (const Write *write : qAsConst(m_batch.writes))
            ScanDbPrivate::logFailure(*write, failure);
    }
    QMutexLocker lock(&m_mutex);
    // The batch was cut from the front and m_pending only grows at the back, so these are exactly
    // the batch's changes. The wake lets blocked posters recheck the cap.
    for (int i = 0; i < m_batch.changes; ++i)
        m_pending.pop_front();
    m_batch = Batch();
    m_batchOpen = false;
    m_room.wakeAll();
}

// False when the pause was cut short by a stop or ran into the deadline.
bool DbUpdater::pause(int ms, const QDeadlineTimer &deadline)
{
    // Sleeps in steps of at most 50 ms, cut to what is left of the deadline but never under 1 ms.
    // E.g. a 100 ms pause with 30 ms of deadline left sleeps 30 ms and returns false.
    const QDeadlineTimer until(ms);
    while (!until.hasExpired()) {
        // During the final drain a requested interruption is ignored, so only the deadline ends
        // the pause.
        if (deadline.hasExpired() || (!m_draining && isInterruptionRequested()))
            return false;
        qint64 step = qMin<qint64>(kPauseStepMs, until.remainingTime());
        if (!deadline.isForever())
            step = qMin(step, deadline.remainingTime());
        QThread::msleep(quint64(qMax<qint64>(step, 1)));
    }
    // Checked once more after the last step, so a pause that ends together with the deadline still
    // returns false.
    return !deadline.hasExpired() && (m_draining || !isInterruptionRequested());
}

void DbUpdater::reportUnwritten()
{
    QMutexLocker lock(&m_mutex);
    if (m_pending.empty())
        return;
    QStringList dataIds;
    QStringList requestIds;
    QSet<QString> seen;
    for (const Change &change : m_pending) {
        // Changes without a data id are named by request id. The prefix keeps a data id and a
        // request id with the same text apart, and each id is listed once.
        const bool named = !change.dataId.isEmpty();
        const QString id = named ? change.dataId : QString::number(change.requestId);
        const QString key = (named ? QLatin1Char('d') : QLatin1Char('r')) + id;
        if (seen.contains(key))
            continue;
        seen.insert(key);
        (named ? dataIds : requestIds).append(id);
    }
    // The count is of changes, not of distinct ids. The lock is released before logging.
    const int count = int(m_pending.size());
    lock.unlock();
    VRK_LOG(Log::LevelError, 4421, kCategory, "Cached scan changes not written before stop", logField("count", count),
            logField("data_ids", dataIds), logField("request_ids", requestIds));
}
