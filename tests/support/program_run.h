#pragma once
// For tests of the product's command-line programs: the settings file a
// program finds in its working directory, and one bounded run of a program.
//
//   test::writeProductSettings(dir.path(), dir.filePath("data"));
//   const test::RunResult r = test::runProgram(PROGRAM, {"--help"}, dir.path());
//   EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();

#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace test {

// The settings a product program needs to start, written as the INI file of
// the settings key's name in folder, which is also the installation folder.
inline void writeProductSettings(const QString &folder, const QString &dataDirectory)
{
    QSettings settings(folder + QStringLiteral("/HKEY_LOCAL_MACHINE\\Software\\Korvan\\Velmora"),
                       QSettings::IniFormat);
    settings.setValue(QStringLiteral("InstallationFolder"), folder);
    settings.setValue(QStringLiteral("global/restaddress"), QStringLiteral("127.0.0.1"));
    settings.setValue(QStringLiteral("global/restport"), 8008);
    settings.setValue(QStringLiteral("internal/data_directory"), dataDirectory);
    settings.sync();
}

struct RunResult
{
    int exitCode = -1; // -1 also when the program crashed or did not end
    QString out;
    QString err;
};

// Runs program in workingDirectory for two minutes at the most; a program
// that does not end by then is killed and fails the test. environment adds
// to (or replaces in) the test's own.
inline RunResult runProgram(const QString &program, const QStringList &arguments, const QString &workingDirectory,
                            const QMap<QString, QString> &environment = {})
{
    QProcess p;
    p.setWorkingDirectory(workingDirectory);
    QProcessEnvironment inherited = QProcessEnvironment::systemEnvironment();
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        inherited.insert(it.key(), it.value());
    p.setProcessEnvironment(inherited);
    p.start(program, arguments);
    RunResult r;
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        ADD_FAILURE() << program.toStdString() << " did not end";
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

} // namespace test
