/*
 * Runs hash lookups against the base URL and guards them. A lookup first checks the disable time
 * and the hash's form, then sends a GET with the API key header, no redirects and a time limit,
 * and sorts the reply into one of four outcomes. Time-outs are counted atomically. The check
 * timer's slot takes and resets that count, and above the maximum it pushes the disable time
 * forward. Until that time passes, lookups return Refused.
 */
#include "core/quarantine/yvdotcomservice.h"

#include "common/log/logger.h"
#include "common/network/transfer.h"

#include <QDateTime>
#include <QNetworkReply>
#include <QRegularExpression>

#include <algorithm>

namespace vrk::core {

namespace {

const char kCategory[] = "core.tessarine";
const QString kApiPath = QStringLiteral("/v4");
const QString kHashPath = QStringLiteral("/hash/%1");
const QByteArray kApiKeyHeader = QByteArrayLiteral("apikey");

// The hash becomes part of the path: anything but hexadecimal digits could
// lead the request elsewhere on the service.
bool isHexHash(const QString &hash)
{
    // Built once and shared; \A and \z anchor the whole string, so 1 to 128 hex digits pass, while
    // a hash with a trailing newline or with 129 digits does not.
    static const QRegularExpression hex(QStringLiteral("\\A[0-9A-Fa-f]{1,128}\\z"));
    return hex.match(hash).hasMatch();
}

QUrl lookupUrl(const QUrl &base, const QString &hash)
{
    QUrl url = base;
    QString path = url.path();
    // Trailing slashes are dropped, so a base path "/api/" gives "/api/v4/hash/ab12" rather than a
    // doubled slash.
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + kApiPath + kHashPath.arg(hash));
    return url;
}

} // namespace

YVDotComService::YVDotComService(const QUrl &baseUrl, int checkIntervalMs, QObject *parent)
    : QObject(parent), m_baseUrl(baseUrl), m_checkTimer(this)
{
    // A shorter check would let a burst of a few slow answers switch
    // lookups off; 0 would spin.
    m_checkTimer.setInterval(std::max(checkIntervalMs, kMinCheckIntervalMs));
    connect(&m_checkTimer, &QTimer::timeout, this, &YVDotComService::checkForTimeoutErrors_slot);
    m_checkTimer.start();
}

YVDotComService::~YVDotComService() = default;

void YVDotComService::setApiKey(const QByteArray &apiKey)
{
    QMutexLocker lock(&m_apiKeyMutex);
    m_apiKey = apiKey;
}

void YVDotComService::setLookupTimeout(int ms)
{
    // A value of 0 or a negative value becomes 1 ms.
    m_lookupTimeoutMs.store(std::max(ms, 1));
}

bool YVDotComService::requestsAllowed() const
{
    // The stored time starts at 0, so lookups are allowed until the guard first fires.
    return QDateTime::currentMSecsSinceEpoch() >= m_disabledUntil.load();
}

void YVDotComService::countTimeout()
{
    m_timedOutCount.fetch_add(1);
}

YVDotComService::Lookup YVDotComService::lookup(const QString &hash)
{
    Lookup result;
    if (!requestsAllowed()) {
        result.outcome = Refused;
        result.error = QStringLiteral("Lookups are switched off");
        return result;
    }
    if (!isHexHash(hash)) {
        result.outcome = Refused;
        result.error = QStringLiteral("Not a hexadecimal hash");
        return result;
    }

    vrk::TransferPolicy::Headers headers;
    {
        QMutexLocker lock(&m_apiKeyMutex);
        // The key is copied into the headers under the lock, so a concurrent setApiKey cannot
        // change it during the request.
        headers.insert(kApiKeyHeader, m_apiKey);
    }
    vrk::TransferPolicy policy;
    policy.maxRedirects = 0;
    policy.timeLimitMs = m_lookupTimeoutMs.load();
    policy.tlsProtocol = QSsl::SecureProtocols;
    const vrk::Transfer::Result reply =
        vrk::Transfer::run(QByteArrayLiteral("GET"), lookupUrl(m_baseUrl, hash), nullptr, headers, policy);

    result.httpStatus = reply.httpStatus.toInt();
    // Either the transfer's own time limit or the network layer's time-out error counts towards
    // the guard.
    if (reply.stop == vrk::Transfer::TimedOut || reply.error == QNetworkReply::TimeoutError) {
        countTimeout();
        result.outcome = TimedOut;
        result.error = QStringLiteral("The lookup timed out");
    } else if (!reply.answered()) {
        // Any status but a whole 200 among them, named in the text.
        result.outcome = Failed;
        result.error = reply.errorText;
    } else {
        result.outcome = Answered;
        result.body = reply.body;
    }
    return result;
}

void YVDotComService::checkForTimeoutErrors_slot()
{
    const qint64 count = m_timedOutCount.exchange(0);
    VRK_LOG(Log::LevelDump, 1018, kCategory, "Check for timed out requests", logField("count", count));
    // 21 time-outs since the last check switch lookups off; 20 do not.
    if (count > kMaxTimeoutsPerCheck) {
        VRK_LOG(Log::LevelWarning, 1019, kCategory, "Timed out request count reached maximum",
                logField("count", count));
        disableRequests();
    }
}

void YVDotComService::disableRequests()
{
    // The end is 30 minutes (1,800,000 ms) from now; a second trigger before then moves it later
    // again.
    const qint64 until = QDateTime::currentMSecsSinceEpoch() + kDisablePeriodMs;
    VRK_LOG(Log::LevelWarning, 1017, kCategory, "Disabling all request to VA.vad",
            logField("until", QDateTime::fromMSecsSinceEpoch(until)));
    m_disabledUntil.store(until);
}

} // namespace vrk::core
