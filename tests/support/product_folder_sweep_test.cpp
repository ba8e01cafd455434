// What a new ProductFolder stops of the folders before it: only what runs in
// a folder whose owner is gone and whose watchdog is gone too, runs a
// program there, or is given a path in it as a whole argument. A live
// test's folder, a folder whose watchdog is still at work, and anything
// outside the folders, even a path that only starts with a folder's name or
// a path in the folder inside a longer text, are left alone.
#include "support/process_probe.h"
#include "support/product_folder.h"
#include "support/server_folder.h"
#include "support/server_watchdog.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kStartMs = 30000;
constexpr int kEndMs = 60000;

// A record whose pid no process holds now: a child that ended and was reaped.
QByteArray goneOwnerRecord()
{
    QProcess child;
    child.start(QStringLiteral("/bin/true"), QStringList());
    child.waitForStarted(kStartMs);
    const qint64 pid = child.processId();
    child.waitForFinished(kStartMs);
    const QList<QByteArray> own = test::ServerFolder::ownRecord().split(' ');
    return QByteArray::number(pid) + ' ' + own.value(1) + ' ' + own.value(2);
}

// A product folder as a test program leaves it, with the owner record given.
::testing::AssertionResult makeFolder(const QString &folder, const QByteArray &record)
{
    if (!QDir().mkdir(folder) || ::chmod(QFile::encodeName(folder).constData(), 0700) != 0)
        return ::testing::AssertionFailure() << "cannot make " << folder.toStdString();
    QFile file(test::ServerFolder::recordFile(folder));
    if (!file.open(QIODevice::WriteOnly) || file.write(record + '\n') < 0)
        return ::testing::AssertionFailure() << "cannot write " << file.fileName().toStdString();
    return ::testing::AssertionSuccess();
}

struct Process
{
    const char *name;
    QString program;
    QStringList arguments;
    QString folder;
    bool ends;
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
};

TEST(ProductFolderSweep, StopsOnlyWhatRunsInFoldersWhoseOwnerAndWatchdogAreGone)
{
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    const QString gone = base.filePath(QStringLiteral("vrk-product-gone01"));
    const QString live = base.filePath(QStringLiteral("vrk-product-live01"));
    const QString watched = base.filePath(QStringLiteral("vrk-product-watch1"));
    ASSERT_TRUE(makeFolder(gone, goneOwnerRecord()));
    ASSERT_TRUE(makeFolder(live, test::ServerFolder::ownRecord()));
    ASSERT_TRUE(makeFolder(watched, goneOwnerRecord()));
    const QString sameStart = gone + QStringLiteral("-other");
    ASSERT_TRUE(QDir().mkdir(sameStart));
    const QString copiedSleep = gone + QStringLiteral("/sleep");
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), copiedSleep));

    // The watched folder's watchdog waits on this process; its stop does nothing.
    test::ServerWatchdog watchdog;
    QString error;
    ASSERT_TRUE(watchdog.start(watched, {QStringLiteral("/bin/true")}, std::nullopt, &error)) << error.toStdString();

    const QString sleep = QStringLiteral("/bin/sleep");
    const QString shell = QStringLiteral("/bin/sh");
    const QStringList hold{QStringLiteral("600")};
    // A path on the command line only: sh waits in its own read, for an
    // input this process holds open.
    const auto naming = [](const QString &path) {
        return QStringList{QStringLiteral("-c"), QStringLiteral("read line"), path};
    };
    std::vector<Process> processes;
    processes.push_back({"in the gone folder", sleep, hold, gone, true});
    processes.push_back({"program of the gone folder", copiedSleep, hold, base.path(), true});
    processes.push_back({"naming a path in the gone folder", shell, naming(gone + "/nginx/"), base.path(), true});
    // Any account's process may carry such a text; only a whole argument
    // that is a path in the folder counts.
    processes.push_back({"a path in the gone folder inside an argument", shell, naming("--note=" + gone + "/x"),
                         base.path(), false});
    processes.push_back({"a path in the gone folder inside a script", shell,
                         {QStringLiteral("-c"), "read line # " + gone + "/x"}, base.path(), false});
    processes.push_back({"in the live folder", sleep, hold, live, false});
    processes.push_back({"naming a path in the live folder", shell, naming(live + "/x"), base.path(), false});
    processes.push_back({"in the watched folder", sleep, hold, watched, false});
    processes.push_back({"in a folder whose name starts alike", sleep, hold, sameStart, false});
    processes.push_back({"naming a path whose name starts alike", shell, naming(sameStart + "/x"), base.path(),
                         false});
    processes.push_back({"in the folder above", sleep, hold, base.path(), false});
    for (Process &p : processes) {
        p.process->setWorkingDirectory(p.folder);
        p.process->start(p.program, p.arguments);
        ASSERT_TRUE(p.process->waitForStarted(kStartMs)) << p.name;
    }

    {
        const QByteArray temp = qgetenv("TMPDIR");
        const bool tempSet = qEnvironmentVariableIsSet("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(base.path()));
        test::ProductFolder next;
        if (tempSet)
            qputenv("TMPDIR", temp);
        else
            qunsetenv("TMPDIR");
        EXPECT_TRUE(next.isValid()) << next.errorString().toStdString();
    }

    for (Process &p : processes) {
        if (p.ends)
            EXPECT_TRUE(p.process->waitForFinished(kEndMs)) << p.name;
        else
            EXPECT_TRUE(test::processRuns(p.process->processId())) << p.name;
    }
    EXPECT_FALSE(QFileInfo::exists(gone));
    EXPECT_TRUE(QFileInfo::exists(live));
    EXPECT_TRUE(QFileInfo::exists(watched));
    EXPECT_TRUE(QFileInfo::exists(sameStart));

    for (Process &p : processes)
        test::endProcess(*p.process);
    watchdog.release();
}

} // namespace
