#pragma once
// A workers' account of the test program's own, named for it in the
// environment before any test (VRK_NGINX_ACCOUNT) and removed when the
// program ends: what the program starts as root makes no account per
// folder, and a core that another test starts or stops meanwhile ends every
// process of its own workers' account, never this one's.
//
//   ::testing::Environment *const own = ::testing::AddGlobalTestEnvironment(
//       new test::OwnWorkersAccount(QStringLiteral("qvx-config")));
//
// Thread safety: gtest sets it up and tears it down on the main thread.

#include "platform/nginx/nginxworkeraccount.h"
#include "support/made_account.h"
#include "support/own_pid_namespace.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>

#include <unistd.h>

namespace test {

class OwnWorkersAccount : public ::testing::Environment
{
public:
    explicit OwnWorkersAccount(const QString &prefix) : m_prefix(prefix) {}

    void SetUp() override
    {
        // A test run again in a namespace of its own has its program's
        // account from the environment, and may not remove one from the
        // /etc it sees there.
        if (::geteuid() != 0 || OwnPidNamespace::inside())
            return;
        m_account = std::make_unique<MadeAccount>(m_prefix);
        if (m_account->make({QStringLiteral("--system")}))
            qputenv(vrk::platform::NginxWorkerAccount::environmentVariable(), m_account->name.toLocal8Bit());
        else
            std::cout << "the installation's own workers' account serves: " << m_account->why().toStdString()
                      << std::endl;
    }
    void TearDown() override { m_account.reset(); }

private:
    QString m_prefix;
    std::unique_ptr<MadeAccount> m_account;
};

} // namespace test
