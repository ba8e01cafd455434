#pragma once
// The writes lately answered to the front end, for the one moment their
// answers may not have reached a client: nginx ended by force at a stop, so
// that the operator reads which changes were made but perhaps never
// reported. Holds what names a write (method, path, the item it made, the
// status answered), never a body or a header.
//
//   auto writes = std::make_shared<vrk::workflow::AnsweredWrites>();
//   writes->record({"POST", "/admin/config/zone", "12", 200});   // as the answer goes out
//   const auto lately = writes->since(quitAskedAtMs - vrk::workflow::AnsweredWrites::kLookBackMs);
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
    // How far before nginx is asked to quit an answer is still taken as
    // one it may not have delivered.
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

private:
    mutable QMutex m_mutex;
    QVector<Write> m_ring;
    int m_next = 0;
    // The newest time an entry was pushed out at.
    qint64 m_droppedUpToMs = -1;
};

} // namespace vrk::workflow
