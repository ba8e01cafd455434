#pragma once
// The writes lately answered to the front end, for the one moment their
// answers may not have reached a client: nginx ended by force at a stop, so
// that the operator reads which changes were made but perhaps never
// reported. Holds what names a write (method, path, the item it made, the
// status answered), never a body or a header.
//
//   auto writes = std::make_shared<vrk::workflow::AnsweredWrites>();
//   writes->record({"POST", "/admin/config/zone", "12", 200});   // as the answer goes out
//   writes->markStopBegan();                                     // as the core's stop begins
//   const auto lately = writes->since(writes->lookBackFrom(quitAskedAtMs));
//
// Bounded: the oldest entry goes once kCapacity are held, and since() says
// whether an entry of the window it was asked for went that way.
//
// Thread safety: every member may be called from any thread.

#include <QMutex>
#include <QString>
#include <QVector>

namespace vrk::workflow {

class AnsweredWrites
{
public:
    struct Write
    {
        QString method;
        QString path;
        // The item the write made, where it made one; empty otherwise (the
        // path names the item a change or a removal is of).
        QString item;
        int code = 0;
        // On the monotonic clock of nowMs().
        qint64 atMs = 0;
    };

    struct Window
    {
        QVector<Write> writes;
        // An entry of the window was pushed out by later ones.
        bool cut = false;
    };

    static constexpr int kCapacity = 256;
    // How far before the stop began (the core's stop, or nginx's asked to
    // quit, whichever came first) an answer is still taken as one nginx may
    // not have delivered.
    static constexpr qint64 kLookBackMs = 10000;
    // A longer path is kept cut to this, marked "...".
    static constexpr int kMaxPathChars = 200;

    // Whether a request of this method changes anything.
    static bool isWrite(const QString &method);
    // Milliseconds on a clock that never goes back; comparable across
    // threads.
    static qint64 nowMs();

    // Stamps write with now unless it carries a time already.
    void record(Write write);
    // The entries answered at fromMs or later, oldest first.
    Window since(qint64 fromMs) const;

    // The core's stop began now: the requests under way are let end, and
    // nginx may hold every answer given from here on. The first call counts.
    void markStopBegan();
    // Where a look back for answers nginx may not have delivered begins,
    // given when nginx was asked to quit: kLookBackMs before the stop
    // began, or before quitAskedMs where that came first (a restart of
    // nginx while serving).
    qint64 lookBackFrom(qint64 quitAskedMs) const;

private:
    mutable QMutex m_mutex;
    QVector<Write> m_ring;
    int m_next = 0;
    // The newest time an entry was pushed out at.
    qint64 m_droppedUpToMs = -1;
    qint64 m_stopBeganMs = -1;
};

} // namespace vrk::workflow
