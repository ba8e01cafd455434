#include "common/rest/users/credentialcache.h"

#include <QCryptographicHash>
#include <QReadLocker>
#include <QWriteLocker>

namespace vrk::rest {

QByteArray CredentialCache::slotOf(const QString &apiKey)
{
    return QCryptographicHash::hash(apiKey.toUtf8(), QCryptographicHash::Sha256);
}

bool CredentialCache::find(const QString &apiKey, User *user) const
{
    const QByteArray slot = slotOf(apiKey);
    QReadLocker lock(&m_lock);
    if (!m_following)
        return false;
    const auto it = m_users.constFind(slot);
    if (it == m_users.constEnd())
        return false;
    *user = *it;
    return true;
}

quint64 CredentialCache::generation() const
{
    QReadLocker lock(&m_lock);
    return m_generation;
}

void CredentialCache::insert(const QString &apiKey, const User &user, quint64 readGeneration)
{
    const QByteArray slot = slotOf(apiKey);
    QWriteLocker lock(&m_lock);
    if (!m_following || readGeneration != m_generation)
        return;
    if (m_users.size() >= kMaxEntries && !m_users.contains(slot))
        m_users.clear();
    m_users.insert(slot, user);
}

bool CredentialCache::findById(quint64 id, User *user) const
{
    QReadLocker lock(&m_lock);
    if (!m_following)
        return false;
    const auto it = m_byId.constFind(id);
    if (it == m_byId.constEnd())
        return false;
    *user = *it;
    return true;
}

void CredentialCache::insertById(quint64 id, const User &user, quint64 readGeneration)
{
    QWriteLocker lock(&m_lock);
    if (!m_following || readGeneration != m_generation)
        return;
    if (m_byId.size() >= kMaxEntries && !m_byId.contains(id))
        m_byId.clear();
    m_byId.insert(id, user);
}

void CredentialCache::clear()
{
    QWriteLocker lock(&m_lock);
    ++m_generation;
    m_users.clear();
    m_byId.clear();
}

void CredentialCache::setFollowing(bool following)
{
    QWriteLocker lock(&m_lock);
    ++m_generation;
    m_users.clear();
    m_byId.clear();
    m_following = following;
}

bool CredentialCache::isFollowing() const
{
    QReadLocker lock(&m_lock);
    return m_following;
}

} // namespace vrk::rest
