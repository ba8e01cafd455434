// A program that stands in for the core around its nginx, so that a test can
// run it from a file of its choosing and replace that file meanwhile.
//
//   nginx_parent hold <nginx arguments>   starts nginx as the core does,
//                                         prints "started <pid>", keeps it
//                                         until standard input ends
//   nginx_parent find <prefix> <config> <program> <pid file> <record>
//                                         prints the pid of every leftover
//                                         nginx found, one a line

#include "platform/nginx/nginxleftovers.h"
#include "platform/nginx/nginxprocess.h"
#include "platform/system/cryptoatexit.h"

#include <QFile>
#include <QStringList>

#include <cstdio>
#include <unistd.h>

namespace {

int hold(const QStringList &arguments)
{
    const int prefix = arguments.indexOf(QStringLiteral("-p"));
    if (prefix < 0 || prefix + 1 >= arguments.size())
        return 2;
    vrk::platform::NginxProcess nginx(arguments.at(prefix + 1));
    nginx.setStandardOutputFile(QProcess::nullDevice());
    nginx.setStandardErrorFile(QProcess::nullDevice());
    nginx.start(QStringLiteral("/usr/sbin/nginx"), arguments);
    if (!nginx.waitForStarted(20000))
        return 1;
    std::printf("started %lld\n", static_cast<long long>(nginx.processId()));
    std::fflush(stdout);
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    nginx.terminate();
    nginx.waitForFinished(20000);
    return 0;
}

int find(const QStringList &paths)
{
    const vrk::platform::NginxLeftovers leftovers({paths.at(0), paths.at(1), paths.at(2), paths.at(3), paths.at(4)});
    for (const vrk::platform::NginxLeftovers::Process &process : leftovers.find().ours)
        std::printf("%lld\n", static_cast<long long>(process.pid));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QFile::decodeName(argv[i]);
    const QString mode = arguments.value(0);
    if (mode == QLatin1String("hold"))
        return hold(arguments.mid(1));
    if (mode == QLatin1String("find") && arguments.size() == 6)
        return find(arguments.mid(1));
    return 2;
}
