#pragma once
// A loopback server that accepts connections and never answers: a hung
// server, or a black hole between a client and a remote one. With
// declineTls it first answers PostgreSQL's request for TLS (or for GSSAPI
// encryption) with "N", as a server without either does, and then says
// nothing more, so that the client is caught waiting in its log-in rather
// than in its TLS request.
//
//   test::SilentServer hole;
//   ASSERT_TRUE(hole.start("127.0.0.1", port));        // port 0: a free one
//   ... a client connects to hole.port() and waits ...
//   ASSERT_TRUE(hole.waitForConnections(1, 60000));    // the client is caught
//
// It holds every connection it accepted until the client closes it or the
// server stops (destruction stops it).
//
// Thread safety: connections() and waitForConnections() from any thread;
// the server runs on a thread of its own.

#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace test {

class SilentServer
{
public:
    explicit SilentServer(bool declineTls = false);
    ~SilentServer();

    SilentServer(const SilentServer &) = delete;
    SilentServer &operator=(const SilentServer &) = delete;

    // Listens on address (IPv4 or IPv6 text) and port; false, with error()
    // saying why, when it cannot.
    bool start(const QString &address = QStringLiteral("127.0.0.1"), int port = 0);
    // Listens on a Unix socket at path instead (a hung local server's
    // socket); the name is removed again when the server stops.
    bool startLocal(const QString &path);
    void stop();

    int port() const { return m_port; }
    QString error() const { return m_error; }

    // Connections accepted so far.
    int connections() const;
    // True once n connections were accepted, false after timeoutMs.
    bool waitForConnections(int n, int timeoutMs) const;

private:
    void run();

    const bool m_declineTls;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    int m_port = 0;
    QByteArray m_socketPath;
    QString m_error;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_accepted;
    int m_connections = 0;
};

} // namespace test
