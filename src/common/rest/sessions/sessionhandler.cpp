/*
 * Keeps web sessions in a map keyed by session id, alongside an index ordered by (expiry time, id)
 * that the helpers below keep in step with the map, so expired sessions are found at the front of
 * that index. Each public method hands its work to the matching slot through OwnerCall, and on a
 * failed hand-over the out arguments get a refusal value. Settings arrive through the
 * configuration listener and are applied on the owner thread, which recomputes every expiry and
 * the cleanup interval. A periodic timer and each user look-up drop sessions whose expiry has
 * passed.
 */
#include "common/rest/sessions/sessionhandler.h"

#include "common/base/digest.h"
#include "common/rest/users/userfeature.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QRandomGenerator>

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>

namespace vrk::rest {

namespace {

const QString kSessionPath = QStringLiteral("/admin/config/session");
const QString kAllowCrossIpSessions = QStringLiteral("allowCrossIpSessions");
const QString kAllowDuplicateSession = QStringLiteral("allowDuplicateSession");
const QString kSessionTimeout = QStringLiteral("sessionTimeout");
const QString kAbsoluteSessionTimeout = QStringLiteral("absoluteSessionTimeout");

const QStringList kLoopbackAddresses{QStringLiteral("127.0.0.1"), QStringLiteral("::1")};

// Expiry key of a session with both timeouts off, or whose sum overflowed upward;
// cleanupSessions_slot never removes it because no clock reading lies past it.
constexpr qint64 kNever = std::numeric_limits<qint64>::max();

// Adds without wrapping: an overflow above the range gives kNever and one below gives the lowest
// value. Without this, a start near the top plus a timeout would wrap negative and the session
// would expire at once.
qint64 saturatingAdd(qint64 a, qint64 b)
{
    qint64 sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? kNever : std::numeric_limits<qint64>::min();
    return sum;
}

// How long a comparison takes must not tell how much of a guess was right.
bool sameToken(const QString &given, const QString &stored)
{
    // An empty given token never matches, not even an empty stored one. Only the lengths are
    // compared directly; the contents go through CRYPTO_memcmp, whose running time does not depend
    // on where the first difference lies.
    return !given.isEmpty() && given.size() == stored.size()
           && CRYPTO_memcmp(given.constData(), stored.constData(), size_t(given.size()) * sizeof(QChar)) == 0;
}

} // namespace

SessionHandler::SessionHandler(UserFeature *userFeature, Clock clock, QObject *parent)
    : QObject(parent)
    , m_userFeature(userFeature)
    , m_cleanupTimer(new QTimer(this))
    , m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentMSecsSinceEpoch(); }))
{
    // The way m_calls reaches the slots from another thread: the caller
    // waits for the slot, which fills its out arguments on the owner thread.
    const auto blocking = Qt::BlockingQueuedConnection;
    connect(this, &SessionHandler::addSession_signal, this, &SessionHandler::addSession_slot, blocking);
    connect(this, &SessionHandler::getUserForSession_signal, this, &SessionHandler::getUserForSession_slot,
            blocking);
    connect(this, &SessionHandler::getTokenForSession_signal, this, &SessionHandler::getTokenForSession_slot,
            blocking);
    connect(this, &SessionHandler::removeSession_signal, this, &SessionHandler::removeSession_slot, blocking);
    connect(this, &SessionHandler::resetAbsoluteTimeout_signal, this, &SessionHandler::resetAbsoluteTimeout_slot,
            blocking);
    connect(this, &SessionHandler::cleanupSessions_signal, this, &SessionHandler::cleanupSessions_slot, blocking);
    connect(this, &SessionHandler::removeAllSessionsByUser_signal, this,
            &SessionHandler::removeAllSessionsByUser_slot, blocking);
    connect(this, &SessionHandler::removeAllSessions_signal, this, &SessionHandler::removeAllSessions_slot,
            blocking);
    // Connected with the default type, so a change sent from another thread is queued and the
    // sender does not wait for it.
    connect(this, &SessionHandler::sessionCleanupTimeoutChanged_signal, this,
            &SessionHandler::setSessionCleanupTimeout_slot);

    // The timer is a child of this object and lives on the owner thread; until settings are
    // applied it fires every kInitialCleanupIntervalMs.
    connect(m_cleanupTimer, &QTimer::timeout, this, &SessionHandler::cleanupSessions_slot);
    m_cleanupTimer->start(kInitialCleanupIntervalMs);
}

SessionHandler::~SessionHandler()
{
    // Stopped first, so no timeout reaches cleanupSessions_slot while the containers are being
    // cleared.
    m_cleanupTimer->stop();
    m_expiry.clear();
    m_sessions.clear();
}

QStringList SessionHandler::watchedPaths()
{
    return {kSessionPath};
}

void SessionHandler::configurationChanged(const QString &path, const QVariantMap &document)
{
    Q_UNUSED(path)
    // Nothing stored or a failed read: reading the missing keys as 0 would
    // switch expiry off.
    if (!document.contains(kAllowCrossIpSessions) && !document.contains(kAllowDuplicateSession)
        && !document.contains(kSessionTimeout) && !document.contains(kAbsoluteSessionTimeout))
        return;

    // The settings, the sessions and the timer change together on the owner
    // thread, so no look-up sees half a document.
    m_calls.run([this, &document] { applySettings(document); });
}

void SessionHandler::applySettings(const QVariantMap &document)
{
    // Missing keys read as false or 0; configurationChanged only ensures that at least one of the
    // four keys is present.
    m_allowCrossIpSessions = document.value(kAllowCrossIpSessions).toBool();
    m_allowDuplicateSession = document.value(kAllowDuplicateSession).toBool();
    m_sessionTimeout = document.value(kSessionTimeout).toLongLong();
    m_absoluteSessionTimeout = document.value(kAbsoluteSessionTimeout).toLongLong();

    // Every session's absolute age restarts when settings are applied, so a new
    // absoluteSessionTimeout counts from now rather than from when each session opened.
    const qint64 now = m_clock();
    for (Session &session : m_sessions)
        session.absoluteStart = now;
    // Needed because the expiry keys depend on the timeouts just changed; without the rebuild,
    // eraseSession and touch would look for keys that are no longer in the index.
    rebuildExpiryIndex();

    // The interval follows the shorter active limit. Example: idle 600000 with absolute 300000
    // gives 300000; idle 600000 with absolute 0 gives 600000; idle 0 with absolute 60000 fails the
    // first test (60000 <= 0 is false) and gives kDefaultCleanupIntervalMs, 30000.
    qint64 interval = kDefaultCleanupIntervalMs;
    if (m_absoluteSessionTimeout != 0 && m_absoluteSessionTimeout <= m_sessionTimeout)
        interval = m_absoluteSessionTimeout;
    else if (m_sessionTimeout != 0)
        interval = m_sessionTimeout;
    // Clamped because QTimer takes an int interval.
    setSessionCleanupTimeout_slot(int(std::min<qint64>(interval, std::numeric_limits<int>::max())));
}

qint64 SessionHandler::expiryOf(const Session &session) const
{
    // The earliest of the active limits; with neither active it stays kNever. Example: lastAccess
    // 1000 and sessionTimeout 300000 give 301000.
    qint64 expiry = kNever;
    if (m_sessionTimeout != 0)
        expiry = std::min(expiry, saturatingAdd(session.lastAccess, m_sessionTimeout));
    if (m_absoluteSessionTimeout != 0)
        expiry = std::min(expiry, saturatingAdd(session.absoluteStart, m_absoluteSessionTimeout));
    return expiry;
}

void SessionHandler::insertSession(const QString &sessionId, const Session &session)
{
    // The caller has already checked that the id is free; the index entry uses the same expiry
    // that eraseSession will compute later.
    m_sessions.insert(sessionId, session);
    m_expiry.emplace(expiryOf(session), sessionId);
}

QMap<QString, SessionHandler::Session>::iterator SessionHandler::eraseSession(QMap<QString, Session>::iterator it)
{
    // The key is recomputed from the current session and settings, so the entry is found only
    // while neither has changed since it was stored.
    m_expiry.erase({expiryOf(*it), it.key()});
    return m_sessions.erase(it);
}

void SessionHandler::touch(QMap<QString, Session>::iterator it, qint64 lastAccess, qint64 absoluteStart)
{
    // The expiry before the change is needed to locate the old index entry; when the new expiry
    // equals it, the entry stays as it is.
    const qint64 before = expiryOf(*it);
    it->lastAccess = lastAccess;
    it->absoluteStart = absoluteStart;
    const qint64 after = expiryOf(*it);
    if (after == before)
        return;
    m_expiry.erase({before, it.key()});
    m_expiry.emplace(after, it.key());
}

void SessionHandler::rebuildExpiryIndex()
{
    m_expiry.clear();
    for (auto it = m_sessions.cbegin(); it != m_sessions.cend(); ++it)
        m_expiry.emplace(expiryOf(*it), it.key());
}

QString SessionHandler::makeToken(qint64 absoluteStart, const QString &user) const
{
    // A version-4 UUID from the system's CSPRNG, in RFC 4122 byte order.
    quint32 words[4];
    // Four 32-bit words from the system generator fill the 16 bytes of the UUID.
    QRandomGenerator::system()->fillRange(words);
    QByteArray uuid(reinterpret_cast<const char *>(words), int(sizeof(words)));
    // Byte 6 gets version 4 in its high nibble, and byte 8 gets the variant bits 10 in its two
    // highest bits.
    uuid[6] = char((uchar(uuid.at(6)) & 0x0f) | 0x40);
    uuid[8] = char((uchar(uuid.at(8)) & 0x3f) | 0x80);

    Digest md5(QCryptographicHash::Md5);
    // Hashes the base64 UUID, the start time as decimal text and the UTF-8 user name one after
    // another, with no separator.
    const QByteArray parts[] = {uuid.toBase64(), QByteArray::number(absoluteStart), user.toUtf8()};
    for (const QByteArray &part : parts)
        md5.addData(part.constData(), size_t(part.size()));
    // The 16-byte MD5 becomes 32 hex characters, and their base64 is the 44-character token.
    return QString::fromLatin1(md5.result().toHex().toBase64());
}

void SessionHandler::addSession(const QString &user, const QString &sessionId, const QString &sourceIp,
                                QString &token, QString &errorType, bool *ret)
{
    // call returns false when the slot could not run; the result is then false, and token and
    // errorType stay as the caller left them.
    if (!m_calls.call(&SessionHandler::addSession_slot, &SessionHandler::addSession_signal, user, sessionId, sourceIp,
                      token, errorType, ret)
        && ret)
        *ret = false;
}

void SessionHandler::getUserForSession(const QString &sessionId, const QString &sourceIp, const QString &token,
                                       User *retUser)
{
    // A caller may hand in a filled user: without the sessions it must
    // still read as a refusal.
    if (!m_calls.call(&SessionHandler::getUserForSession_slot, &SessionHandler::getUserForSession_signal, sessionId,
                      sourceIp, token, retUser)
        && retUser)
        *retUser = User();
}

void SessionHandler::getTokenForSession(const QString &sessionId, QString &token)
{
    // Cleared on failure, so a value left over in the caller's string cannot pass as a token.
    if (!m_calls.call(&SessionHandler::getTokenForSession_slot, &SessionHandler::getTokenForSession_signal, sessionId,
                      token))
        token.clear();
}

void SessionHandler::removeSession(const QString &sessionId, QString &errorType, bool *ret)
{
    if (!m_calls.call(&SessionHandler::removeSession_slot, &SessionHandler::removeSession_signal, sessionId, errorType,
                      ret)
        && ret)
        *ret = false;
}

void SessionHandler::resetAbsoluteTimeout(const QString &sessionId)
{
    // No result is reported; a failed hand-over leaves the session unchanged.
    m_calls.call(&SessionHandler::resetAbsoluteTimeout_slot, &SessionHandler::resetAbsoluteTimeout_signal, sessionId);
}

void SessionHandler::cleanupSessions()
{
    m_calls.call(&SessionHandler::cleanupSessions_slot, &SessionHandler::cleanupSessions_signal);
}

void SessionHandler::removeAllSessionsByUser(const User &user, QString &errorType, bool *ret)
{
    if (!m_calls.call(&SessionHandler::removeAllSessionsByUser_slot, &SessionHandler::removeAllSessionsByUser_signal,
                      user, errorType, ret)
        && ret)
        *ret = false;
}

void SessionHandler::removeAllSessions(const QSet<QString> &ignoredSessions, bool &success)
{
    if (!m_calls.call(&SessionHandler::removeAllSessions_slot, &SessionHandler::removeAllSessions_signal,
                      ignoredSessions, success))
        success = false;
}

void SessionHandler::setSessionCleanupTimeout(int timeout)
{
    // Queued, not waited for: a stopped owner thread only leaves it pending.
    if (m_calls.onOwnerThread())
        setSessionCleanupTimeout_slot(timeout);
    else
        emit sessionCleanupTimeoutChanged_signal(timeout);
}

void SessionHandler::cleanupSessions_slot()
{
    const qint64 now = m_clock();
    // The index is ordered by expiry first, so the loop stops at the first session not yet past
    // its limit. A session whose expiry equals now stays: with expiry 301000 it goes at 301001,
    // not at 301000.
    while (!m_expiry.empty() && m_expiry.begin()->first < now) {
        const QString sessionId = m_expiry.begin()->second;
        m_expiry.erase(m_expiry.begin());
        // Removed from the map directly, because its index entry is already gone.
        m_sessions.remove(sessionId);
    }
}

void SessionHandler::removeAllSessionsByUser_slot(const User &user, QString &errorType, bool *ret)
{
    Q_UNUSED(errorType)
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (it->userId == user.id)
            it = eraseSession(it);
        else
            ++it;
    }
    if (ret)
        *ret = true;
}

void SessionHandler::setSessionCleanupTimeout_slot(int timeout)
{
    // start() on a running timer restarts its count with the new interval.
    m_cleanupTimer->start(timeout);
}

void SessionHandler::addSession_slot(const QString &user, const QString &sessionId, const QString &sourceIp,
                                     QString &token, QString &errorType, bool *ret)
{
    bool added = false;
    // An id already in use is refused rather than replaced, so a new session never takes over an
    // existing one.
    if (m_sessions.contains(sessionId)) {
        errorType = QStringLiteral("session_id");
    } else if (const quint64 userId = m_userFeature ? m_userFeature->getUsersByName(user) : 0; userId == 0) {
        errorType = QStringLiteral("invalid_user");
    } else {
        // With duplicates off, the loop drops the first session of this user it meets and stops
        // there.
        if (!m_allowDuplicateSession) {
            for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
                if (it->userId == userId) {
                    eraseSession(it);
                    break;
                }
            }
        }
        Session session;
        session.userId = userId;
        session.sourceIp = sourceIp;
        session.lastAccess = m_clock();
        session.absoluteStart = m_clock();
        // The token mixes fresh random bytes with the absolute start and the user name; the caller
        // receives it through the out argument.
        session.token = makeToken(session.absoluteStart, user);
        token = session.token;
        insertSession(sessionId, session);
        added = true;
    }
    if (ret)
        *ret = added;
}

void SessionHandler::getUserForSession_slot(const QString &sessionId, const QString &sourceIp,
                                            const QString &token, User *retUser)
{
    // Expired sessions go first, so a session past its limit is never returned even when the timer
    // has not yet fired.
    cleanupSessions_slot();

    User user;
    const auto it = m_sessions.find(sessionId);
    if (it != m_sessions.end()) {
        const bool loopbackPair = kLoopbackAddresses.contains(it->sourceIp) && kLoopbackAddresses.contains(sourceIp);
        // The address check passes when cross-address sessions are allowed, for a loopback pair,
        // or when the stored address matches exactly.
        const bool addressAllowed = m_allowCrossIpSessions || loopbackPair || it->sourceIp == sourceIp;
        if (addressAllowed && sameToken(token, it->token)) {
            // A successful look-up restarts only the idle time; the absolute start is kept.
            touch(it, m_clock(), it->absoluteStart);
            // Without a user feature, the session is still touched but the user returned is empty.
            if (m_userFeature)
                user = m_userFeature->cachedUserById(it->userId);
        }
    }
    if (retUser)
        *retUser = user;
}

void SessionHandler::getTokenForSession_slot(const QString &sessionId, QString &token)
{
    const auto it = m_sessions.constFind(sessionId);
    // No expiry check is made here, unlike in getUserForSession_slot, so a session past its limit
    // that has not yet been cleaned up still yields its token.
    token = it == m_sessions.cend() ? QString() : it->token;
}

void SessionHandler::removeSession_slot(const QString &sessionId, QString &errorType, bool *ret)
{
    const auto it = m_sessions.find(sessionId);
    const bool found = it != m_sessions.end();
    if (found)
        eraseSession(it);
    else
        errorType = QStringLiteral("session_id");
    if (ret)
        *ret = found;
}

void SessionHandler::resetAbsoluteTimeout_slot(const QString &sessionId)
{
    const auto it = m_sessions.find(sessionId);
    if (it != m_sessions.end())
        touch(it, it->lastAccess, m_clock());
}

void SessionHandler::removeAllSessions_slot(const QSet<QString> &ignoredSessions, bool &success)
{
    // Sessions named in ignoredSessions are kept; every other one goes through eraseSession so the
    // index stays in step. success is set to true whatever was removed.
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (ignoredSessions.contains(it.key()))
            ++it;
        else
            it = eraseSession(it);
    }
    success = true;
}

} // namespace vrk::rest
