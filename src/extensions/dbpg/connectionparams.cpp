/*
 * Turns the stored keyword and value pairs into the null-ended arrays libpq takes and logs in with
 * them, either blocking in PQconnectdbParams (connect) or through the platform's stoppable log-in
 * (open). Both first prove a local cluster's socket folder when one is set, and both silence the
 * notice processor of the connection they return.
 */
#include "connectionparams.h"

#include "platform/postgres/clustersocket.h"
#include "platform/postgres/connecttimeout.h"
#include "platform/postgres/postgreslogin.h"

namespace dbpg {

namespace {

// A module has no console: server notices and a dropped connection's FATAL
// line would otherwise go to the host program's stderr.
void dropNotices(PGconn *connection)
{
    PQsetNoticeProcessor(connection, [](void *, const char *) {}, nullptr);
}

// The keywords and values as libpq takes them, the application's name
// added, each list ended by a null; valid while the params live.
struct Lists
{
    Lists(const ConnectionParams &params, const char *applicationName)
    {
        // set() fills keys and values in step, so entry i of each belongs together; the pointers
        // borrow the params' strings, so those must not change while the lists are used.
        for (size_t i = 0; i < params.keys.size(); ++i) {
            keys.push_back(params.keys[i].c_str());
            values.push_back(params.values[i].c_str());
        }
        keys.push_back("application_name");
        values.push_back(applicationName);
        // The null entries end both arrays, which is how libpq finds their length.
        keys.push_back(nullptr);
        values.push_back(nullptr);
    }
    std::vector<const char *> keys;
    std::vector<const char *> values;
};

} // namespace

void ConnectionParams::set(const std::string &key, const std::string &value)
{
    keys.push_back(key);
    values.push_back(value);
}

bool ConnectionParams::mayLogIn(std::string *error) const
{
    if (socketFolder.empty())
        return true;
    QString why;
    if (vrk::platform::ClusterSocket::prove(QString::fromStdString(socketFolder), &why))
        return true;
    *error = why.toStdString();
    return false;
}

PGconn *ConnectionParams::connect(const char *applicationName, std::string *error) const
{
    if (!mayLogIn(error))
        return nullptr;
    const Lists lists(*this, applicationName);
    PGconn *connection = PQconnectdbParams(lists.keys.data(), lists.values.data(), 0);
    // PQconnectdbParams answers null only when it cannot allocate, and PQstatus of null is
    // CONNECTION_BAD, so both cases land here.
    if (PQstatus(connection) != CONNECTION_OK) {
        *error = connection ? PQerrorMessage(connection) : "out of memory";
        PQfinish(connection);
        return nullptr;
    }
    dropNotices(connection);
    return connection;
}

PGconn *ConnectionParams::open(const char *applicationName, vrk::platform::StopRequest *stop,
                               std::string *error) const
{
    if (!mayLogIn(error))
        return nullptr;
    const Lists lists(*this, applicationName);
    vrk::platform::PostgresLoginResult result;
    PGconn *connection = vrk::platform::openPostgresConnection(
        lists.keys.data(), lists.values.data(), vrk::platform::kPostgresConnectTimeoutSeconds * 1000, stop, result);
    if (!connection) {
        *error = result.error.toStdString();
        return nullptr;
    }
    dropNotices(connection);
    return connection;
}

} // namespace dbpg
