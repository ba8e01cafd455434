#include "platform/postgres/statementcancel.h"

#include <libpq-fe.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace vrk::platform {

void cancelStatement(pg_conn *connection, int waitMs)
{
    // Handed to a thread of its own, which frees it: the wait for the
    // server's word has a bound here, none in libpq.
    PGcancel *cancel = connection ? PQgetCancel(connection) : nullptr;
    if (!cancel)
        return;
    auto sent = std::make_shared<std::promise<void>>();
    std::future<void> done = sent->get_future();
    std::thread([cancel, sent] {
        char error[256];
        PQcancel(cancel, error, int(sizeof error));
        PQfreeCancel(cancel);
        sent->set_value();
    }).detach();
    done.wait_for(std::chrono::milliseconds(waitMs));
}

} // namespace vrk::platform
