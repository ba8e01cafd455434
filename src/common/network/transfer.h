#pragma once
// One HTTP transfer under a vrk::TransferPolicy: redirects judged and
// followed hop by hop, a stalled or short try restarted, the body capped,
// the whole bounded in time. Every transfer of the system runs through it.
//
// Asynchronous, started by a vrk::TransferEngine on the engine's thread:
//
//   vrk::Transfer *t = engine.start(request, policy);
//   connect(t, &vrk::Transfer::readyRead, this, [t, this] { sink(t->readAll()); });
//   connect(t, &vrk::Transfer::finished, this, [t, this] { use(t->result(), t->reply()); });
//
// Or synchronous, on the calling thread:
//
//   vrk::TransferPolicy policy;
//   policy.timeLimitMs = 10000;
//   policy.maxBytes = 1024 * 1024;
//   vrk::Transfer::Result r = vrk::Transfer::run("GET", url, nullptr, {{"Accept", "application/json"}}, policy);
//   if (r.answered()) use(r.body);   // 200, whole
//
// Only the answer's body is handed on: what a followed redirect carries is
// read and dropped. Every request asks for the identity encoding and the
// body is handed on as it came, never inflated: an answer that comes
// encoded all the same ends with EncodingRefused before its first byte
// reaches the driver. Errors of a reply the transfer aborted itself (a stop,
// a restart) are not reported. The reply's own signals reach the transfer
// queued, so every signal of a transfer comes from its thread's event loop,
// never from inside a call the driver made.
//
// A transfer ends NotStopped only when the whole answer it asked for came
// through: a final status the policy wants (TransferPolicy::wantsStatus:
// 200 for a resource where no range was asked), no error of the reply,
// every byte of the body its Content-Length announced taken by the driver,
// and no encoding. Anything less ends with a stop (Incomplete for a reply
// that broke off or fell short, StatusRefused for a whole answer of
// another status), on every hop, in whatever order the reply's readyRead,
// errorOccurred and finished came, so result().answered() is the one test
// a driver needs. The body of an answer of another status is read and
// dropped like a redirect's, never handed on. Qt now and then
// ends a reply that the peer's close cut off as if it were whole and tells
// of no error; the Content-Length check catches that, and errorOccurred
// then comes from the transfer. A chunked answer cut off that way cannot
// be told from a whole one: with no length announced, nothing is left to
// check it against. A body with neither length nor chunks ends where the
// server closes the connection, which by HTTP's rules makes it whole.
//
// Holds no logging: the drivers log in their own words.
//
// Thread safety: a transfer lives on its engine's thread and is used there
// only. run() builds its own engine and event loop on the calling thread (a
// thread Qt did not start included), so calls on many threads run side by
// side.

#include "common/network/stallwatch.h"
#include "common/network/transferpolicy.h"

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QSslError>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariant>

#include <optional>

class QIODevice;

namespace vrk {

class TransferEngine;

class Transfer : public QObject
{
    Q_OBJECT
public:
    // Why the transfer itself ended, short of the answer.
    enum Stop {
        NotStopped,
        TimedOut,         // policy.timeLimitMs passed
        TooLarge,         // more than policy.maxBytes
        Stalled,          // stalled with no restart left
        SchemeRefused,    // the URL or a redirect target has another scheme
        DowngradeRefused, // a redirect from https to http
        RedirectLimit,    // one redirect more than policy.maxRedirects
        Cancelled,        // the driver stopped it (abort())
        // The answer came with a Content-Encoding other than identity
        // (ProtocolFailure, the encoding named in errorText); nothing of its
        // body was handed on.
        EncodingRefused,
        // The answer did not come whole: no HTTP answer at all, a reply that
        // ended with an error of its own (the connection refused or cut, a
        // TLS handshake failed: error and errorText are the reply's), or a
        // body that differs from its Content-Length (ProtocolFailure). A
        // redirect that broke off is not followed.
        Incomplete,
        // The whole answer came, with a final status the request did not
        // ask for (see TransferPolicy::Wanted): httpStatus holds it,
        // errorText names it, error is Qt's for an error status and
        // ProtocolFailure for any other. Nothing of its body was handed on.
        StatusRefused,
    };

    struct Request
    {
        // A method other than GET, HEAD and POST is sent as a custom request.
        QByteArray method = QByteArrayLiteral("GET");
        QUrl url;
        TransferPolicy::Headers headers;
        // The body: none, these bytes, or a device read anew at every try.
        // The device is the caller's and outlives the transfer.
        std::optional<QByteArray> body;
        QIODevice *bodyDevice = nullptr;
        // Sent as it stands for the first hop instead of a request built from
        // url and headers; the policy's TLS version and redirect rule still
        // apply.
        std::optional<QNetworkRequest> prepared;
    };

    struct Result
    {
        Stop stop = NotStopped;
        // Of the last reply; a stop of ours aborts it (OperationCanceledError).
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QString errorText;
        // Invalid when no HTTP answer came.
        QVariant httpStatus;
        // Filled by run() only.
        QByteArray body;
        // The address of the last request.
        QUrl url;
        // The refused target when the stop is a redirect's.
        QUrl redirectTarget;
        int redirects = 0;
        int restarts = 0;
        // Body bytes of the last try read so far.
        qint64 received = 0;

        // The whole answer the request asked for came.
        bool answered() const { return stop == NotStopped && httpStatus.isValid(); }
    };

    // What the end of one reply showed, for shortfall().
    struct Ending
    {
        QByteArray method;
        // 0 when no HTTP status came.
        int status = 0;
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        // -1 when the answer announced none.
        qint64 contentLength = -1;
        // Taken from the reply: read by the driver or dropped.
        qint64 bodyBytes = 0;
    };

    // Empty when the reply delivered the whole answer it was given, else
    // why it did not.
    static QString shortfall(const Ending &ending);
    // False for HEAD and for the statuses that carry no body (1xx, 204, 304).
    static bool hasBody(const QByteArray &method, int status);
    // True for the error Qt gives a complete answer with an HTTP error
    // status (404 ContentNotFoundError, 500 InternalServerError, ...);
    // false for one of the connection (RemoteHostClosedError, ...).
    static bool isStatusError(QNetworkReply::NetworkError error, int status);

    ~Transfer() override;

    const Result &result() const { return m_result; }
    // The current try's reply; null between tries and once ended. Still
    // valid in finished().
    QNetworkReply *reply() const { return m_reply; }
    // The status of the current reply, 0 before its headers.
    int httpStatus() const;
    // True while readyRead is emitted for the bytes left at the reply's end.
    bool isFinishing() const { return m_finishing; }
    bool isFinished() const { return m_finished; }

    // Reads the answer's body; the cap is counted here. -1 once the cap is
    // passed (the transfer then stops with TooLarge), 0 when nothing is there
    // or the transfer stopped.
    qint64 read(char *data, qint64 maxSize);
    // What is there now, at most 1 GiB of it.
    QByteArray readAll();
    qint64 bytesAvailable() const;

    // Ends the transfer with a stop of ours; finished() follows.
    void abort(Stop why = Cancelled);
    // Ends it without another signal; for a driver that gives up the
    // transfer (its thread stops, it handled the end itself).
    void drop();

    // body null sends no body.
    static Result run(const QByteArray &method, const QUrl &url, const QByteArray *body,
                      const TransferPolicy::Headers &headers, const TransferPolicy &policy);

    // The address a redirect answer points to, resolved; empty for any
    // other answer and for one that points back to its own address.
    static QUrl redirectTarget(const QNetworkReply *reply);

signals:
    // Before every request after the first (a restart or a followed
    // redirect); a slot may drop() the transfer, and nothing is sent then.
    void tryStarting();
    // A request was sent; reply() is the new one.
    void requestSent();
    // The answer's body has bytes to read().
    void readyRead();
    void downloadProgress(qint64 received, qint64 total);
    // A redirect answer came, before it is judged.
    void redirected(const QUrl &from, const QUrl &to);
    // A try stalled (or, with restartShortBody, ended short); restarting
    // tells whether it is tried again or the transfer stops with Stalled.
    void stalled(bool restarting);
    // Errors of the current reply that the transfer did not cause itself,
    // and, just before finished(), ProtocolFailure for an answer that fell
    // short of its Content-Length (or brought no HTTP answer) with no error
    // of its own. result().error and errorText tell it; a slot may abort()
    // or drop() the transfer.
    void errorOccurred(QNetworkReply::NetworkError code);
    // Never ignored: the handshake fails and the reply ends with its error.
    void sslErrors(const QList<QSslError> &errors);
    // Once, at the end; result() holds the outcome.
    void finished();

private:
    friend class TransferEngine;
    Transfer(TransferEngine *engine, const Request &request, const TransferPolicy &policy);

    void begin();
    void send();
    void nextTry();
    void releaseReply();
    void stopWith(Stop why);
    void complete();
    // Ends the transfer Incomplete, with the reason (told through
    // errorOccurred when the reply told of none), when the finished reply
    // did not deliver the whole answer; true when it did.
    bool judgeEnding(QNetworkReply *reply);
    Ending endingOf(QNetworkReply *reply) const;
    // Drops what the reply holds, counted as taken.
    void discardAvailable(QNetworkReply *reply);
    // The current reply ends the transfer: it is no redirect to follow.
    bool isFinalAnswer() const;
    // Its body is the driver's: the final answer, of a status asked for.
    bool deliversBody() const;
    // Ends the transfer StatusRefused when the whole final answer's status
    // is not one the request asked for; true when it is.
    bool judgeStatus(QNetworkReply *reply);
    // False, the transfer stopped, when the current answer's body is
    // encoded; checked once per try, before any of it is handed on.
    bool bodyAccepted();

    void onReadyRead(quint64 serial);
    void onFinished(quint64 serial);
    void onError(quint64 serial, QNetworkReply::NetworkError code);
    void onSslErrors(quint64 serial, const QList<QSslError> &errors);
    void onStall();

    TransferEngine *m_engine;
    const TransferPolicy m_policy;
    QByteArray m_method;
    TransferPolicy::Headers m_headers;
    std::optional<QByteArray> m_body;
    QIODevice *m_bodyDevice;
    std::optional<QNetworkRequest> m_prepared;

    Result m_result;
    QNetworkReply *m_reply = nullptr;
    // Tells the queued signals of an earlier try from the current one's.
    quint64 m_serial = 0;
    bool m_selfAborted = false;
    // Body bytes of this try dropped: a redirect's, or all with discardBody.
    qint64 m_discarded = 0;
    bool m_encodingChecked = false;
    // The current request asked for a range.
    bool m_ranged = false;
    bool m_finishing = false;
    bool m_finished = false;
    bool m_dropped = false;
    StallWatch m_watch;
    QTimer m_limit;
};

} // namespace vrk
