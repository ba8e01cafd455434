#pragma once
// Connection keywords and values for PQconnectdbParams; values are never
// spliced into a connection string. Shared by the pool and the listener.

#include <libpq-fe.h>

#include <string>
#include <vector>

namespace dbpg {

struct ConnectionParams
{
    std::vector<std::string> keys;
    std::vector<std::string> values;

    void set(const std::string &key, const std::string &value);
    PGconn *connect(const char *applicationName) const;
};

} // namespace dbpg
