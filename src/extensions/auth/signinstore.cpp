#include "signinstore.h"

#include <QDateTime>

#include <openssl/rand.h>

namespace auth {

SignInStore::SignInStore(std::function<qint64()> clock) : m_clock(std::move(clock)) {}

QByteArray SignInStore::randomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    if (count <= 0 || RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), count) != 1)
        return {};
    return bytes;
}

QString SignInStore::randomText(int count)
{
    const QByteArray bytes = randomBytes(count);
    if (bytes.isEmpty())
        return {};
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
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->configurationId == id)
            it = m_pending.erase(it);
        else
            ++it;
    }
    return true;
}

void SignInStore::dropExpired(qint64 nowMs)
{
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->expiresAtMs <= nowMs)
            it = m_pending.erase(it);
        else
            ++it;
    }
}

bool SignInStore::addPending(const QString &state, PendingSignIn pending, QString &error)
{
    const qint64 nowMs = now();
    pending.expiresAtMs = nowMs + kPendingLifetimeMs;
    QMutexLocker lock(&m_mutex);
    if (state.isEmpty() || !m_configurations.contains(pending.configurationId)) {
        error = QStringLiteral("Unknown configuration");
        return false;
    }
    if (m_pending.size() >= kMaxPending) {
        dropExpired(nowMs);
        if (m_pending.size() >= kMaxPending) {
            error = QStringLiteral("Too many pending sign-ins");
            return false;
        }
    }
    m_pending.insert(state, std::move(pending));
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
    const PendingSignIn found = it.value();
    m_pending.erase(it);
    const auto entry = m_configurations.constFind(found.configurationId);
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

} // namespace auth
