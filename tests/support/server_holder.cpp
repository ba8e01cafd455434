// Starts a throwaway PostgreSQL cluster, a test nginx and a test rsyslogd,
// prints
//
//   pg <cluster folder>
//   nginx <nginx folder>
//   rsyslog <rsyslogd folder>
//
// and keeps them until its standard input ends, for a test that kills it
// meanwhile.

#include "platform/system/cryptoatexit.h"
#include "support/nginx_https_server.h"
#include "support/pg_cluster.h"
#include "support/rsyslog_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    QCoreApplication app(argc, argv);
    test::PgCluster cluster;
    if (!cluster.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(cluster.lastError()));
        return 1;
    }
    test::NginxHttpsServer nginx;
    QString error;
    if (!nginx.start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    test::RsyslogServer rsyslog;
    if (!rsyslog.start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    std::printf("pg %s\nnginx %s\nrsyslog %s\n", qPrintable(cluster.folder()),
                qPrintable(QFileInfo(nginx.documentRoot()).path()), qPrintable(rsyslog.folder()));
    std::fflush(stdout);
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
