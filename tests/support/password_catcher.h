#pragma once
// Another account's listener on a TCP port that asks every client for its
// password in clear text (pg_password_catcher): what the installation's
// programs must never send the cluster's password to.
//
//   test::PasswordCatcher catcher;
//   ASSERT_TRUE(catcher.start(clusterPort));
//   ... start the core, run a program ...
//   EXPECT_EQ(catcher.passwords(), QStringList());
//
// Runs as "nobody" when the test runs as root, so that the listener is
// truly another account's; as the test's own account otherwise. It ends
// with the test process however that ends.

#include "support/account_process.h"

#include <QDeadlineTimer>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

namespace test {

class PasswordCatcher
{
public:
    PasswordCatcher() : m_process(::geteuid() == 0, nobody().first, nobody().second) {}
    ~PasswordCatcher()
    {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
    PasswordCatcher(const PasswordCatcher &) = delete;
    PasswordCatcher &operator=(const PasswordCatcher &) = delete;

    ::testing::AssertionResult start(int port)
    {
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.setWorkingDirectory(QStringLiteral("/"));
        m_process.start(QStringLiteral(PG_PASSWORD_CATCHER), {QString::number(port)});
        const QDeadlineTimer deadline(30000);
        while (!m_process.canReadLine() && m_process.state() != QProcess::NotRunning && !deadline.hasExpired())
            m_process.waitForReadyRead(100);
        const QByteArray line = m_process.readLine().trimmed();
        if (line != "listening")
            return ::testing::AssertionFailure() << "the catcher does not listen on " << port << ": "
                                                 << m_process.readAllStandardError().toStdString();
        return ::testing::AssertionSuccess();
    }

    // Every "<user> <password>" a client has sent so far.
    QStringList passwords()
    {
        m_process.waitForReadyRead(100);
        while (m_process.canReadLine()) {
            const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
            if (line.startsWith(QLatin1String("password ")))
                m_passwords << line.mid(9);
        }
        return m_passwords;
    }

private:
    static std::pair<uid_t, gid_t> nobody()
    {
        const passwd *entry = ::getpwnam("nobody");
        return entry ? std::make_pair(entry->pw_uid, entry->pw_gid) : std::make_pair(uid_t(65534), gid_t(65534));
    }

    AccountProcess m_process;
    QStringList m_passwords;
};

} // namespace test
