#pragma once
// The cloud hash lookup and its guard. When the lookup service stops
// answering, every lookup would wait out its own time limit; the guard
// counts the time-outs and, when more than 20 came between two checks,
// refuses every lookup for 30 minutes without sending anything.
//
//   vrk::core::YVDotComService service(QUrl("https://lookup.example"), 60000);
//   service.setApiKey(key);                       // sent in a header only
//   vrk::core::YVDotComService::Lookup answer = service.lookup(sha256);
//   if (answer.outcome == vrk::core::YVDotComService::Answered) use(answer.body);
//
// A lookup is GET <base>/v4/hash/<hash>; the hash must be hexadecimal.
//
// Thread safety: lookup, countTimeout, setApiKey and the getters may run on
// any thread at once; each lookup blocks its caller and runs its own event
// loop. The check runs on the service's thread from its timer. The count is
// read and reset in one atomic exchange, so no time-out counted meanwhile
// is lost; disabledUntil is atomic too.

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <atomic>

namespace vrk::core {

class YVDotComService : public QObject
{
    Q_OBJECT

public:
    enum Outcome {
        Answered, // the service answered with HTTP 2xx
        Refused,  // switched off or an unusable hash: nothing was sent
        TimedOut, // counted by the guard
        Failed,   // any other network or HTTP error
    };

    struct Lookup
    {
        Outcome outcome = Failed;
        int httpStatus = 0; // 0 without an HTTP answer
        QByteArray body;
        QString error;
    };

    static constexpr qint64 kMaxTimeoutsPerCheck = 20;
    static constexpr qint64 kDisablePeriodMs = 30 * 60 * 1000;
    static constexpr int kDefaultLookupTimeoutMs = 10000;
    static constexpr int kMinCheckIntervalMs = 1000;

    // Checks every checkIntervalMs (held at 1 s or more) once the service's
    // thread runs its event loop.
    YVDotComService(const QUrl &baseUrl, int checkIntervalMs, QObject *parent = nullptr);
    ~YVDotComService() override;

    void setApiKey(const QByteArray &apiKey);
    // Applies to lookups started afterwards.
    void setLookupTimeout(int ms);

    Lookup lookup(const QString &hash);

    // Counts one timed-out lookup.
    void countTimeout();
    void disableRequests();
    bool requestsAllowed() const;
    qint64 disabledUntil() const { return m_disabledUntil.load(); }
    qint64 timedOutCount() const { return m_timedOutCount.load(); }
    int checkInterval() const { return m_checkTimer.interval(); }

public slots:
    void checkForTimeoutErrors_slot();

private:
    const QUrl m_baseUrl;
    QTimer m_checkTimer;
    std::atomic<qint64> m_disabledUntil{0};
    std::atomic<qint64> m_timedOutCount{0};
    std::atomic<int> m_lookupTimeoutMs{kDefaultLookupTimeoutMs};
    mutable QMutex m_apiKeyMutex;
    QByteArray m_apiKey;
};

} // namespace vrk::core
