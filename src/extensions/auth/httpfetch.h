#pragma once
// One HTTP request of the module, made on the calling thread and waited for
// there: ten seconds and 1 MiB at most, no redirect followed, https only
// except to a loopback host. It asks for the identity encoding; an answer
// that comes compressed all the same is none. Only a whole 200 is the
// answer: any other status (a redirect, 204, 206, an error) keeps its
// number and the reason, never its body.
//
//   auth::HttpFetch::Result r = auth::HttpFetch::get(url, {{"Accept", "application/json"}});
//   if (r.ok()) use(r.body);
//
// Thread safety: each call builds its own network access manager and event
// loop on the calling thread (a thread Qt did not start included), so calls
// on many threads run side by side.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

namespace auth {

class HttpFetch
{
public:
    static constexpr int kTimeoutMs = 10 * 1000;
    static constexpr qint64 kMaxBytes = 1024 * 1024;

    using Headers = QList<QPair<QByteArray, QByteArray>>;

    struct Result
    {
        // The status of the whole answer that came; 0 when none did
        // (refused address, network error, timeout, too large, compressed).
        int status = 0;
        // A 200's only.
        QByteArray body;
        // Why a whole answer is not the one asked for, its status named;
        // empty otherwise.
        QString refusal;
        bool ok() const { return status == 200 && refusal.isEmpty(); }
        // what, and the refusal when there is one: "Token request failed:
        // HTTP status 302 where the request asked for 200".
        QString failure(const QString &what) const
        {
            return refusal.isEmpty() ? what : what + QStringLiteral(": ") + refusal;
        }
    };

    // https with a host, or http to 127.0.0.0/8, ::1 or "localhost".
    static bool isPermittedUrl(const QUrl &url);

    static Result get(const QUrl &url, const Headers &headers = {});
    static Result post(const QUrl &url, const QByteArray &body, const Headers &headers = {});
};

} // namespace auth
