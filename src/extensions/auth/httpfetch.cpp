/*
 * Makes the module's outgoing HTTP requests. get and post both go through one runner that first
 * checks the URL against isPermittedUrl and then hands the request to vrk::Transfer. The policy
 * for that transfer follows no redirects, caps the body at kMaxBytes, limits time to kTimeoutMs
 * and uses Qt's secure TLS protocols. The runner then turns the transfer's outcome into a Result:
 * a status together with a body, a status together with a refusal text, or a status of 0.
 */
#include "httpfetch.h"

#include "common/network/transfer.h"

#include <QHostAddress>

namespace auth {
namespace {

// A null body means GET. A non-null body means POST with that body.
HttpFetch::Result run(const QUrl &url, const QByteArray *body, const HttpFetch::Headers &headers)
{
    HttpFetch::Result result;
    // A URL that is not permitted returns the default Result: status 0 with no body, and no
    // network access at all.
    if (!HttpFetch::isPermittedUrl(url))
        return result;

    vrk::TransferPolicy policy;
    policy.maxRedirects = 0;
    policy.maxBytes = HttpFetch::kMaxBytes;
    policy.timeLimitMs = HttpFetch::kTimeoutMs;
    policy.tlsProtocol = QSsl::SecureProtocols;
    vrk::TransferPolicy::Headers requestHeaders;
    for (const auto &header : headers)
        requestHeaders.insert(header.first, header.second);
    const vrk::Transfer::Result transfer = vrk::Transfer::run(body ? QByteArrayLiteral("POST") : QByteArrayLiteral("GET"),
                                                              url, body, requestHeaders, policy);

    // A whole answer of another status keeps its number, to be told; a
    // transfer broken off after the status line (a body cut short, a
    // garbled reply) is none, however good its status looked.
    if (transfer.stop == vrk::Transfer::StatusRefused) {
        result.status = transfer.httpStatus.toInt();
        result.refusal = transfer.errorText;
        return result;
    }
    // A transfer that produced no whole answer, such as one that timed out, was too large or hit a
    // network error, keeps status 0.
    if (!transfer.answered())
        return result;
    result.status = transfer.httpStatus.toInt();
    result.body = transfer.body;
    return result;
}

} // namespace

bool HttpFetch::isPermittedUrl(const QUrl &url)
{
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme != QLatin1String("http"))
        return false;
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

HttpFetch::Result HttpFetch::get(const QUrl &url, const Headers &headers)
{
    return run(url, nullptr, headers);
}

HttpFetch::Result HttpFetch::post(const QUrl &url, const QByteArray &body, const Headers &headers)
{
    return run(url, &body, headers);
}

} // namespace auth
