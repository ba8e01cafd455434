/*
 * Keeps, per issuer, the key-set address read from the provider's discovery document and the key
 * set fetched from it, each stamped with the time it was got. keys() serves both from the cache
 * while they are younger than kLifetimeMs; otherwise it runs jwksUri() and then fetchKeys().
 * refreshKeys() forces a key fetch, but it stamps each try so that a second try within
 * kRefetchGapMs returns what is held. Every read and write of m_entries happens under m_mutex, and
 * each network call through m_fetch is made with the lock released.
 */
#include "oidcprovidercache.h"
#include "providerjson.h"

#include <QDateTime>
#include <QJsonObject>

namespace auth {
namespace {

// Sent with every default request so the provider answers in JSON.
const HttpFetch::Headers kAcceptJson = {{QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json")}};

} // namespace

OidcProviderCache::OidcProviderCache(Fetch fetch, std::function<qint64()> clock)
    : m_fetch(std::move(fetch)), m_clock(std::move(clock))
{
    // A caller-supplied fetch replaces the network; an empty one means a plain GET with
    // kAcceptJson.
    if (!m_fetch)
        m_fetch = [](const QUrl &url) { return HttpFetch::get(url, kAcceptJson); };
}

qint64 OidcProviderCache::now() const
{
    return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
}

QUrl OidcProviderCache::discoveryUrl(const QString &issuer)
{
    QString base = issuer;
    if (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return QUrl(base + QStringLiteral("/.well-known/openid-configuration"), QUrl::StrictMode);
}

QUrl OidcProviderCache::jwksUri(const QString &issuer, QString &error)
{
    const qint64 nowMs = now();
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_entries.constFind(issuer);
        // isFresh also rejects a zero stamp, so an entry created by refreshKeys() before any
        // discovery is not served from here.
        if (it != m_entries.constEnd() && isFresh(it->discoveredAtMs, nowMs))
            return it->jwksUri;
    }
    const HttpFetch::Result answer = m_fetch(discoveryUrl(issuer));
    if (!answer.ok()) {
        error = answer.failure(QStringLiteral("Provider discovery failed"));
        return {};
    }
    QJsonObject document;
    // An unreadable body leaves document empty, so the issuer check below refuses it.
    readJsonObject(answer.body, document);
    const QJsonValue announced = document.value(QLatin1String("issuer"));
    // The discovery answer must name exactly the issuer asked for, character for character,
    // trailing slash included.
    if (!announced.isString() || announced.toString() != issuer) {
        error = QStringLiteral("Provider discovery names another issuer");
        return {};
    }
    const QUrl uri(document.value(QLatin1String("jwks_uri")).toString(), QUrl::StrictMode);
    if (!HttpFetch::isPermittedUrl(uri)) {
        error = QStringLiteral("Provider key set address not permitted");
        return {};
    }
    QMutexLocker lock(&m_mutex);
    Entry &entry = m_entries[issuer];
    // A moved key-set address makes the held keys meaningless, so they are dropped and must be
    // fetched again.
    if (entry.jwksUri != uri) {
        entry.keys.reset();
        entry.keysFetchedAtMs = 0;
    }
    entry.jwksUri = uri;
    entry.discoveredAtMs = nowMs;
    return uri;
}

std::shared_ptr<const JwkSet> OidcProviderCache::fetchKeys(const QString &issuer, const QUrl &uri, QString &error)
{
    const qint64 nowMs = now();
    const HttpFetch::Result answer = m_fetch(uri);
    if (!answer.ok()) {
        error = answer.failure(QStringLiteral("Provider key set request failed"));
        return {};
    }
    auto keys = std::make_shared<const JwkSet>(JwkSet::fromJson(answer.body));
    if (keys->isEmpty()) {
        error = QStringLiteral("Provider key set holds no usable key");
        return {};
    }
    QMutexLocker lock(&m_mutex);
    Entry &entry = m_entries[issuer];
    entry.keys = keys;
    entry.keysFetchedAtMs = nowMs;
    return keys;
}

std::shared_ptr<const JwkSet> OidcProviderCache::keys(const QString &issuer, QString &error)
{
    const qint64 nowMs = now();
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_entries.constFind(issuer);
        // Keys count as cached only while both the discovery and the key fetch are under an hour
        // old: keys fetched at 1,000 ms are stale from 3,601,000 ms on.
        if (it != m_entries.constEnd() && it->keys && isFresh(it->discoveredAtMs, nowMs)
            && isFresh(it->keysFetchedAtMs, nowMs))
            return it->keys;
    }
    const QUrl uri = jwksUri(issuer, error);
    if (uri.isEmpty())
        return {};
    {
        QMutexLocker lock(&m_mutex);
        // This path is reached when discovery had gone stale but the keys had not; rediscovery at
        // the same address kept them, so no key fetch is needed.
        const Entry &entry = m_entries[issuer];
        if (entry.keys && isFresh(entry.keysFetchedAtMs, nowMs))
            return entry.keys;
    }
    return fetchKeys(issuer, uri, error);
}

std::shared_ptr<const JwkSet> OidcProviderCache::refreshKeys(const QString &issuer, QString &error)
{
    const qint64 nowMs = now();
    QUrl uri;
    {
        QMutexLocker lock(&m_mutex);
        Entry &entry = m_entries[issuer];
        // A try stamped 30,000 ms ago, below the 60,000 ms gap, returns the held set, or null with
        // an error when there is none.
        if (entry.keysTriedAtMs > 0 && nowMs - entry.keysTriedAtMs < kRefetchGapMs) {
            if (!entry.keys)
                error = QStringLiteral("Provider key set request failed");
            return entry.keys;
        }
        // The stamp is set before the fetch, whatever its outcome, so a failing provider is asked
        // at most once a minute.
        entry.keysTriedAtMs = nowMs;
        uri = entry.jwksUri;
    }
    // With no address known yet, discovery runs first, outside the lock.
    if (uri.isEmpty()) {
        uri = jwksUri(issuer, error);
        if (uri.isEmpty())
            return {};
    }
    return fetchKeys(issuer, uri, error);
}

} // namespace auth
