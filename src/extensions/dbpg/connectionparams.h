#pragma once
// Connection keywords and values for libpq; values are never spliced into a
// connection string. Shared by the pool, the listener and the lock watch.

#include <libpq-fe.h>

#include <string>
#include <vector>

namespace vrk::platform {
class StopRequest;
}

namespace dbpg {

struct ConnectionParams
{
    std::vector<std::string> keys;
    std::vector<std::string> values;

    void set(const std::string &key, const std::string &value);
    // Blocks for the log-in (connect_timeout bounds it); check PQstatus.
    PGconn *connect(const char *applicationName) const;
    // The same log-in, ended at once by the stop, within the same limit:
    // null with the reason in error when it did not log in.
    PGconn *open(const char *applicationName, vrk::platform::StopRequest *stop, std::string *error) const;
};

} // namespace dbpg
