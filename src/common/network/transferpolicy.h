#pragma once
// The rules one HTTP transfer keeps: which schemes it may reach, how many
// redirects it follows and what a redirect may carry, how large and how slow
// an answer may be, which final answers are the one it asked for, and the
// TLS version it asks for. Every request asks for
// the identity encoding, whatever the caller's headers say, so no library
// ever inflates a body past the cap; an answer that comes encoded anyway is
// refused (see acceptsEncoding).
//
//   vrk::TransferPolicy policy;
//   policy.maxRedirects = 4;
//   policy.maxBytes = 1024 * 1024;
//   QNetworkRequest request = policy.makeRequest(url, headers);
//   switch (policy.judgeRedirect(from, to, followed)) { ... }
//
// Holds no logging, so a module built apart from the logger can link it.
//
// Thread safety: a value type; const members may be called from any thread.

#include "common/network/progressstep.h"

#include <QByteArray>
#include <QMap>
#include <QNetworkRequest>
#include <QSsl>
#include <QStringList>
#include <QUrl>

namespace vrk {

class TransferPolicy
{
public:
    using Headers = QMap<QByteArray, QByteArray>;

    // What of the caller's headers a redirect to another origin keeps.
    enum class CrossOrigin {
        // Accept, Accept-Encoding, User-Agent and Range only; the method and
        // body follow the 307/308 rule of adaptToRedirect.
        SafeHeadersOnly,
        // Everything but Authorization, Proxy-Authorization and Cookie.
        WithoutCredentials,
    };

    // Which final answers are the one the request asked for. Any other (a
    // redirect not followed, 204, a 206 where no range was asked, an error
    // status) ends the transfer with Transfer::StatusRefused.
    enum class Wanted {
        // The resource itself: 200, or where the request asked for a range,
        // 206 and only 206.
        Resource,
        // A receipt for what was sent (a delivery the receiver need only
        // acknowledge): any 2xx status but 206; where a range was asked,
        // 206 alone.
        Receipt,
    };

    enum RedirectVerdict {
        Follow,
        LimitReached,
        SchemeRefused,    // the target's scheme is not in schemes
        DowngradeRefused, // https to http
    };

    // Lower case; a URL or redirect target with another scheme is refused.
    QStringList schemes{QStringLiteral("http"), QStringLiteral("https")};
    // Redirects followed at most; 0 takes a redirect as the final answer,
    // which its status then refuses.
    int maxRedirects = 0;
    CrossOrigin crossOrigin = CrossOrigin::SafeHeadersOnly;
    Wanted wanted = Wanted::Resource;
    // Body bytes accepted at most; -1 for no cap.
    qint64 maxBytes = -1;
    // Milliseconds a whole transfer may take, redirects and restarts
    // included; 0 for no limit.
    int timeLimitMs = 0;
    // Milliseconds without progress before a try counts as stalled; 0 for
    // no watch. A stalled try is restarted stallRetries times.
    int stallTimeoutMs = 0;
    int stallRetries = 0;
    qint64 progressStep = kStallProgressStep;
    // True watches a try from its request on, so a server that accepts and
    // never answers stalls too; false from the try's first progress.
    bool stallFromRequest = true;
    // An answer whose body differs from its Content-Length is tried again,
    // from the same restarts as a stall.
    bool restartShortBody = false;
    // Bytes a reply holds before reading pauses the peer; 0 for no bound.
    qint64 replyBufferBytes = 0;
    // The answer's body is read and dropped as it comes, for a driver that
    // needs the status only: nothing of it is held, whatever its size.
    bool discardBody = false;
    // Exactly TLS 1.2 by default; QSsl::SecureProtocols leaves Qt's choice.
    QSsl::SslProtocol tlsProtocol = QSsl::TlsV1_2;

    bool allowsScheme(const QUrl &url) const;

    // True when status is a final answer the request asked for; ranged
    // tells whether the request carried a Range header.
    bool wantsStatus(int status, bool ranged) const;
    // The statuses wantsStatus takes, for an error text: "200", "206" or
    // "a 2xx status".
    QString wantedStatuses(bool ranged) const;

    // Checked in this order: limit, scheme, downgrade. followed counts the
    // redirects already taken.
    RedirectVerdict judgeRedirect(const QUrl &from, const QUrl &to, int followed) const;

    // Mends the headers, and for SafeHeadersOnly the method and body, for
    // the hop from `from` to `to` answered with status.
    void adaptToRedirect(Headers &headers, QByteArray &method, bool &keepBody, int status, const QUrl &from,
                         const QUrl &to) const;

    // The request with the caller's headers, then enforce()d.
    QNetworkRequest makeRequest(const QUrl &url, const Headers &headers) const;
    // Sets over whatever the caller put into request: the TLS version (on
    // an https request only), redirects left to the caller (so the rules
    // above hold at every hop) and Accept-Encoding: identity.
    void enforce(QNetworkRequest &request) const;

    // True for an answer's Content-Encoding the transfer may hand on as it
    // came: none, or identity (any case).
    static bool acceptsEncoding(const QByteArray &contentEncoding);

    static bool sameOrigin(const QUrl &a, const QUrl &b);
};

} // namespace vrk
