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
    // The local cluster's socket folder (the host), which every log-in
    // proves the cluster's before it sends the password; empty for a
    // remote server, reached at its host as given.
    std::string socketFolder;

    void set(const std::string &key, const std::string &value);
    // Blocks for the log-in (connect_timeout bounds it): null with the
    // reason in error when it did not log in.
    PGconn *connect(const char *applicationName, std::string *error) const;
    // The same log-in, ended at once by the stop, within the same limit:
    // null with the reason in error when it did not log in.
    PGconn *open(const char *applicationName, vrk::platform::StopRequest *stop, std::string *error) const;

private:
    bool mayLogIn(std::string *error) const;
};

} // namespace dbpg
