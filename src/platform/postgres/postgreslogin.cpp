/*
 * Logs in to a PostgreSQL server through libpq's non-blocking connect, turning PQconnectPoll in a
 * loop whose waits go through the stop request and are bounded by one deadline. The struct form
 * packs a PostgresLogin into libpq's null-ended keyword and value lists and hands them to the list
 * form, which does the work. The list form reads host, port and password back out of the lists so
 * that its error texts can name the server and blank the password. tryPostgresLogin closes the
 * connection at once and keeps only the outcome.
 */
#include "platform/postgres/postgreslogin.h"

#include "platform/system/stoprequest.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QRegularExpression>

#include <libpq-fe.h>

#include <memory>
#include <vector>

namespace vrk::platform {

namespace {

// Lets unique_ptr call PQfinish on every early return, so a failed, timed-out or stopped attempt
// does not keep its libpq connection; only success releases it.
struct ConnectionCloser
{
    void operator()(PGconn *connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, ConnectionCloser>;

QString duration(int ms)
{
    // Whole seconds read as seconds and anything else as milliseconds: 10000 gives "10 s", 1500
    // gives "1500 ms".
    return ms % 1000 == 0 ? QStringLiteral("%1 s").arg(ms / 1000) : QStringLiteral("%1 ms").arg(ms);
}

// libpq's own wording, so that every failure to reach a server reads alike.
QString noAnswer(PGconn *connection, const PostgresLogin &login, int timeoutMs)
{
    // libpq's own host and port are preferred because an empty host or port 0 in the login leaves
    // the choice to libpq; the login's values serve when libpq reports none.
    const char *host = connection ? PQhost(connection) : nullptr;
    const char *port = connection ? PQport(connection) : nullptr;
    return QStringLiteral("connection to server %1 failed: no answer within %2")
        .arg(serverWhere(host && *host ? QString::fromUtf8(host) : login.host,
                         port && *port ? QString::fromUtf8(port).toInt() : login.port),
             duration(timeoutMs));
}

QString failure(PGconn *connection, const PostgresLogin &login)
{
    // With no connection, PQconnectStartParams could not allocate one, so there is no libpq
    // message to read.
    QString text = connection ? QString::fromUtf8(PQerrorMessage(connection)).trimmed()
                              : QStringLiteral("out of memory");
    // The server never echoes a password, but the text is not ours to
    // trust with one.
    return withoutPassword(text, login.password).simplified();
}

PostgresLoginResult result(PostgresLoginResult::Outcome outcome, const QString &error = QString())
{
    PostgresLoginResult r;
    r.outcome = outcome;
    r.error = error;
    return r;
}

} // namespace

QString withoutPassword(const QString &text, const QString &password)
{
    if (password.isEmpty())
        return text;
    // A letter, digit or underscore beside it would make it part of a word.
    const QRegularExpression standing(QStringLiteral("(?<![\\w])%1(?![\\w])")
                                          .arg(QRegularExpression::escape(password)),
                                      QRegularExpression::UseUnicodePropertiesOption);
    QString blanked = text;
    return blanked.replace(standing, QStringLiteral("***"));
}

QString serverWhere(const QString &host, int port)
{
    // A host starting with a slash is a socket folder: "/tmp" and 5432 give on socket
    // "/tmp/.s.PGSQL.5432".
    return host.startsWith(QLatin1Char('/')) ? QStringLiteral("on socket \"%1/.s.PGSQL.%2\"").arg(host).arg(port)
                                             : QStringLiteral("at \"%1\", port %2").arg(host).arg(port);
}

PostgresLoginResult tryPostgresLogin(const PostgresLogin &login, int timeoutMs, StopRequest *stop)
{
    PostgresLoginResult r;
    // Only the outcome is wanted, so a connection that did open is closed straight away.
    PQfinish(openPostgresConnection(login, QString(), timeoutMs, stop, r));
    return r;
}

pg_conn *openPostgresConnection(const PostgresLogin &login, const QString &applicationName, int timeoutMs,
                                StopRequest *stop, PostgresLoginResult &outcome)
{
    // values holds pointers into these arrays, so they must stay alive until the inner call
    // returns.
    const QByteArray host = login.host.toUtf8();
    const QByteArray port = QByteArray::number(login.port);
    const QByteArray user = login.user.toUtf8();
    const QByteArray password = login.password.toUtf8();
    const QByteArray database = login.database.toUtf8();
    const QByteArray application = applicationName.toUtf8();
    const QByteArray encoding("UTF8");
    std::vector<const char *> keys;
    std::vector<const char *> values;
    const auto add = [&](const char *key, const QByteArray &value) {
        keys.push_back(key);
        values.push_back(value.constData());
    };
    // An empty host or a port of 0 is left out, so libpq uses its defaults.
    if (!host.isEmpty())
        add("host", host);
    if (login.port > 0)
        add("port", port);
    add("user", user);
    add("password", password);
    add("dbname", database);
    add("client_encoding", encoding);
    if (!application.isEmpty())
        add("application_name", application);
    // The lists end with null, as PQconnectStartParams requires.
    keys.push_back(nullptr);
    values.push_back(nullptr);
    return openPostgresConnection(keys.data(), values.data(), timeoutMs, stop, outcome);
}

pg_conn *openPostgresConnection(const char *const *keys, const char *const *values, int timeoutMs, StopRequest *stop,
                                PostgresLoginResult &outcome)
{
    using Outcome = PostgresLoginResult::Outcome;
    // A negative time would give QDeadlineTimer no end and 0 would leave no time at all, so 1 ms
    // is the least limit.
    if (timeoutMs < 1)
        timeoutMs = 1;
    StopRequest none;
    // With stop null, waits use a local request that no other thread can reach, so only the socket
    // or the deadline ends them.
    StopRequest &stopRequest = stop ? *stop : none;
    if (stopRequest.isRequested()) {
        outcome = result(Outcome::Stopped, QStringLiteral("stopped"));
        return nullptr;
    }
    // What the error texts name, and the password they never show.
    PostgresLogin login;
    for (int i = 0; keys[i]; ++i) {
        const QString value = QString::fromUtf8(values[i]);
        if (qstrcmp(keys[i], "host") == 0)
            login.host = value;
        else if (qstrcmp(keys[i], "port") == 0)
            login.port = value.toInt();
        else if (qstrcmp(keys[i], "password") == 0)
            login.password = value;
    }

    const QDeadlineTimer deadline(timeoutMs);
    // expand_dbname 0: the database name is a name, never a connection string.
    Connection connection(PQconnectStartParams(keys, values, 0));
    if (!connection || PQstatus(connection.get()) == CONNECTION_BAD) {
        outcome = result(Outcome::Failed, failure(connection.get(), login));
        return nullptr;
    }

    // libpq's own loop, with our deadline and the stop in its waits: the
    // first step waits for the connection to be made (writable).
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) {
            outcome = result(Outcome::Failed, failure(connection.get(), login));
            return nullptr;
        }
        const qint64 left = deadline.remainingTime();
        // remainingTime is 0 once the deadline has passed.
        if (left == 0) {
            outcome = result(Outcome::NoAnswer, noAnswer(connection.get(), login, timeoutMs));
            return nullptr;
        }
        // The socket changes when libpq moves on to the host's next address;
        // without one there is nothing to wait for and libpq goes on.
        const int socket = PQsocket(connection.get());
        if (socket < 0) {
            state = PQconnectPoll(connection.get());
            continue;
        }
        const WakeupEvent::Result waited = stopRequest.wait(
            socket,
            state == PGRES_POLLING_READING ? WakeupEvent::Direction::Read : WakeupEvent::Direction::Write,
            int(qMin<qint64>(left, timeoutMs)));
        if (waited == WakeupEvent::Result::Woken) {
            outcome = result(Outcome::Stopped, QStringLiteral("stopped"));
            return nullptr;
        }
        // A wait that timed out changes nothing and goes back to the deadline check; only a ready
        // socket moves libpq a step further.
        if (waited == WakeupEvent::Result::Ready)
            state = PQconnectPoll(connection.get());
    }
    outcome = result(Outcome::LoggedIn);
    // Ownership passes to the caller, who must close the connection with PQfinish.
    return connection.release();
}

} // namespace vrk::platform
