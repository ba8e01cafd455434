/*
 * Runs one HTTP exchange on the engine's QNetworkAccessManager and turns it into a Result. begin
 * checks the scheme and arms the overall limit. send builds each try's request and ties the
 * reply's signals to the current serial. onFinished judges the ended reply: it checks that the
 * body is whole and the status wanted, then follows or refuses a redirect, or restarts a short
 * body. Every stop goes through stopWith, which aborts the reply; the reply's queued finished then
 * reaches complete, which emits finished and deletes the transfer. drop lets go without a
 * finished. run wraps it all in a local event loop and returns the collected body.
 */
#include "common/network/transfer.h"

#include "common/network/transferengine.h"

#include <QEventLoop>
#include <QIODevice>
#include <QNetworkAccessManager>

namespace vrk {

namespace {

// Caps one readAll so the int casts below stay in range; a larger backlog comes out over further
// calls, as run's drain loop makes them.
constexpr qint64 kMaxReadAll = 1073741824;

// The watch counts into m_result.restarts, so stall restarts and short-body restarts share one
// budget.
StallWatch::Rules stallRules(const TransferPolicy &policy)
{
    StallWatch::Rules rules;
    rules.timeoutMs = policy.stallTimeoutMs;
    rules.restarts = policy.stallRetries;
    rules.progressStep = policy.progressStep;
    rules.fromRequest = policy.stallFromRequest;
    return rules;
}

// A body device wins over a byte body. GET and HEAD get their own calls only without a body, so a
// GET with a body goes out as sendCustomRequest("GET", body), and POST without a body posts an
// empty array.
QNetworkReply *sendRequest(QNetworkAccessManager &manager, const QNetworkRequest &request, const QByteArray &method,
                           const std::optional<QByteArray> &body, QIODevice *device)
{
    if (device) {
        if (method == "POST")
            return manager.post(request, device);
        return manager.sendCustomRequest(request, method, device);
    }
    if (method == "GET" && !body)
        return manager.get(request);
    if (method == "HEAD" && !body)
        return manager.head(request);
    if (method == "POST")
        return manager.post(request, body ? *body : QByteArray());
    return body ? manager.sendCustomRequest(request, method, *body) : manager.sendCustomRequest(request, method);
}

} // namespace

// ---- transfer -----------------------------------------------------------------

Transfer::Transfer(TransferEngine *engine, const Request &request, const TransferPolicy &policy)
    : m_engine(engine)
    , m_policy(policy)
    , m_method(request.method)
    , m_headers(request.headers)
    , m_body(request.body)
    , m_bodyDevice(request.bodyDevice)
    , m_prepared(request.prepared)
    , m_watch(stallRules(policy), m_result.restarts, [this] { onStall(); })
{
    // m_result.url is the address of the current try; each followed redirect replaces it.
    m_result.url = request.url;
    m_limit.setSingleShot(true);
    // The limit spans the whole transfer, restarts and redirects included, and ends it as
    // TimedOut.
    connect(&m_limit, &QTimer::timeout, this, [this] { stopWith(TimedOut); });
}

Transfer::~Transfer()
{
    // The transfer is taken off the engine's list first, so the engine no longer lists a destroyed
    // transfer.
    if (m_engine)
        m_engine->m_transfers.remove(this);
    if (m_reply) {
        // Disconnecting first keeps the abort's error and finished from reaching this
        // half-destroyed object.
        m_reply->disconnect(this);
        m_reply->abort();
        delete m_reply;
    }
}

QUrl Transfer::redirectTarget(const QNetworkReply *reply)
{
    const QUrl attribute = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (attribute.isEmpty())
        return QUrl();
    // One back to the same address, spelled whole or relative, leads
    // nowhere: it is an answer, and its status refuses it.
    const QUrl target = reply->url().resolved(attribute);
    return target == reply->url() ? QUrl() : target;
}

int Transfer::httpStatus() const
{
    // 0 when there is no reply or no status yet, since an invalid variant converts to 0.
    return m_reply ? m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}

void Transfer::begin()
{
    // A refused scheme sends nothing; the transfer ends with ProtocolUnknownError and a readable
    // text.
    if (!m_policy.allowsScheme(m_result.url)) {
        m_result.stop = SchemeRefused;
        m_result.error = QNetworkReply::ProtocolUnknownError;
        m_result.errorText = QStringLiteral("Protocol \"%1\" is unknown").arg(m_result.url.scheme());
        // Never inside start(): the driver connects first.
        QMetaObject::invokeMethod(this, &Transfer::complete, Qt::QueuedConnection);
        return;
    }
    // A limit of 0 or less means no overall limit.
    if (m_policy.timeLimitMs > 0)
        m_limit.start(m_policy.timeLimitMs);
    send();
}

void Transfer::send()
{
    QNetworkRequest request;
    // The prepared request is used for the first try only. Restarts and redirects rebuild from
    // m_result.url and m_headers, which a redirect has changed.
    if (m_prepared) {
        request = *m_prepared;
        m_prepared.reset();
        m_policy.enforce(request);
    } else {
        request = m_policy.makeRequest(m_result.url, m_headers);
    }
    // Set on every try, whatever the caller's request asked for.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);

    // A restart sends the body again from its beginning.
    if (m_bodyDevice && m_bodyDevice->isOpen() && !m_bodyDevice->isSequential())
        m_bodyDevice->reset();
    // Remembered so that status checks can tell whether this try asked for a range.
    m_ranged = request.hasRawHeader(QByteArrayLiteral("Range"));
    QNetworkReply *reply = sendRequest(*m_engine->manager(), request, m_method, m_body, m_bodyDevice);
    if (m_policy.replyBufferBytes > 0)
        reply->setReadBufferSize(m_policy.replyBufferBytes);
    m_reply = reply;
    // Per-try counters start over, because a restart or redirect delivers its body from the
    // beginning.
    m_result.received = 0;
    m_discarded = 0;
    m_selfAborted = false;
    m_encodingChecked = false;
    // Each handler keeps the serial of its own reply. After a restart the first reply's serial 1
    // no longer matches m_serial 2, so its queued signals return early.
    const quint64 serial = ++m_serial;

    // This connection is direct, so the watch hears of progress as it happens; after a stop,
    // progress is no longer reported.
    connect(reply, &QNetworkReply::downloadProgress, this, [this, serial](qint64 received, qint64 total) {
        if (serial != m_serial || m_result.stop != NotStopped)
            return;
        if (m_policy.stallTimeoutMs > 0)
            m_watch.progress(received);
        emit downloadProgress(received, total);
    });
    // Queued, so each handler runs from the event loop, after the emitting reply code has
    // returned.
    connect(
        reply, &QNetworkReply::readyRead, this, [this, serial] { onReadyRead(serial); }, Qt::QueuedConnection);
    connect(
        reply, &QNetworkReply::finished, this, [this, serial] { onFinished(serial); }, Qt::QueuedConnection);
    connect(
        reply, &QNetworkReply::errorOccurred, this,
        [this, serial](QNetworkReply::NetworkError code) { onError(serial, code); }, Qt::QueuedConnection);
    connect(
        reply, &QNetworkReply::sslErrors, this,
        [this, serial](const QList<QSslError> &errors) { onSslErrors(serial, errors); }, Qt::QueuedConnection);

    // Without a stall timeout the watch is never started, and onStall cannot run.
    if (m_policy.stallTimeoutMs > 0)
        m_watch.beginTry();
    emit requestSent();
}

void Transfer::releaseReply()
{
    if (!m_reply)
        return;
    // The watch disconnects the reply from this transfer, stops its timer, aborts the reply and
    // deletes it later.
    m_watch.dropReply(m_reply, this);
    m_reply = nullptr;
}

void Transfer::nextTry()
{
    // tryStarting lets listeners discard what the old try delivered; run clears its buffer there.
    m_watch.stop();
    releaseReply();
    emit tryStarting();
    // A stop taken in tryStarting() has queued the end already.
    if (m_dropped || m_result.stop != NotStopped)
        return;
    send();
}

// HEAD, 1xx, 204 and 304 answers carry no body, so a Content-Length on them is not checked.
bool Transfer::hasBody(const QByteArray &method, int status)
{
    if (method.compare("HEAD", Qt::CaseInsensitive) == 0)
        return false;
    return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

bool Transfer::isStatusError(QNetworkReply::NetworkError error, int status)
{
    // Only a status of 400 or more paired with one of Qt's status errors counts. 404 with
    // ContentNotFoundError does; 404 with a connection error does not.
    if (status < 400)
        return false;
    // What Qt makes of an error status; it says so only once the answer's
    // body came whole, so an answer cut off carries the connection's error.
    switch (error) {
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::ContentConflictError:
    case QNetworkReply::ContentGoneError:
    case QNetworkReply::UnknownContentError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::OperationNotImplementedError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError:
        return true;
    default:
        return false;
    }
}

QString Transfer::shortfall(const Ending &ending)
{
    // The checks run in order: a connection error first, then a missing status, then length. With
    // Content-Length 1000 and 600 bytes the text is "A body of 600 bytes where Content-Length
    // announced 1000".
    if (ending.error != QNetworkReply::NoError && !isStatusError(ending.error, ending.status))
        return QStringLiteral("The reply ended with error %1").arg(int(ending.error));
    if (ending.status <= 0)
        return QStringLiteral("No HTTP answer came");
    if (hasBody(ending.method, ending.status) && ending.contentLength >= 0 && ending.bodyBytes != ending.contentLength)
        return QStringLiteral("A body of %1 bytes where Content-Length announced %2")
            .arg(ending.bodyBytes)
            .arg(ending.contentLength);
    return QString();
}

Transfer::Ending Transfer::endingOf(QNetworkReply *reply) const
{
    Ending ending;
    ending.method = m_method;
    ending.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    ending.error = reply->error();
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    // -1 marks an answer without Content-Length, which shortfall does not measure.
    ending.contentLength = length.isValid() ? length.toLongLong() : -1;
    // Discarded bytes count too, so a body that was skipped is still checked for length.
    ending.bodyBytes = m_result.received + m_discarded;
    return ending;
}

bool Transfer::judgeEnding(QNetworkReply *reply)
{
    const Ending ending = endingOf(reply);
    const QString why = shortfall(ending);
    if (why.isEmpty())
        return true;
    // A reply's own error tells the most, and the driver heard it already.
    // One that only fell short has none to tell: Qt may take a connection
    // the peer closed in the middle of a body for the body's end.
    if (ending.error == QNetworkReply::NoError || isStatusError(ending.error, ending.status)) {
        // Replaced only when Qt reported no error of its own, or merely a status error; the
        // listener is told through errorOccurred.
        m_result.error = QNetworkReply::ProtocolFailure;
        m_result.errorText = why;
        emit errorOccurred(QNetworkReply::ProtocolFailure);
        // A listener may have dropped the transfer while handling the error.
        if (m_dropped)
            return false;
    }
    // A stop the driver took on hearing of it stands.
    if (m_result.stop == NotStopped)
        m_result.stop = Incomplete;
    return false;
}

void Transfer::discardAvailable(QNetworkReply *reply)
{
    // skip returns -1 on failure, which must not lower the count.
    const qint64 skipped = reply->skip(reply->bytesAvailable());
    if (skipped > 0)
        m_discarded += skipped;
}

bool Transfer::isFinalAnswer() const
{
    // A redirect that is followed, or refused, is not the answer; with no
    // redirects to follow it is.
    return m_policy.maxRedirects == 0 || redirectTarget(m_reply).isEmpty();
}

bool Transfer::deliversBody() const
{
    // The status line came before any byte of the body.
    return isFinalAnswer() && m_policy.wantsStatus(httpStatus(), m_ranged);
}

bool Transfer::judgeStatus(QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // m_ranged goes with the status, so a ranged try can want a different status from a plain one.
    if (m_policy.wantsStatus(status, m_ranged))
        return true;
    // Not the file, however whole: a part nobody asked for, no content, a
    // redirect that was not followed (to its own address, say).
    m_result.stop = StatusRefused;
    // A status error keeps Qt's own code; any other unwanted status becomes ProtocolFailure.
    if (!isStatusError(reply->error(), status))
        m_result.error = QNetworkReply::ProtocolFailure;
    m_result.errorText = QStringLiteral("HTTP status %1 where the request asked for %2")
                             .arg(status)
                             .arg(m_policy.wantedStatuses(m_ranged));
    return false;
}

qint64 Transfer::bytesAvailable() const
{
    // 0 once stopped, so readers stop draining a transfer that is ending.
    return m_reply && m_result.stop == NotStopped ? m_reply->bytesAvailable() : 0;
}

bool Transfer::bodyAccepted()
{
    // Checked once per try; send clears the flag.
    if (m_encodingChecked)
        return true;
    const QByteArray encoding = m_reply->rawHeader(QByteArrayLiteral("Content-Encoding"));
    if (TransferPolicy::acceptsEncoding(encoding)) {
        m_encodingChecked = true;
        return true;
    }
    // Told as the other refusals are: a stop, with its own error and text.
    stopWith(EncodingRefused);
    if (m_result.stop == EncodingRefused) {
        m_result.error = QNetworkReply::ProtocolFailure;
        m_result.errorText = QStringLiteral("Content-Encoding \"%1\" refused: only identity was asked for")
                                 .arg(QString::fromLatin1(encoding.left(64)));
    }
    return false;
}

qint64 Transfer::read(char *data, qint64 maxSize)
{
    if (!m_reply || m_result.stop != NotStopped || m_dropped)
        return 0;
    if (!bodyAccepted())
        return 0;
    const qint64 count = m_reply->read(data, maxSize);
    if (count <= 0)
        return 0;
    m_result.received += count;
    // A negative maxBytes means no limit. With maxBytes 100, 90 received and 20 more read, the
    // total is 110, so the transfer stops as TooLarge and read returns -1.
    if (m_policy.maxBytes >= 0 && m_result.received > m_policy.maxBytes) {
        stopWith(TooLarge);
        return -1;
    }
    return count;
}

QByteArray Transfer::readAll()
{
    const qint64 available = bytesAvailable();
    if (available <= 0)
        return QByteArray();
    // available is at least 1 here; count may come back smaller, or -1 on TooLarge.
    QByteArray bytes(int(qMin<qint64>(available, kMaxReadAll)), Qt::Uninitialized);
    const qint64 count = read(bytes.data(), bytes.size());
    if (count <= 0)
        return QByteArray();
    bytes.truncate(int(count));
    return bytes;
}

void Transfer::onReadyRead(quint64 serial)
{
    if (serial != m_serial || !m_reply || m_result.stop != NotStopped)
        return;
    // Redirects, unwanted statuses and discardBody skip the bytes, but count them in m_discarded
    // for the length check.
    if (!deliversBody() || m_policy.discardBody) {
        discardAvailable(m_reply);
        return;
    }
    if (!bodyAccepted())
        return;
    emit readyRead();
}

void Transfer::onError(quint64 serial, QNetworkReply::NetworkError code)
{
    // An abort of our own reports a cancel, which must not overwrite the stop's error.
    if (serial != m_serial || m_selfAborted || m_dropped)
        return;
    if (m_reply) {
        m_result.error = code;
        m_result.errorText = m_reply->errorString();
    }
    emit errorOccurred(code);
}

void Transfer::onSslErrors(quint64 serial, const QList<QSslError> &errors)
{
    if (serial != m_serial || m_dropped)
        return;
    emit sslErrors(errors);
}

void Transfer::onStall()
{
    // A timer that fires after the end or a stop is ignored.
    if (!m_reply || m_result.stop != NotStopped || m_finished)
        return;
    const bool restarting = m_watch.takeRestart();
    emit stalled(restarting);
    // Listeners of stalled may stop or drop the transfer, and that wins over the restart.
    if (m_dropped || m_result.stop != NotStopped)
        return;
    if (restarting)
        nextTry();
    else
        stopWith(Stalled);
}

void Transfer::onFinished(quint64 serial)
{
    if (serial != m_serial || !m_reply || m_finished)
        return;
    m_watch.stop();
    QNetworkReply *reply = m_reply;
    // Both are computed once, from the reply's status and redirect.
    const bool answer = isFinalAnswer();
    const bool delivers = deliversBody() && !m_policy.discardBody;

    // Bytes that came with the end have no readyRead of their own left.
    if (m_result.stop == NotStopped && reply->bytesAvailable() > 0) {
        if (delivers) {
            if (bodyAccepted()) {
                // m_finishing marks a readyRead that was emitted from within the end of the reply.
                m_finishing = true;
                emit readyRead();
                m_finishing = false;
                if (m_dropped)
                    return;
            }
        } else {
            discardAvailable(reply);
        }
    }
    // Refused whether or not any of the body came, and before the reply's
    // error is looked at: the end may be the first this transfer hears of it.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The encoding is checked even when no byte came, so an empty body with a refused
    // Content-Encoding is still refused.
    if (m_result.stop == NotStopped && delivers && hasBody(m_method, status))
        bodyAccepted();
    // A refused encoding keeps its own error; the reply only knows our abort.
    if (m_result.stop != EncodingRefused) {
        m_result.error = reply->error();
        m_result.errorText = reply->errorString();
    }
    m_result.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Any stop ends the transfer without judging the answer.
    if (m_result.stop != NotStopped) {
        complete();
        return;
    }

    if (answer) {
        const Ending ending = endingOf(reply);
        // With Content-Length 5000, 3000 bytes and a restart left, the body is fetched again and
        // listeners hear stalled(true), as for a stall.
        if (m_policy.restartShortBody && hasBody(ending.method, ending.status) && ending.contentLength >= 0
            && ending.contentLength != ending.bodyBytes && m_watch.takeRestart()) {
            emit stalled(true);
            if (m_dropped)
                return;
            // This reply finished already: an abort in stalled() brings no
            // second finished to end the transfer.
            if (m_result.stop != NotStopped) {
                complete();
                return;
            }
            nextTry();
            return;
        }
        // Whole first, then of the status asked for: a cut answer says
        // nothing sure of itself, its status included.
        if (judgeEnding(reply))
            judgeStatus(reply);
        if (m_dropped)
            return;
        complete();
        return;
    }

    // A redirect that broke off is not followed: what it said may be cut short.
    if (!judgeEnding(reply)) {
        if (!m_dropped)
            complete();
        return;
    }
    const QUrl target = redirectTarget(reply);
    emit redirected(m_result.url, target);
    if (m_dropped)
        return;
    // judgeRedirect gets the number of redirects taken so far, for its limit.
    switch (m_policy.judgeRedirect(m_result.url, target, m_result.redirects)) {
    case TransferPolicy::Follow:
        break;
    case TransferPolicy::LimitReached:
        m_result.stop = RedirectLimit;
        m_result.error = QNetworkReply::TooManyRedirectsError;
        break;
    case TransferPolicy::SchemeRefused:
        m_result.stop = SchemeRefused;
        m_result.error = QNetworkReply::ProtocolUnknownError;
        break;
    case TransferPolicy::DowngradeRefused:
        m_result.stop = DowngradeRefused;
        m_result.error = QNetworkReply::InsecureRedirectError;
        break;
    }
    if (m_result.stop != NotStopped) {
        m_result.redirectTarget = target;
        complete();
        return;
    }
    // adaptToRedirect may change the method and headers and clear keepBody; the body is then
    // dropped for every later try.
    bool keepBody = m_body.has_value() || m_bodyDevice;
    m_policy.adaptToRedirect(m_headers, m_method, keepBody, m_result.httpStatus.toInt(), m_result.url, target);
    if (!keepBody) {
        m_body.reset();
        m_bodyDevice = nullptr;
    }
    ++m_result.redirects;
    m_result.url = target;
    nextTry();
}

void Transfer::stopWith(Stop why)
{
    // The first stop wins; later ones, including one after finishing or a drop, do nothing.
    if (m_finished || m_dropped || m_result.stop != NotStopped)
        return;
    m_result.stop = why;
    m_watch.stop();
    m_limit.stop();
    // Without a reply no finished will come, so complete is queued.
    if (!m_reply) {
        QMetaObject::invokeMethod(this, &Transfer::complete, Qt::QueuedConnection);
        return;
    }
    // Its finished() still comes, queued, and ends the transfer.
    m_selfAborted = true;
    m_reply->abort();
}

void Transfer::abort(Stop why)
{
    stopWith(why);
}

void Transfer::complete()
{
    // complete runs at most once, and never after a drop.
    if (m_finished || m_dropped)
        return;
    m_finished = true;
    m_watch.stop();
    m_limit.stop();
    emit finished();
    // A finished listener may have dropped the transfer, and drop has then done the cleanup.
    if (m_dropped)
        return;
    releaseReply();
    if (m_engine)
        m_engine->m_transfers.remove(this);
    m_engine = nullptr;
    deleteLater();
}

void Transfer::drop()
{
    if (m_dropped)
        return;
    // Unlike complete, drop emits nothing: the owner gives up the transfer and its result.
    m_dropped = true;
    m_watch.stop();
    m_limit.stop();
    releaseReply();
    if (m_engine)
        m_engine->m_transfers.remove(this);
    m_engine = nullptr;
    deleteLater();
}

// ---- synchronous form -----------------------------------------------------------

Transfer::Result Transfer::run(const QByteArray &method, const QUrl &url, const QByteArray *body,
                               const TransferPolicy::Headers &headers, const TransferPolicy &policy)
{
    // The engine is local to run and is destroyed when run returns.
    TransferEngine engine;
    Request request;
    request.method = method;
    request.url = url;
    request.headers = headers;
    if (body)
        request.body = *body;

    Result result;
    QByteArray received;
    bool done = false;
    QEventLoop loop;
    Transfer *transfer = engine.start(request, policy);
    // A restart or redirect delivers its body from the beginning, so earlier bytes are discarded.
    QObject::connect(transfer, &Transfer::tryStarting, &loop, [&received] { received.clear(); });
    // readAll hands out at most kMaxReadAll a call, so the handler drains until a call comes back
    // empty.
    QObject::connect(transfer, &Transfer::readyRead, &loop, [transfer, &received] {
        for (;;) {
            const QByteArray chunk = transfer->readAll();
            if (chunk.isEmpty())
                break;
            received += chunk;
        }
    });
    QObject::connect(transfer, &Transfer::finished, &loop, [&] {
        result = transfer->result();
        done = true;
        loop.quit();
    });
    // done is checked in case finished already came, before the loop would wait for it.
    if (!done)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    // What arrived before a stop of ours is not the answer.
    if (result.stop == NotStopped)
        result.body = received;
    return result;
}

} // namespace vrk
