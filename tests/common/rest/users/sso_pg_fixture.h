#pragma once
// One start of the core as far as single sign-on goes, on the real dbpg
// module: the users start (settings store, role, directory and user
// features), an extension manager holding only "auth", the user manager set
// up on the store and the single sign-on manager started, all three filed in
// the asset map the features were built with, as the core start-up files
// them (the settings store is filed there too).
//
//   class DirectoryRequestsPgTest : public test::SsoPgFixture
//   {
//   protected:
//       DirectoryRequestsPgTest() : SsoPgFixture(QStringLiteral("dirreq")) {}
//   };
//   TEST_F(DirectoryRequestsPgTest, Adds)
//   {
//       test::SsoStart core(&manager, configDirectory.path());        // the real auth module
//       const QStringList sessions = core.openSessions(3);
//       quint64 id = core.base.directories.createDirectory(payload, error);
//       EXPECT_EQ(core.sso.activeDirectoryId(), id);
//       EXPECT_EQ(core.liveSessions(sessions), 0);
//   }
//
// With SsoStart::ScriptedAuth the "auth" module is the scripted one of
// fake_module.h: set-ups (2012, 1013) answer {"id": "c<n>"} with a new n
// each time, everything else {"rc": 0}, unless the test scripts otherwise
// (test::FakeModule::instance().queueAnswer("mid:2012", {{"rc", -5}}) makes
// the next set-up fail: a queued answer is taken before the one the start
// queues). The script is reset when the start is built.
//
// The session handler lives on the thread that builds the start; a call
// into it from another thread needs that thread's event loop running.
//
// The directory change benchmark builds an SsoStart alone, on a cluster of
// its own.

#include "common/extension/extensionmanager.h"
#include "common/rest/sessions/sessionhandler.h"
#include "common/rest/users/ssoconnector.h"
#include "common/rest/users/ssomanager.h"
#include "common/rest/users/usermanager.h"
#include "support/fake_module.h"
#include "users_pg_fixture.h"

#include <gtest/gtest.h>

#include <QAtomicInt>
#include <QStringList>

#include <memory>

namespace test {

struct SsoStart
{
    enum AuthModule { RealAuth, ScriptedAuth };

    SsoStart(vrk::Extension::ExtensionManager *dbManager, const QString &configDirectory,
             AuthModule auth = RealAuth, const vrk::rest::PermissionDefaults &table = {})
        : base(dbManager, configDirectory, table), sso(&base.assets)
    {
        if (auth == ScriptedAuth) {
            installation = std::make_unique<FakeInstallation>();
            installation->add(QStringLiteral("auth"));
            authManager.setInstallationFolder(installation->path());
            scriptSetUps();
        } else {
            authManager.setInstallationFolder(QStringLiteral(VRK_INSTALL_ROOT));
        }
        authManager.load(QStringLiteral("auth"));
        authManager.setup({});
        // As the core registration does, so that featureForType finds them.
        base.db.installFeatureFactory<vrk::rest::UserFeature>(vrk::rest::EntityUser);
        base.db.installFeatureFactory<vrk::rest::RoleFeature>(vrk::rest::EntityRole);
        base.db.installFeatureFactory<vrk::rest::UserDirectoryFeature>(vrk::rest::EntityDirectory);
        vrk::registerAsset(base.assets, &base.db);
        vrk::registerAsset(base.assets, &authManager);
        userManager.setup(&base.db);
        vrk::registerAsset(base.assets, &userManager);
        vrk::registerAsset(base.assets, &sso);
        sso.init();
    }

    // Opens count web sessions of one local administrator ("visitor") and
    // answers their ids; empty when the user or a session could not be made.
    QStringList openSessions(int count)
    {
        if (!ensureVisitor())
            return {};
        QStringList ids;
        for (int i = 0; i < count; ++i) {
            const QString id = QStringLiteral("sid-%1").arg(++m_sessionNumber);
            QString token;
            QString error;
            bool added = false;
            userManager.sessionHandler()->addSession(QStringLiteral("visitor"), id, QStringLiteral("127.0.0.1"), token,
                                                     error, &added);
            if (!added)
                return {};
            ids.append(id);
        }
        return ids;
    }

    // How many of the sessions are still open.
    int liveSessions(const QStringList &ids)
    {
        int live = 0;
        for (const QString &id : ids) {
            QString token;
            userManager.sessionHandler()->getTokenForSession(id, token);
            live += token.isEmpty() ? 0 : 1;
        }
        return live;
    }

    UsersStart base;
    std::unique_ptr<FakeInstallation> installation;
    vrk::Extension::ExtensionManager authManager;
    vrk::rest::UserManager userManager;
    vrk::rest::SsoManager sso;

private:
    static void scriptSetUps()
    {
        FakeModule &fake = FakeModule::instance();
        fake.reset();
        // Each set-up its own configuration id, so releases can be told apart.
        auto counter = std::make_shared<QAtomicInt>(0);
        fake.setInvokeHook([counter](const FakeCall &call) {
            if (call.mid == vrk::rest::SsoConnector::kOidcIds.setup || call.mid == vrk::rest::SsoConnector::kSamlIds.setup)
                FakeModule::instance().queueAnswer(
                    QStringLiteral("mid:%1").arg(call.mid),
                    {{QStringLiteral("rc"), 0},
                     {QStringLiteral("output"), QVariantMap{{QStringLiteral("id"),
                                                             QStringLiteral("c%1").arg(counter->fetchAndAddOrdered(1) + 1)}}}});
        });
    }

    bool ensureVisitor()
    {
        // Another start on the same database may have added the visitor already.
        if (m_visitorReady || base.users.getUsersByName(QStringLiteral("visitor")) != 0)
            return m_visitorReady = true;
        quint64 localId = 0;
        for (const vrk::rest::UserDirectory &directory : base.directories.listAllDirectories())
            if (directory.directoryType == vrk::rest::DirectoryLocal)
                localId = directory.id;
        QString adminId;
        for (const vrk::rest::Role &role : base.roles.getAllRoles())
            if (role.name == QLatin1String("admin"))
                adminId = QString::number(role.id);
        if (localId == 0 || adminId.isEmpty())
            return false;
        QString error;
        const vrk::rest::User visitor(QStringLiteral("visitor"), QStringLiteral("Visitor"), {adminId}, {},
                                      {{QStringLiteral("email"), QStringLiteral("visitor@example.com")},
                                       {QStringLiteral("password"), QStringLiteral("Correct-Horse-1")}},
                                      0, localId, vrk::rest::DirectoryLocal, 1);
        m_visitorReady = base.users.addUser(visitor, error) != 0;
        return m_visitorReady;
    }

    bool m_visitorReady = false;
    int m_sessionNumber = 0;
};

// A test with its database, its configuration folder and the core started
// on them by the test itself (SsoStart), so each test picks its module.
class SsoPgFixture : public UsersPgFixture
{
protected:
    using UsersPgFixture::UsersPgFixture;
};

} // namespace test
