#include "common/rest/users/credentialcache.h"

#include <QCryptographicHash>
#include <QReadLocker>
#include <QWriteLocker>

namespace vrk::rest {

QByteArray CredentialCache::slotOf(const QString &apiKey)
{
    return QCryptographicHash::hash(apiKey.toUtf8(), QCryptographicHash::Sha256);
}

namespace {

template <class Map, class Key>
bool lookUp(const Map &map, const Key &key, User *user)
{
    const auto it = map.constFind(key);
    if (it == map.constEnd())
        return false;
    *user = *it;
    return true;
}

// A full map starts over rather than grow with every key that ever signed in.
template <class Map, class Key>
void keep(Map &map, const Key &key, const User &user)
{
    if (map.size() >= CredentialCache::kMaxEntries && !map.contains(key))
        map.clear();
    map.insert(key, user);
}

} // namespace

bool CredentialCache::find(const QString &apiKey, User *user) const
{
    const QByteArray slot = slotOf(apiKey);
    QReadLocker lock(&m_lock);
    return m_following && lookUp(m_users, slot, user);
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
    if (m_following && readGeneration == m_generation)
        keep(m_users, slot, user);
}

bool CredentialCache::findById(quint64 id, User *user) const
{
    QReadLocker lock(&m_lock);
    return m_following && lookUp(m_byId, id, user);
}

void CredentialCache::insertById(quint64 id, const User &user, quint64 readGeneration)
{
    QWriteLocker lock(&m_lock);
    if (m_following && readGeneration == m_generation)
        keep(m_byId, id, user);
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
