#include "connectionparams.h"

namespace dbpg {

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
    // A module has no console: server notices and a dropped connection's
    // FATAL line would otherwise go to the host program's stderr.
    PQsetNoticeProcessor(connection, [](void *, const char *) {}, nullptr);
    return connection;
}

} // namespace dbpg
