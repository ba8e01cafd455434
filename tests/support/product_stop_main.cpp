// What a ProductFolder's watchdog runs once the folder's owner is gone:
// stops what the product under test left running in the folder and
// removes it (product_servers.h).
//
//   vrk_product_stop <folder>

#include "platform/system/cryptoatexit.h"
#include "support/product_servers.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const QString folder = QFile::decodeName(argv[1]);
    test::ProductServers::stop(folder);
    test::ProductServers::remove(folder);
    return 0;
}
