#pragma once
// The users that API keys (and the user ids of web sessions) named at their
// last read, rights included, so that a request's session check needs no
// database command while nothing changed.
// Whoever changes users, roles or directories calls clear(); the database's
// change events of other instances do the same through the user feature.
// Nothing is answered from the cache unless the rule of every cache of
// database state allows it (sql::CacheRule): the change events are booked
// and every change is announced, the event path proved itself lately, and
// the entry is younger than kEntryLifeMs.
// The copy kept holds no secret: API key, password data and tokens are
// dropped (withoutSecrets); the session check needs none of them.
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
// lock guards the entries and the generation, and no database command runs
// under it.

#include "common/rest/users/user.h"
#include "common/sql/cacherule.h"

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
    static constexpr qint64 kEntryLifeMs = sql::CacheRule::kEntryLifeMs;

    // Milliseconds on a monotonic clock; tests pass their own.
    explicit CredentialCache(sql::EventProof::Clock clock = sql::EventProof::Clock());

    // False when the key is not cached or the cache may not answer.
    bool find(const QString &apiKey, User *user) const;
    // Counts clear() and the rule's restarts; taken before a read, it tells
    // insert whether the read may predate a change.
    quint64 generation() const;
    // Keeps the user (without its secrets) under the key unless the cache
    // was cleared or stopped following since the generation was taken.
    void insert(const QString &apiKey, const User &user, quint64 readGeneration);
    // The same by user id, for the users of web sessions.
    bool findById(quint64 id, User *user) const;
    void insertById(quint64 id, const User &user, quint64 readGeneration);
    void clear();
    // Whether the changes of every writer reach clear(); either way the
    // entries go.
    void setFollowing(bool following) { m_rule.restart(following); }
    bool isFollowing() const { return m_rule.isFollowing(); }
    // Books the events and is told of them (the owner's set-up and event
    // handler); the entries go at each restart.
    sql::CacheRule &rule() { return m_rule; }
    sql::EventProof &proof() { return m_rule.proof(); }
    // Following, and proven lately.
    bool isAnswering() const { return m_rule.isAnswering(); }

    static User withoutSecrets(User user);

private:
    struct Entry
    {
        User user;
        sql::CacheRule::Stamp stamp;
    };

    // Keys are kept as their SHA-256, never as the secret itself.
    static QByteArray slotOf(const QString &apiKey);
    template <class Map, class Key>
    bool lookUp(const Map &map, const Key &key, User *user) const;
    template <class Map, class Key>
    void keep(Map &map, const Key &key, const User &user, quint64 readGeneration);

    mutable QReadWriteLock m_lock;
    QHash<QByteArray, Entry> m_users;
    QHash<quint64, Entry> m_byId;
    quint64 m_generation = 0;
    // Last: its restarts clear the entries above.
    sql::CacheRule m_rule;
};

} // namespace vrk::rest
