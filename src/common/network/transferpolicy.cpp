#include "common/network/transferpolicy.h"

#include <QSslConfiguration>

namespace vrk {

namespace {

bool isHttps(const QUrl &url)
{
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

bool isHttp(const QUrl &url)
{
    return url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0;
}

int defaultPort(const QUrl &url)
{
    return isHttps(url) ? 443 : 80;
}

// The only caller headers another origin may see: none of them can carry
// a credential or anything else meant for the first server alone.
bool mayCrossOrigins(const QByteArray &name)
{
    const QByteArray lower = name.toLower();
    return lower == "accept" || lower == "accept-encoding" || lower == "user-agent" || lower == "range";
}

bool isCredential(const QByteArray &name)
{
    const QByteArray lower = name.toLower();
    return lower == "authorization" || lower == "proxy-authorization" || lower == "cookie";
}

template <typename Drop>
void eraseHeaders(TransferPolicy::Headers &headers, Drop drop)
{
    for (auto it = headers.begin(); it != headers.end();) {
        if (drop(it.key()))
            it = headers.erase(it);
        else
            ++it;
    }
}

} // namespace

bool TransferPolicy::allowsScheme(const QUrl &url) const
{
    return schemes.contains(url.scheme().toLower());
}

bool TransferPolicy::wantsStatus(int status, bool ranged) const
{
    // Only a range asked for makes a part the answer; a whole 200 in its
    // place would be written where the part belongs.
    if (status == 206 || ranged)
        return status == 206 && ranged;
    if (wanted == Wanted::Receipt)
        return status >= 200 && status < 300;
    return status == 200;
}

QString TransferPolicy::wantedStatuses(bool ranged) const
{
    if (ranged)
        return QStringLiteral("206");
    return wanted == Wanted::Receipt ? QStringLiteral("a 2xx status") : QStringLiteral("200");
}

TransferPolicy::RedirectVerdict TransferPolicy::judgeRedirect(const QUrl &from, const QUrl &to, int followed) const
{
    if (followed >= maxRedirects)
        return LimitReached;
    if (!allowsScheme(to))
        return SchemeRefused;
    if (isHttps(from) && isHttp(to))
        return DowngradeRefused;
    return Follow;
}

void TransferPolicy::adaptToRedirect(Headers &headers, QByteArray &method, bool &keepBody, int status,
                                     const QUrl &from, const QUrl &to) const
{
    const bool same = sameOrigin(from, to);
    if (crossOrigin == CrossOrigin::WithoutCredentials) {
        if (!same)
            eraseHeaders(headers, isCredential);
        return;
    }
    // A body, and the method that goes with it, only ever go back to the
    // origin that asked for them and only when the server said to repeat
    // the request as it was (307, 308).
    if (!(same && (status == 307 || status == 308))) {
        // A HEAD stays one: turned into a GET it would fetch a body nobody asked for.
        if (method.toUpper() != "HEAD")
            method = QByteArrayLiteral("GET");
        keepBody = false;
        eraseHeaders(headers, [](const QByteArray &name) { return name.toLower().startsWith("content-"); });
    }
    if (!same)
        eraseHeaders(headers, [](const QByteArray &name) { return !mayCrossOrigins(name); });
}

QNetworkRequest TransferPolicy::makeRequest(const QUrl &url, const Headers &headers) const
{
    QNetworkRequest request(url);
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        request.setRawHeader(it.key(), it.value());
    enforce(request);
    return request;
}

void TransferPolicy::enforce(QNetworkRequest &request) const
{
    // Reading the TLS configuration brings OpenSSL onto the calling thread,
    // a worker that then frees its share of OpenSSL's state as it exits:
    // plain http needs none.
    if (tlsProtocol != QSsl::SecureProtocols && isHttps(request.url())) {
        QSslConfiguration tls = request.sslConfiguration();
        tls.setProtocol(tlsProtocol);
        request.setSslConfiguration(tls);
    }
    // Redirects are ours to follow, so the scheme rules and the limit hold.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Without the header Qt asks for gzip and deflate and inflates the
    // answer whole, before any cap sees a byte: 1 MiB of a server's zeros
    // would become 1 GiB here. A request that names an encoding itself is
    // never inflated by Qt, so identity keeps every byte counted as sent.
    request.setRawHeader(QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("identity"));
}

bool TransferPolicy::acceptsEncoding(const QByteArray &contentEncoding)
{
    const QByteArray encoding = contentEncoding.trimmed();
    return encoding.isEmpty() || encoding.compare("identity", Qt::CaseInsensitive) == 0;
}

bool TransferPolicy::sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(defaultPort(a)) == b.port(defaultPort(b));
}

} // namespace vrk
