#pragma once
// The users that API keys (and the user ids of web sessions) named at their
// last read, rights included, so that a request's session check needs no
// database command while nothing changed.
// Whoever changes users, roles or directories calls clear(); the database's
// change events of other instances do the same through the user feature.
// While those events do not flow (never booked, or the listening connection
// lost) nothing is answered from the cache: another instance's change would
// go unseen.
//
//   const quint64 generation = cache.generation();   // before the read
//   vrk::rest::User user;
//   if (!cache.find(apiKey, &user)) {
//       user = users.getUserByApiKey(apiKey, &ok);
//       if (ok && user.id != 0)
//           cache.insert(apiKey, user, generation);     // dropped if a change came in between
//   }
//
// Thread safety: every member may be called from any thread; one read-write
// lock guards the entries, the generation and the following flag, and no
// database command runs under it.

#include "common/rest/users/user.h"

#include <QByteArray>
#include <QHash>
#include <QReadWriteLock>
#include <QString>

namespace vrk::rest {

class CredentialCache
{
public:
    // Clears the cache (when there is one) as it goes out of scope. Made
    // before a write of users, roles or directories, it covers every way the
    // write ends, a failed command included: that may have been applied.
    class ChangeScope
    {
    public:
        explicit ChangeScope(CredentialCache *cache) : m_cache(cache) {}
        ~ChangeScope()
        {
            if (m_cache)
                m_cache->clear();
        }
        ChangeScope(const ChangeScope &) = delete;
        ChangeScope &operator=(const ChangeScope &) = delete;

    private:
        CredentialCache *m_cache;
    };

    // Past this many keys the cache starts over rather than grow with every
    // key that ever signed in.
    static constexpr int kMaxEntries = 4096;

    // False when the key is not cached or the cache does not follow the
    // changes.
    bool find(const QString &apiKey, User *user) const;
    // Counts clear() and following changes; taken before a read, it tells
    // insert whether the read may predate a change.
    quint64 generation() const;
    // Keeps the user under the key unless the cache was cleared or stopped
    // following since the generation was taken.
    void insert(const QString &apiKey, const User &user, quint64 readGeneration);
    // The same by user id, for the users of web sessions.
    bool findById(quint64 id, User *user) const;
    void insertById(quint64 id, const User &user, quint64 readGeneration);
    void clear();
    // Whether the changes of every writer reach clear(); either way the
    // entries go.
    void setFollowing(bool following);
    bool isFollowing() const;

private:
    // Keys are kept as their SHA-256, never as the secret itself.
    static QByteArray slotOf(const QString &apiKey);

    mutable QReadWriteLock m_lock;
    QHash<QByteArray, User> m_users;
    QHash<quint64, User> m_byId;
    quint64 m_generation = 0;
    bool m_following = false;
};

} // namespace vrk::rest
