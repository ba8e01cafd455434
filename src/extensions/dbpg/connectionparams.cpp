#include "connectionparams.h"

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

} // namespace

void ConnectionParams::set(const std::string &key, const std::string &value)
{
    keys.push_back(key);
    values.push_back(value);
}

PGconn *ConnectionParams::connect(const char *applicationName) const
{
    std::vector<const char *> k;
    std::vector<const char *> v;
    for (size_t i = 0; i < keys.size(); ++i) {
        k.push_back(keys[i].c_str());
        v.push_back(values[i].c_str());
    }
    k.push_back("application_name");
    v.push_back(applicationName);
    k.push_back(nullptr);
    v.push_back(nullptr);
    PGconn *connection = PQconnectdbParams(k.data(), v.data(), 0);
    dropNotices(connection);
    return connection;
}

PGconn *ConnectionParams::open(const char *applicationName, vrk::platform::StopRequest *stop,
                               std::string *error) const
{
    std::vector<const char *> k;
    std::vector<const char *> v;
    for (size_t i = 0; i < keys.size(); ++i) {
        k.push_back(keys[i].c_str());
        v.push_back(values[i].c_str());
    }
    k.push_back("application_name");
    v.push_back(applicationName);
    k.push_back(nullptr);
    v.push_back(nullptr);
    vrk::platform::PostgresLoginResult result;
    PGconn *connection = vrk::platform::openPostgresConnection(
        k.data(), v.data(), vrk::platform::kPostgresConnectTimeoutSeconds * 1000, stop, result);
    if (!connection) {
        *error = result.error.toStdString();
        return nullptr;
    }
    dropNotices(connection);
    return connection;
}

} // namespace dbpg
