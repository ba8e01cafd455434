#pragma once
// An account a test makes with the system's own tools where a case needs one
// no system has by default (a second name for nobody's uid, one whose group
// has no entry or a name nginx cannot take, one to name in an environment
// variable), removed again with the groups made for it however the test
// ends. Its name ends in a random tail, so that runs side by side do not
// meet. Root's to make.
//
//   test::MadeAccount alias(QStringLiteral("qvx-alias"));
//   if (!alias.make({QStringLiteral("--non-unique"), QStringLiteral("--uid"), QStringLiteral("65534")}))
//       GTEST_SKIP() << alias.why().toStdString();
//   ... alias.name ...
//
// Thread safety: none; use it from the test's thread.

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

#include <grp.h>
#include <pwd.h>

namespace test {

class MadeAccount
{
public:
    explicit MadeAccount(const QString &prefix)
        : name(QStringLiteral("%1-%2").arg(prefix).arg(QRandomGenerator::system()->generate(), 8, 16,
                                                          QLatin1Char('0')))
    {
    }
    ~MadeAccount()
    {
        // Forced: another account of the same uid (nobody's) may be running.
        if (::getpwnam(name.toLocal8Bit().constData()))
            run(QStringLiteral("userdel"), {QStringLiteral("--force"), name});
        for (const QString &group : m_groups) {
            if (::getgrnam(group.toLocal8Bit().constData()))
                run(QStringLiteral("groupdel"), {group});
        }
        // The hold a run of nginx's workers took on it.
        QFile::remove(QStringLiteral("/run/quorvex-nginx-workers-%1.lock").arg(name));
    }
    MadeAccount(const MadeAccount &) = delete;
    MadeAccount &operator=(const MadeAccount &) = delete;

    // A group, removed with the account; groupadd's options before its name.
    bool makeGroup(const QString &group, const QStringList &options = {})
    {
        if (!run(QStringLiteral("groupadd"), options + QStringList{group}))
            return false;
        m_groups << group;
        return true;
    }

    // The account, with no home and no shell, and useradd's options. A
    // system account whose options name no id takes one uid and gid from
    // the band a root core gives nginx's workers, which useradd never hands
    // out: freed again (a core moves its workers' account to another), it
    // goes to no other test's account, and a signal a test sends to its
    // processes later reaches no one else's.
    bool make(QStringList options = {})
    {
        const bool namesId = options.contains(QStringLiteral("--uid")) || options.contains(QStringLiteral("--gid"))
                             || options.contains(QStringLiteral("--non-unique"));
        if (options.contains(QStringLiteral("--system")) && !namesId) {
            const QString id = QString::number(freeBandId());
            options << QStringLiteral("--uid") << id << QStringLiteral("-K") << QStringLiteral("SYS_UID_MAX=%1").arg(id)
                    << QStringLiteral("-K") << QStringLiteral("SYS_GID_MIN=%1").arg(id) << QStringLiteral("-K")
                    << QStringLiteral("SYS_GID_MAX=%1").arg(id);
        }
        // useradd makes a group of the account's name unless options give one.
        m_groups << name;
        return run(QStringLiteral("useradd"),
                   QStringList{QStringLiteral("--no-create-home"), QStringLiteral("--home-dir"),
                               QStringLiteral("/nonexistent"), QStringLiteral("--shell"),
                               QStringLiteral("/usr/sbin/nologin")}
                       + options + QStringList{name});
    }

    // An id from 1879048192 to 2147352575 that no account or group has.
    static quint32 freeBandId()
    {
        for (;;) {
            const quint32 id = 0x70000000u + QRandomGenerator::system()->bounded(0x0FFE0000u);
            if (!::getpwuid(id) && !::getgrgid(id))
                return id;
        }
    }

    // Lists the account as a member of group, as usermod does.
    bool joinGroup(const QString &group)
    {
        return run(QStringLiteral("usermod"), {QStringLiteral("--append"), QStringLiteral("--groups"), group, name});
    }

    // Removes a group now, the account's own one too: its gid then stays in
    // the account's entry with no group entry to name it.
    bool removeGroup(const QString &group)
    {
        return run(QStringLiteral("groupdel"), {QStringLiteral("--force"), group});
    }

    // What the last tool that failed said.
    QString why() const { return m_why; }

    const QString name;

private:
    bool run(const QString &tool, const QStringList &arguments)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("/usr/sbin/") + tool, arguments);
        // The tools wait for the account files' lock that others may hold.
        const bool finished = process.waitForFinished(60000);
        if (finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
            return true;
        if (!finished) {
            process.kill();
            process.waitForFinished(10000);
        }
        m_why = QStringLiteral("%1 %2 failed: %3")
                    .arg(tool, arguments.join(QLatin1Char(' ')),
                         finished ? QString::fromLocal8Bit(process.readAll()).trimmed() : process.errorString());
        return false;
    }

    QStringList m_groups;
    QString m_why;
};

} // namespace test
