/*
 * Keeps configurations and pending sign-ins under one mutex. m_pending finds a sign-in by state,
 * and m_queues orders each configuration's states by serial, oldest first. erasePending keeps the
 * two in step and drops a queue once it is empty, so every queue held has at least one state.
 */
#include "signinstore.h"

#include <QDateTime>
#include <QLoggingCategory>

#include <openssl/rand.h>

namespace auth {

namespace {
// The module has no way to the core's logger; debug lines are off unless
// the Qt logging rules switch them on.
Q_LOGGING_CATEGORY(lcSignIn, "auth.signin", QtInfoMsg)
} // namespace

SignInStore::SignInStore(std::function<qint64()> clock) : m_clock(std::move(clock)) {}

QByteArray SignInStore::randomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    // count <= 0 answers empty too, so an empty result always means no usable bytes; RAND_bytes
    // returns 1 only on success.
    if (count <= 0 || RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), count) != 1)
        return {};
    return bytes;
}

QString SignInStore::randomText(int count)
{
    const QByteArray bytes = randomBytes(count);
    if (bytes.isEmpty())
        return {};
    // 32 bytes become 43 characters: 256 bits need 42.67 Base64 digits, rounded up, with no '='
    // padding.
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

qint64 SignInStore::now() const
{
    return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
}

QString SignInStore::add(Kind kind, std::shared_ptr<const Configuration> configuration)
{
    const QByteArray bytes = randomBytes(16);
    if (bytes.isEmpty() || !configuration)
        return {};
    // 16 bytes give 32 hex digits; the random draw happens before the mutex is taken.
    const QString id = QString::fromLatin1(bytes.toHex());
    QMutexLocker lock(&m_mutex);
    m_configurations.insert(id, Entry{kind, std::move(configuration)});
    return id;
}

std::shared_ptr<const Configuration> SignInStore::find(const QString &id, Kind kind) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_configurations.constFind(id);
    if (it == m_configurations.constEnd() || it->kind != kind)
        return {};
    return it->configuration;
}

bool SignInStore::release(const QString &id, Kind kind)
{
    QMutexLocker lock(&m_mutex);
    const auto entry = m_configurations.find(id);
    if (entry == m_configurations.end() || entry->kind != kind)
        return false;
    m_configurations.erase(entry);
    // take removes the configuration's queue, and each of its states leaves m_pending, so no
    // sign-in outlives its configuration.
    for (const auto &waiting : m_queues.take(id))
        m_pending.remove(waiting.second);
    return true;
}

void SignInStore::erasePending(QHash<QString, Waiting>::iterator it)
{
    const auto queue = m_queues.find(it->pending.configurationId);
    if (queue != m_queues.end()) {
        queue->erase(it->serial);
        if (queue->empty())
            m_queues.erase(queue);
    }
    m_pending.erase(it);
}

int SignInStore::makeRoom(const QString &configurationId, qint64 nowMs)
{
    int dropped = 0;
    // Each pass takes one sign-in out of the queue, so the loop ends; the
    // queue is looked up again as taking its last sign-in removes it.
    for (auto queue = m_queues.constFind(configurationId); queue != m_queues.constEnd();
         queue = m_queues.constFind(configurationId)) {
        // A stored queue is never empty, so begin() is valid and its state is in m_pending.
        const auto oldest = m_pending.find(queue->begin()->second);
        const bool expired = oldest->pending.expiresAtMs <= nowMs;
        if (!expired && int(queue->size()) < kMaxPending)
            break;
        // Only live sign-ins count as dropped. With 10,000 waiting and the oldest live, one goes
        // to make room; expired ones leave silently.
        dropped += expired ? 0 : 1;
        erasePending(oldest);
    }
    return dropped;
}

bool SignInStore::addPending(const QString &state, PendingSignIn pending, QString &error)
{
    const qint64 nowMs = now();
    // Set from the clock read before locking: now 1,000 gives 601,000.
    pending.expiresAtMs = nowMs + kPendingLifetimeMs;
    QMutexLocker lock(&m_mutex);
    if (state.isEmpty() || !m_configurations.contains(pending.configurationId)) {
        error = QStringLiteral("Unknown configuration");
        return false;
    }
    const auto known = m_pending.find(state);
    // A reused state replaces its earlier sign-in, which first leaves its old queue, so no queue
    // keeps a stale serial.
    if (known != m_pending.end())
        erasePending(known);
    const int dropped = makeRoom(pending.configurationId, nowMs);
    const quint64 serial = m_nextSerial++;
    m_queues[pending.configurationId].emplace(serial, state);
    m_pending.insert(state, Waiting{std::move(pending), serial});
    // Unlocked before logging, so the mutex is never held during output.
    lock.unlock();
    if (dropped > 0)
        qCDebug(lcSignIn, "Too many pending sign-ins of one configuration: the oldest was dropped");
    return true;
}

bool SignInStore::takePending(const QString &state, Kind kind, PendingSignIn &pending,
                              std::shared_ptr<const Configuration> &configuration)
{
    const qint64 nowMs = now();
    QMutexLocker lock(&m_mutex);
    const auto it = m_pending.find(state);
    if (it == m_pending.end())
        return false;
    // Taken whatever follows: a state is good for one try.
    const PendingSignIn found = it->pending;
    erasePending(it);
    const auto entry = m_configurations.constFind(found.configurationId);
    // Expiry is exclusive: a sign-in whose expiresAtMs equals now is refused.
    if (found.expiresAtMs <= nowMs || entry == m_configurations.constEnd() || entry->kind != kind)
        return false;
    pending = found;
    configuration = entry->configuration;
    return true;
}

int SignInStore::pendingCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_pending.size();
}

int SignInStore::pendingCount(const QString &configurationId) const
{
    QMutexLocker lock(&m_mutex);
    const auto queue = m_queues.constFind(configurationId);
    return queue == m_queues.constEnd() ? 0 : int(queue->size());
}

} // namespace auth
