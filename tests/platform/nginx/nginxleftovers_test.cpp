// Processes that only look like a leftover nginx of an installation: in its
// prefix folder, with an nginx title, or named in a handed-over list after
// their pid may have been reused. None of them may ever be signalled.

#include "platform/nginx/nginxleftovers.h"
#include "support/process_probe.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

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
        {"plain sleep in the prefix folder", {}},
        {"worker title in the prefix folder", "nginx: worker process"},
        {"master title naming the installation",
         "nginx: master process /usr/sbin/nginx -p " + QFile::encodeName(prefix) + " -c " + QFile::encodeName(config)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QProcess impostor;
        impostor.setWorkingDirectory(prefix);
        if (row.title.isEmpty())
            impostor.start(QStringLiteral("/bin/sleep"), {QStringLiteral("600")});
        else
            impostor.start(QStringLiteral("/bin/bash"),
                           {QStringLiteral("-c"), QStringLiteral("exec -a \"$0\" /bin/sleep 600"),
                            QString::fromLocal8Bit(row.title)});
        ASSERT_TRUE(impostor.waitForStarted(10000));
        const qint64 pid = impostor.processId();
        const QByteArray title = row.title.isEmpty() ? QByteArray("/bin/sleep") : row.title;
        ASSERT_TRUE(test::waitForTitle(pid, title, 10000))
            << "harness: the impostor runs as " << test::processTitle(pid).toStdString();
        const test::SameProcess posed(pid);

        const QList<NginxLeftovers::Process> found = leftovers.find().ours;
        EXPECT_TRUE(found.isEmpty()) << found.value(0).title.toStdString();
        EXPECT_TRUE(leftovers.stop(found, 200, 200));
        // Handed over as found once, but started since: its pid was reused.
        NginxLeftovers::Process reused;
        reused.pid = pid;
        reused.master = true;
        reused.title = QString::fromLocal8Bit(title);
        reused.startTime = posed.startTime + 1;
        EXPECT_TRUE(leftovers.stop({reused}, 200, 200));

        EXPECT_FALSE(impostor.waitForFinished(0));
        EXPECT_EQ(impostor.state(), QProcess::Running);
        EXPECT_TRUE(posed.runsAsTaken());
        impostor.kill();
        impostor.waitForFinished(10000);
    }
}

} // namespace
