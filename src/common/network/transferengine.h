#pragma once
// Runs the HTTP transfers of one thread: owns that thread's network access
// manager and every vrk::Transfer started through it.
//
//   vrk::TransferEngine engine;                 // on the thread that runs the transfers
//   vrk::Transfer::Request request;
//   request.url = url;
//   vrk::Transfer *transfer = engine.start(request, policy);
//   // connect its signals; it deletes itself after finished()
//
// Thread safety: lives on the thread that made it and is used there only.

#include "common/network/transfer.h"

#include <QObject>
#include <QSet>

class QNetworkAccessManager;

namespace vrk {

class TransferEngine : public QObject
{
    Q_OBJECT
public:
    explicit TransferEngine(QObject *parent = nullptr);
    // Drops the transfers still running; their drivers hear nothing more.
    ~TransferEngine() override;

    // The first request is sent before this returns (a URL of a refused
    // scheme ends it instead, with finished() from the event loop). The
    // transfer deletes itself once finished() or drop() returned.
    Transfer *start(const Transfer::Request &request, const TransferPolicy &policy);

    void dropAll();
    int running() const { return m_transfers.size(); }

    QNetworkAccessManager *manager() const { return m_manager; }

private:
    friend class Transfer;

    QNetworkAccessManager *m_manager;
    QSet<Transfer *> m_transfers;
};

} // namespace vrk
