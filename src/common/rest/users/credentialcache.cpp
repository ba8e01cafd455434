/*
 * Caches users in two hash maps, keyed by the SHA-256 of their API key and by user id, under one
 * read-write lock; secrets are removed before a user is stored. The cache rule decides whether any
 * answer may be given and whether an entry is still young enough, and each of its restarts clears
 * the maps. A generation counter, raised by every clear, lets an insert drop a user that was read
 * before a change.
 */
#include "common/rest/users/credentialcache.h"

#include <QCryptographicHash>
#include <QReadLocker>
#include <QWriteLocker>

namespace vrk::rest {

// The rule gets clear as its restart action; m_rule is declared after the lock and the maps, so
// both exist when the rule is constructed.
CredentialCache::CredentialCache(sql::EventProof::Clock clock) : m_rule(std::move(clock), [this] { clear(); }) {}

QByteArray CredentialCache::slotOf(const QString &apiKey)
{
    return QCryptographicHash::hash(apiKey.toUtf8(), QCryptographicHash::Sha256);
}

User CredentialCache::withoutSecrets(User user)
{
    for (const char *key : {"api_key", "password", "salt", "old_passwords", "password_iterations",
                            "reset_password_token", "reset_password_token_expiry_date"})
        user.data.remove(QLatin1String(key));
    return user;
}

template <class Map, class Key>
bool CredentialCache::lookUp(const Map &map, const Key &key, User *user) const
{
    // Checked before the lock is taken, so a cache that may not answer returns at once.
    if (!m_rule.isAnswering())
        return false;
    QReadLocker lock(&m_lock);
    const auto it = map.constFind(key);
    if (it == map.constEnd() || !m_rule.answers(it->stamp))
        return false;
    *user = it->user;
    return true;
}

// A full map starts over rather than grow with every key that ever signed in.
template <class Map, class Key>
void CredentialCache::keep(Map &map, const Key &key, const User &user, quint64 readGeneration)
{
    // The copy without secrets and its stamp are made before the write lock is taken.
    Entry entry{withoutSecrets(user), m_rule.stamp()};
    QWriteLocker lock(&m_lock);
    // A different generation means clear ran after the caller's read, so the user may be stale and
    // is dropped.
    if (!m_rule.isFollowing() || readGeneration != m_generation)
        return;
    // A new key into a full map empties the map first; replacing an existing key never does.
    if (map.size() >= kMaxEntries && !map.contains(key))
        map.clear();
    map.insert(key, std::move(entry));
}

bool CredentialCache::find(const QString &apiKey, User *user) const
{
    return lookUp(m_users, slotOf(apiKey), user);
}

quint64 CredentialCache::generation() const
{
    QReadLocker lock(&m_lock);
    return m_generation;
}

void CredentialCache::insert(const QString &apiKey, const User &user, quint64 readGeneration)
{
    keep(m_users, slotOf(apiKey), user, readGeneration);
}

bool CredentialCache::findById(quint64 id, User *user) const
{
    return lookUp(m_byId, id, user);
}

void CredentialCache::insertById(quint64 id, const User &user, quint64 readGeneration)
{
    keep(m_byId, id, user, readGeneration);
}

void CredentialCache::clear()
{
    QWriteLocker lock(&m_lock);
    // Raised under the same lock as the check in keep, so an insert cannot slip in between a clear
    // and its generation check.
    ++m_generation;
    m_users.clear();
    m_byId.clear();
}

} // namespace vrk::rest
