// Processes that only look like a leftover nginx of an installation: in its
// prefix folder, with an nginx title, or named in a handed-over list after
// their pid may have been reused. None of them may ever be signalled. Each
// is left as a killed program leaves its nginx, its parent gone: a child of
// this process would be left alone as the nginx of a running program,
// whatever else it shows.

#include "platform/nginx/nginxleftovers.h"
#include "support/posed_process.h"
#include "support/process_probe.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <unistd.h>

namespace {

using vrk::platform::NginxLeftovers;

TEST(NginxLeftoversTest, ProcessesThatAreNotAnNginxOfTheInstallationAreNeverSignalled)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString prefix = dir.filePath(QStringLiteral("nginx")) + QLatin1Char('/');
    const QString config = dir.filePath(QStringLiteral("config/nginx.conf"));
    ASSERT_TRUE(QDir().mkpath(prefix));
    const NginxLeftovers leftovers({prefix, config, QStringLiteral("/usr/sbin/nginx"),
                                    dir.filePath(QStringLiteral("nginx.pid")),
                                    dir.filePath(QStringLiteral("nginx.program"))});

    const struct
    {
        const char *name;
        QByteArray title; // empty: the program's own
    } rows[] = {
        {"another program in the prefix folder", {}},
        {"worker title in the prefix folder", "nginx: worker process"},
        {"master title naming the installation",
         "nginx: master process /usr/sbin/nginx -p " + QFile::encodeName(prefix) + " -c " + QFile::encodeName(config)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QByteArray title =
            row.title.isEmpty() ? QFile::encodeName(test::PosedProcess::program()) : row.title;
        test::PosedProcess impostor;
        ASSERT_TRUE(impostor.start(title, ::getuid(), ::geteuid(), prefix));
        const test::SameProcess posed(impostor.pid);

        const QList<NginxLeftovers::Process> found = leftovers.find().ours;
        EXPECT_TRUE(found.isEmpty()) << found.value(0).title.toStdString();
        EXPECT_TRUE(leftovers.stop(found, 200, 200));
        // Handed over as found once, but started since: its pid was reused.
        NginxLeftovers::Process reused;
        reused.pid = impostor.pid;
        reused.master = true;
        reused.title = QString::fromLocal8Bit(title);
        reused.startTime = posed.startTime + 1;
        EXPECT_TRUE(leftovers.stop({reused}, 200, 200));

        // Left alone: still that process, as posed.
        EXPECT_TRUE(posed.runsAsTaken());
    }
}

} // namespace
