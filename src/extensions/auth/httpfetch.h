#pragma once
// One HTTP request of the module, made on the calling thread and waited for
// there: ten seconds and 1 MiB at most, no redirect followed, https only
// except to a loopback host. It asks for the identity encoding; an answer
// that comes compressed all the same is none.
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
        // 0 when no answer came (refused address, network error, timeout, too
        // large, compressed).
        int status = 0;
        QByteArray body;
        bool ok() const { return status >= 200 && status < 300; }
    };

    // https with a host, or http to 127.0.0.0/8, ::1 or "localhost".
    static bool isPermittedUrl(const QUrl &url);

    static Result get(const QUrl &url, const Headers &headers = {});
    static Result post(const QUrl &url, const QByteArray &body, const Headers &headers = {});
};

} // namespace auth
