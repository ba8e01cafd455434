#pragma once
// One HTTP exchange made on the calling thread and waited for there, under
// a vrk::TransferPolicy: redirects judged hop by hop, the body capped, a
// stalled try restarted, the whole bounded in time.
//
//   vrk::TransferPolicy policy;
//   policy.timeLimitMs = 10000;
//   policy.maxBytes = 1024 * 1024;
//   vrk::Transfer::Result r = vrk::Transfer::run("GET", url, nullptr, {{"Accept", "application/json"}}, policy);
//   if (r.answered() && r.httpStatus.toInt() == 200) use(r.body);
//
// Holds no logging: the users log in their own words.
//
// Thread safety: each call builds its own network access manager and event
// loop on the calling thread (a thread Qt did not start included), so calls
// on many threads run side by side.

#include "common/network/transferpolicy.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QString>
#include <QUrl>
#include <QVariant>

namespace vrk {

class Transfer
{
public:
    // Why the engine itself ended a transfer.
    enum Stop {
        NotStopped,
        TimedOut,         // policy.timeLimitMs passed
        TooLarge,         // more than policy.maxBytes
        Stalled,          // stalled with no restart left
        SchemeRefused,    // the URL or a redirect target has another scheme
        DowngradeRefused, // a redirect from https to http
        RedirectLimit,    // one redirect more than policy.maxRedirects
    };

    struct Result
    {
        Stop stop = NotStopped;
        // Of the last reply; a stop of ours aborts it (OperationCanceledError).
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QString errorText;
        // Invalid when no HTTP answer came.
        QVariant httpStatus;
        QByteArray body;
        // The address of the last request.
        QUrl url;
        int redirects = 0;
        int restarts = 0;
    };

    // body null sends no body; a method other than GET, HEAD and POST is
    // sent as a custom request.
    static Result run(const QByteArray &method, const QUrl &url, const QByteArray *body,
                      const TransferPolicy::Headers &headers, const TransferPolicy &policy);

    // The address a redirect answer points to, resolved; empty for any
    // other answer.
    static QUrl redirectTarget(const QNetworkReply *reply);
};

} // namespace vrk
