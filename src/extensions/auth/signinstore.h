#pragma once
// The module's configurations and pending sign-ins. A configuration id is
// 128 random bits as hex; a pending sign-in is found by its state, belongs
// to one configuration, is taken once and lives ten minutes. At most 10,000
// wait per configuration; one more drops that configuration's oldest, so a
// flood of sign-ins delays only the flood and no other directory.
//
//   auth::SignInStore store;
//   QString id = store.add(auth::Kind::Oidc, configuration);
//   QString state = auth::SignInStore::randomText(32);
//   store.addPending(state, pending, error);
//   if (store.takePending(state, auth::Kind::Oidc, pending, configuration)) ...
//
// Thread safety: one mutex around the maps; nothing slow runs under it.

#include "protocol.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QString>

#include <functional>
#include <map>
#include <memory>

namespace auth {

enum class Kind { Oidc, Saml };

class SignInStore
{
public:
    static constexpr int kMaxPending = 10000;
    static constexpr qint64 kPendingLifetimeMs = 10 * 60 * 1000;

    // clock answers milliseconds since the epoch; the system clock when empty.
    explicit SignInStore(std::function<qint64()> clock = {});

    // Cryptographically random bytes; empty when the generator fails.
    static QByteArray randomBytes(int count);
    // count random bytes as Base64url without padding.
    static QString randomText(int count);

    // The new configuration's id; empty when no random id could be made.
    QString add(Kind kind, std::shared_ptr<const Configuration> configuration);
    std::shared_ptr<const Configuration> find(const QString &id, Kind kind) const;
    // Forgets the configuration and its pending sign-ins; false when
    // unknown or of the other protocol.
    bool release(const QString &id, Kind kind);

    // Sets the expiry; false when the configuration is gone. At the limit the
    // configuration's oldest pending sign-in makes room (logged at debug level).
    bool addPending(const QString &state, PendingSignIn pending, QString &error);
    // Removes and answers the pending sign-in of that state when it is
    // unexpired and its configuration (of that kind) still exists.
    bool takePending(const QString &state, Kind kind, PendingSignIn &pending,
                     std::shared_ptr<const Configuration> &configuration);

    int pendingCount() const;
    int pendingCount(const QString &configurationId) const;

private:
    struct Entry
    {
        Kind kind;
        std::shared_ptr<const Configuration> configuration;
    };
    struct Waiting
    {
        PendingSignIn pending;
        quint64 serial;
    };
    // A configuration's pending states by serial: the first is the oldest.
    using Queue = std::map<quint64, QString>;

    qint64 now() const;
    // The caller holds the mutex.
    void erasePending(QHash<QString, Waiting>::iterator it);
    // Drops the configuration's expired sign-ins, then its oldest while it
    // holds the limit; answers how many of the latter went. The caller holds
    // the mutex.
    int makeRoom(const QString &configurationId, qint64 nowMs);

    std::function<qint64()> m_clock;
    mutable QMutex m_mutex;
    QHash<QString, Entry> m_configurations;
    QHash<QString, Waiting> m_pending;
    QHash<QString, Queue> m_queues;
    quint64 m_nextSerial = 0;
};

} // namespace auth
