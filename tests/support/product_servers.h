#pragma once
// Ends what the product under test left running in a folder of a test, and
// removes the folder: the programs of an installation laid out there (its
// cores), the PostgreSQL clusters its service layer started there, the nginx
// it started with a prefix there, and whatever else runs there. Used on a
// folder whose owner is gone (product_folder.h): by vrk_product_stop, which
// the folder's watchdog runs, and by the next ProductFolder when the
// watchdog was killed too. A process counts as the folder's by its working
// folder, its program or a whole argument (folder_processes.h), and every
// signal goes through the handle it was found with.
//
//   test::ProductServers::stop(folder);     // nothing of folder runs now
//   test::ProductServers::remove(folder);
//
// Thread safety: none needed; the calls share no state.

#include "support/folder_processes.h"

#include <QString>

namespace test {

class ProductServers
{
public:
    struct Options
    {
        // A core's stop includes its nginx's and its cluster's.
        int programStopMs = 60000;
        int clusterStopMs = 60000;
        int otherStopMs = 10000;
        FolderProcesses::BeforeSignal beforeSignal;
    };

    // In this order, each step bounded: the installation's own programs are
    // asked to stop, as a core that stops on SIGTERM takes its nginx and
    // cluster down with it, and killed when they have not within a minute;
    // a cluster still running in the folder is asked for an immediate
    // shutdown, and killed with its processes when it has not ended; whatever
    // else belongs to the folder is asked to stop, then killed.
    static void stop(const QString &folder) { stop(folder, Options()); }
    static void stop(const QString &folder, const Options &options);

    // Removes folder. A folder in it that another account owns, such as a
    // cluster's, is removed as that account, so that a link the account
    // puts there meanwhile leads nowhere else.
    static void remove(const QString &folder);
};

} // namespace test
