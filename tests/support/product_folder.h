#pragma once
// The folder of an installation, or of a cluster, that the product under
// test lays out and starts servers in (its cores, their nginx, clusters its
// service layer makes): <temp>/vrk-product-XXXXXX, marked with this process
// as its owner (server_folder.h). What the product started there ends with
// this process however that ends: a watchdog (server_watchdog.h) runs
// vrk_product_stop on the folder once the process is gone, and a new
// ProductFolder first stops and removes the folders of owners that are
// gone, should their watchdogs have been killed too (product_servers.h).
//
//   test::ProductFolder dir;
//   ASSERT_TRUE(dir.isValid()) << dir.errorString().toStdString();
//   ...lay an installation out in dir.path() and start its core...
//   // at the end: what still runs there is stopped, the folder removed
//
// Thread safety: none; create and destroy it on one thread.

#include "support/server_folder.h"
#include "support/server_watchdog.h"

#include <QString>

namespace test {

class ProductFolder
{
public:
    ProductFolder();
    // Stops what still runs in the folder and removes it.
    ~ProductFolder();
    ProductFolder(const ProductFolder &) = delete;
    ProductFolder &operator=(const ProductFolder &) = delete;

    bool isValid() const { return m_folder.isValid(); }
    QString errorString() const { return m_error; }
    QString path() const { return m_folder.path(); }
    QString filePath(const QString &name) const { return path() + QLatin1Char('/') + name; }

private:
    ServerFolder m_folder;
    ServerWatchdog m_watchdog;
    QString m_error;
};

} // namespace test
