#pragma once
// The watchdog of one transfer: restarts a try that made no progress for
// a while, as long as the transfer has restarts left. vrk::Transfer keeps
// one per transfer; nothing else needs one.
//
//   vrk::StallWatch::Rules rules;
//   rules.timeoutMs = 30000;
//   rules.restarts = 3;
//   rules.fromRequest = true;
//   auto *watch = new vrk::StallWatch(rules, context->restartsTaken, [this, context] { stalled(context); });
//   watch->beginTry();                  // at every request, restarts and redirects included
//   watch->progress(bytesReceived);     // from the reply's downloadProgress
//   // in stalled(): if (watch->takeRestart()) { watch->dropReply(reply, this); send again; } else give up
//
// One watch lives from the first request of a transfer to its end; the
// count of restarts taken is the transfer's own and outlives the watch.
//
// Thread safety: lives on the thread that runs the download and is used
// there only.

#include "common/network/progressstep.h"

#include <QObject>
#include <QTimer>

#include <functional>

class QNetworkReply;

namespace vrk {

class StallWatch : public QObject
{
    Q_OBJECT
public:
    struct Rules
    {
        // Milliseconds without progress before a try counts as stalled.
        int timeoutMs = 0;
        // Restarts a download may take, stalls and whatever else the user
        // counts through takeRestart together.
        int restarts = 0;
        qint64 progressStep = kStallProgressStep;
        // True watches from the request on, so a server that accepts and
        // never answers stalls too; false from the try's first progress.
        bool fromRequest = false;
    };

    // onStall runs each time a try stalls; the watch is stopped by then.
    StallWatch(const Rules &rules, int &restartsTaken, std::function<void()> onStall);

    // A request was sent: its progress counts from zero.
    void beginTry();
    void progress(qint64 received);
    void stop();
    bool isActive() const;

    // True, and counted, while the download has a restart left.
    bool takeRestart();

    // Lets go of a try that is to be sent again: nothing of it reaches
    // receiver any more.
    void dropReply(QNetworkReply *reply, QObject *receiver);

private:
    const Rules m_rules;
    int &m_restartsTaken;
    QTimer m_timer;
    qint64 m_progressMark = 0;
    bool m_progressSeen = false;
};

} // namespace vrk
