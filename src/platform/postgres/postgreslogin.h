#pragma once
// One log-in to a PostgreSQL server, and out again, within a time limit on
// all of it: the TCP connection, the TLS request and the authentication. A
// server that accepts and never answers costs the limit, never a hang, and
// a stop requested from another thread ends the wait at once, which a
// blocking libpq connect would not allow.
//
//   vrk::platform::PostgresLogin login{"127.0.0.1", 5433, "quorvex", password, "postgres"};
//   const vrk::platform::PostgresLoginResult r = vrk::platform::tryPostgresLogin(login, 10000, &stop);
//   if (!r.loggedIn()) report(r.error);   // names the server's address and port
//
// A host name is looked up before the wait begins, as libpq does; give an
// address where a slow name service must not count.
//
// openPostgresConnection makes the same log-in and hands the connection
// over, for a caller that goes on to send statements over it.
//
// Thread safety: any thread; the stop request may be shared by many.

#include <QString>

struct pg_conn;

namespace vrk::platform {

class StopRequest;

struct PostgresLogin
{
    QString host; // empty: libpq's default, the local socket
    int port = 0; // 0: libpq's default
    QString user;
    QString password;
    QString database;
};

struct PostgresLoginResult
{
    enum class Outcome {
        LoggedIn,
        Failed,   // the server refused us, or nothing listens there
        NoAnswer, // the time limit passed before the server let us in
        Stopped,  // a stop was requested
    };

    Outcome outcome = Outcome::Failed;
    // Empty when logged in; else one line naming the server's address and
    // port, the server's own answer when it gave one. Never the password.
    QString error;

    bool loggedIn() const { return outcome == Outcome::LoggedIn; }
};

// text with password blanked ("***") wherever it stands as a value of its
// own, between the text's ends, blanks, quotes or signs: never its letters
// inside a word, so that a short password leaves "port 5432 failed" and
// "accepting" as they read. An empty password blanks nothing.
QString withoutPassword(const QString &text, const QString &password);

// Where a server is, as libpq's messages say it: on socket
// "<folder>/.s.PGSQL.<port>" for a socket folder, at "<host>", port <port>
// otherwise.
QString serverWhere(const QString &host, int port);

// timeoutMs below 1 counts as 1. stop may be null.
PostgresLoginResult tryPostgresLogin(const PostgresLogin &login, int timeoutMs, StopRequest *stop = nullptr);

// As tryPostgresLogin, with client_encoding UTF8 and the application name
// the server shows for the session (empty: libpq's default); the open
// connection when logged in, else null. The caller closes it with PQfinish.
pg_conn *openPostgresConnection(const PostgresLogin &login, const QString &applicationName, int timeoutMs,
                                StopRequest *stop, PostgresLoginResult &result);

// The same log-in from libpq's connection keywords and values (lists ended
// by a null, as PQconnectStartParams takes them, never expanded as a
// connection string), for a caller that sets options of its own.
pg_conn *openPostgresConnection(const char *const *keys, const char *const *values, int timeoutMs, StopRequest *stop,
                                PostgresLoginResult &result);

} // namespace vrk::platform
