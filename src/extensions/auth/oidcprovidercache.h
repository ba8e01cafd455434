#pragma once
// What the module knows of each OpenID Connect provider: the "jwks_uri" of
// its discovery document and the keys found there, kept an hour. A token
// naming a key the set lacks may fetch the set again, at most once a minute
// per provider.
//
//   auth::OidcProviderCache cache;
//   auto keys = cache.keys(issuer, error);          // cached or fetched
//   auto fresh = cache.refreshKeys(issuer, error);  // after an unknown kid
//
// Thread safety: one mutex around the entries, never held across a request;
// two threads missing the cache at once may both fetch, the later answer
// stays.

#include "httpfetch.h"
#include "jwkset.h"

#include <QHash>
#include <QMutex>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

namespace auth {

class OidcProviderCache
{
public:
    static constexpr qint64 kLifetimeMs = 60 * 60 * 1000;
    static constexpr qint64 kRefetchGapMs = 60 * 1000;

    using Fetch = std::function<HttpFetch::Result(const QUrl &url)>;

    // fetch answers a GET (HttpFetch::get when empty); clock answers
    // milliseconds since the epoch (the system clock when empty).
    explicit OidcProviderCache(Fetch fetch = {}, std::function<qint64()> clock = {});

    // "<issuer>/.well-known/openid-configuration", a trailing slash of the
    // issuer dropped first.
    static QUrl discoveryUrl(const QString &issuer);

    // The provider's keys, fetched when missing or an hour old; null with a
    // short fixed error when they cannot be had.
    std::shared_ptr<const JwkSet> keys(const QString &issuer, QString &error);
    // The keys fetched anew, unless that was tried in the last minute: then
    // the keys held (null when none).
    std::shared_ptr<const JwkSet> refreshKeys(const QString &issuer, QString &error);

private:
    struct Entry
    {
        QUrl jwksUri;
        qint64 discoveredAtMs = 0;
        std::shared_ptr<const JwkSet> keys;
        qint64 keysFetchedAtMs = 0;
        qint64 keysTriedAtMs = 0;   // the last fetch an unknown kid asked for
    };

    qint64 now() const;
    bool isFresh(qint64 atMs, qint64 nowMs) const { return atMs > 0 && nowMs - atMs < kLifetimeMs; }
    QUrl jwksUri(const QString &issuer, QString &error);
    std::shared_ptr<const JwkSet> fetchKeys(const QString &issuer, const QUrl &uri, QString &error);

    Fetch m_fetch;
    std::function<qint64()> m_clock;
    QMutex m_mutex;
    QHash<QString, Entry> m_entries;
};

} // namespace auth
