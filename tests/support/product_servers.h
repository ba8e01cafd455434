#pragma once
// Ends what the product under test left running in a folder of a test, and
// removes the folder: the programs of an installation laid out there (its
// cores), the PostgreSQL clusters its service layer started there, the nginx
// it started with a prefix there, and whatever else runs there. Used on a
// folder whose owner is gone (product_folder.h): by vrk_product_stop, which
// the folder's watchdog runs, and by the next ProductFolder when the
// watchdog was killed too.
//
//   test::ProductServers::stop(folder);     // nothing of folder runs now
//   test::ProductServers::remove(folder);
//
// Thread safety: none needed; the calls share no state.

#include <QString>

namespace test {

class ProductServers
{
public:
    // In this order, each step bounded: the installation's own programs are
    // asked to stop, as a core that stops on SIGTERM takes its nginx and
    // cluster down with it, and killed when they have not within a minute;
    // a cluster still running in the folder is stopped with pg_ctl as the
    // account it runs as, and killed when that fails; whatever else runs in
    // the folder or names a path in it is asked to stop, then killed.
    static void stop(const QString &folder);

    // Removes folder. A folder in it that another account owns, such as a
    // cluster's, is removed as that account, so that a link the account
    // puts there meanwhile leads nowhere else.
    static void remove(const QString &folder);
};

} // namespace test
