#pragma once
// Runs account_holder (account_holder.cpp) as a child of the test: a
// process that holds an account only in one thread, only as its effective
// uid, or through a zombie it never takes. Being the test's own child, its
// pid is no other process's until the test has taken its end.
//
//   test::AccountHolder holder(ACCOUNT_HOLDER, "thread", uid, gid, 65534);
//   ASSERT_TRUE(holder.start()) << holder.why();
//   ... endOthers() ...
//   EXPECT_FALSE(holder.runs());
//
// Thread safety: none; use it from the test's thread.

#include <QProcess>
#include <QString>
#include <QStringList>

#include <csignal>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>

namespace test {

class AccountHolder
{
public:
    AccountHolder(const char *program, const char *way, uid_t uid, gid_t gid, uid_t other)
        : m_program(QString::fromLocal8Bit(program)),
          m_arguments{QString::fromLatin1(way), QString::number(uid), QString::number(gid), QString::number(other)}
    {
    }
    ~AccountHolder()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    AccountHolder(const AccountHolder &) = delete;
    AccountHolder &operator=(const AccountHolder &) = delete;

    bool start()
    {
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start(m_program, m_arguments);
        if (!m_process.waitForStarted(30000))
            return fail("harness: account_holder did not start");
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(30000))
                return fail("harness: account_holder did not say it is ready: "
                            + m_process.readAllStandardError().toStdString());
        }
        const QList<QByteArray> words = m_process.readLine().trimmed().split(' ');
        if (words.size() != 3 || words.at(0) != "ready")
            return fail("harness: account_holder said something else");
        m_pid = words.at(1).toLongLong();
        m_child = words.at(2).toLongLong();
        return m_pid == m_process.processId() || fail("harness: account_holder named another pid");
    }

    qint64 pid() const { return m_pid; }
    // The zombie's pid, for "zombie".
    qint64 child() const { return m_child; }

    // Whether it still runs: it is this test's child, so its end is the
    // kernel's word, not a look's.
    bool runs()
    {
        if (m_process.state() == QProcess::NotRunning)
            return false;
        siginfo_t info{};
        info.si_pid = 0;
        return ::waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }

    std::string why() const { return m_why; }

private:
    bool fail(const std::string &why)
    {
        m_why = why;
        return false;
    }

    QString m_program;
    QStringList m_arguments;
    QProcess m_process;
    qint64 m_pid = 0;
    qint64 m_child = 0;
    std::string m_why;
};

} // namespace test
