#pragma once
// The web sessions of the REST front end, in memory: which user a session id
// belongs to, the client address it was opened from, its token and its idle
// and absolute lifetimes. Follows the settings of "/admin/config/session".
//
//   vrk::rest::SessionHandler sessions(&userFeature);   // on its owner thread
//   configDb.addListener(&sessions);                     // applies the stored settings
//   QString token, error;
//   bool added = false;
//   sessions.addSession("alice", sessionId, "10.0.0.5", token, error, &added);
//   vrk::rest::User user;
//   sessions.getUserForSession(sessionId, "10.0.0.5", token, &user);   // from any thread
//
// Thread safety: the handler lives on the thread that creates it, which must
// run an event loop; the sessions, the settings and the timer are touched
// only there. A public call on that thread runs its slot directly; any other
// thread waits for the slot's results through OwnerCall (the operation's
// signal, connected blocking queued). configurationChanged may come from any
// thread and is handed over the same way. While the owner thread does not
// run, a call answers at once as a refusal: no user, an empty token, false.
//
// Expiry: a session is removed once its idle time exceeds sessionTimeout or
// its age exceeds absoluteSessionTimeout (0 switches either off); a session
// exactly at a limit stays. Every look-up first removes the expired sessions,
// found through an index ordered by expiry time.

#include "common/base/ownercall.h"
#include "common/rest/config/configdb.h"
#include "common/rest/users/user.h"

#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <functional>
#include <set>
#include <utility>

namespace vrk::rest {

class UserFeature;

class SessionHandler : public QObject, public ConfigDb::Listener
{
    Q_OBJECT

public:
    struct Session
    {
        quint64 userId = 0;
        QString sourceIp;
        qint64 lastAccess = 0;
        qint64 absoluteStart = 0;
        QString token;
    };

    // Milliseconds since the epoch.
    using Clock = std::function<qint64()>;

    static constexpr int kInitialCleanupIntervalMs = 300000;
    // With the idle expiry off.
    static constexpr int kDefaultCleanupIntervalMs = 30000;

    // The user feature is not owned and may be null (no user is then found).
    // An empty clock reads the system time.
    explicit SessionHandler(UserFeature *userFeature, Clock clock = {}, QObject *parent = nullptr);
    ~SessionHandler() override;

    void configurationChanged(const QString &path, const QVariantMap &document) override;
    QStringList watchedPaths() override;

    // "session_id" when the id is taken, "invalid_user" for an unknown user.
    void addSession(const QString &user, const QString &sessionId, const QString &sourceIp, QString &token,
                    QString &errorType, bool *ret);
    // An empty user for every refusal: unknown or expired session, another
    // client address while those are not allowed, a wrong or empty token.
    // The user comes from the user feature's credential cache, which every
    // change of users, roles or directories clears.
    void getUserForSession(const QString &sessionId, const QString &sourceIp, const QString &token,
                           User *retUser);
    // Empty when there is no such session.
    void getTokenForSession(const QString &sessionId, QString &token);
    // "session_id" when there is no such session.
    void removeSession(const QString &sessionId, QString &errorType, bool *ret);
    void resetAbsoluteTimeout(const QString &sessionId);
    void cleanupSessions();
    void removeAllSessionsByUser(const User &user, QString &errorType, bool *ret);
    // Keeps the sessions named in ignoredSessions; success is true whenever
    // the owner thread runs.
    void removeAllSessions(const QSet<QString> &ignoredSessions, bool &success);
    void setSessionCleanupTimeout(int timeout);

    // Owner thread only.
    int cleanupInterval() const { return m_cleanupTimer->interval(); }

signals:
    void sessionCleanupTimeoutChanged_signal(int timeout);
    void addSession_signal(const QString &user, const QString &sessionId, const QString &sourceIp, QString &token,
                           QString &errorType, bool *ret);
    void getUserForSession_signal(const QString &sessionId, const QString &sourceIp, const QString &token,
                                  vrk::rest::User *retUser);
    void getTokenForSession_signal(const QString &sessionId, QString &token);
    void removeSession_signal(const QString &sessionId, QString &errorType, bool *ret);
    void resetAbsoluteTimeout_signal(const QString &sessionId);
    void cleanupSessions_signal();
    void removeAllSessionsByUser_signal(const vrk::rest::User &user, QString &errorType, bool *ret);
    void removeAllSessions_signal(const QSet<QString> &ignoredSessions, bool &success);

public slots:
    void cleanupSessions_slot();
    void removeAllSessionsByUser_slot(const vrk::rest::User &user, QString &errorType, bool *ret);
    void setSessionCleanupTimeout_slot(int timeout);
    void addSession_slot(const QString &user, const QString &sessionId, const QString &sourceIp, QString &token,
                         QString &errorType, bool *ret);
    void getUserForSession_slot(const QString &sessionId, const QString &sourceIp, const QString &token,
                                vrk::rest::User *retUser);
    void getTokenForSession_slot(const QString &sessionId, QString &token);
    void removeSession_slot(const QString &sessionId, QString &errorType, bool *ret);
    void resetAbsoluteTimeout_slot(const QString &sessionId);
    void removeAllSessions_slot(const QSet<QString> &ignoredSessions, bool &success);

private:
    using ExpiryIndex = std::set<std::pair<qint64, QString>>;

    void applySettings(const QVariantMap &document);
    // When the session stops being usable; INT64_MAX when it never expires.
    qint64 expiryOf(const Session &session) const;
    void insertSession(const QString &sessionId, const Session &session);
    QMap<QString, Session>::iterator eraseSession(QMap<QString, Session>::iterator it);
    void touch(QMap<QString, Session>::iterator it, qint64 lastAccess, qint64 absoluteStart);
    void rebuildExpiryIndex();
    QString makeToken(qint64 absoluteStart, const QString &user) const;

    UserFeature *m_userFeature;
    QMap<QString, Session> m_sessions;
    bool m_allowCrossIpSessions = true;
    bool m_allowDuplicateSession = false;
    qint64 m_sessionTimeout = 300000;
    qint64 m_absoluteSessionTimeout = 0;
    QTimer *m_cleanupTimer;
    Clock m_clock;
    // Every session under (expiry time, id), so that a look-up removes the
    // expired ones without walking all sessions.
    ExpiryIndex m_expiry;
    // How a public call reaches its slot.
    OwnerCall m_calls{this};
};

} // namespace vrk::rest
