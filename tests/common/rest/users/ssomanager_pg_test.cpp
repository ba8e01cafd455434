// The single sign-on manager on the real dbpg module with a scripted "auth"
// module that hands out a new configuration id at every set-up: which
// directory ends active, which flags are stored, what is logged, whether the
// web sessions end and which connectors are released; and concurrent
// additions leaving one enabled directory and no connector unreleased.

#include "common/rest/users/ssoconnector.h"
#include "common/rest/users/ssomanager.h"
#include "sso_pg_fixture.h"
#include "support/json_text.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QAtomicInt>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <memory>
#include <vector>

namespace {

using vrk::rest::SsoConnector;
using vrk::rest::SsoManager;
using vrk::rest::UserDirectory;

// An OIDC directory with a role mapping. ROLE is replaced with the admin role's id by
// directoryPayload before the text is parsed.
const char kOidc[] = R"json({
    "name": "Corp OIDC", "type": "OpenID Connect (OIDC)", "enabled": true, "version": "1.0",
    "user_identified_by": "email",
    "sp": {"login_url": "https://sp.example.test/ssologin/oidc/corp", "client_id": "corp-client",
           "client_secret": "s3cret", "support_logout_url": false},
    "idp": {"issuer": "https://idp.example.test/", "authorization_endpoint": "https://idp.example.test/authorize",
            "token_endpoint": "https://idp.example.test/token", "userinfo_endpoint": "https://idp.example.test/userinfo",
            "claims_supported": ["sub", "email", "groups"], "grant_types_supported": ["authorization_code"],
            "scopes_supported": ["openid", "email", "groups"]},
    "role": {"option": "role mapping", "details": [{"key": "groups", "scope": "groups",
             "values": [{"type": "regex", "condition": "^admins$", "role_ids": [ROLE]}]}]}})json";

// A SAML directory with every support flag false, so none of its sp keys are required.
const char kSaml[] = R"json({
    "name": "Corp SAML", "type": "Security Assertion Markup Language (SAML)", "enabled": true, "version": "2.0",
    "idp": {"entity_id": "https://idp.example.test/metadata", "valid_until": "2031-01-01T00:00:00Z",
            "authn_request_signed": false, "x509_cert": "MIIBszCCAVmgAwIBAgIU",
            "login_method": {"redirect": "https://idp.example.test/sso/redirect"}},
    "sp": {"support_private_key": false, "login_url": "https://sp.example.test/ssologin/saml/corp",
           "support_logout_url": false, "support_entity_id": false},
    "user_identified_by": "NameID",
    "role": {"option": "role mapping", "details": [{"key": "memberOf",
             "values": [{"type": "regex", "condition": "^admins$", "role_ids": [ROLE]}]}]}})json";

// Names a stored directory. None stands for no directory, or an id of 0.
enum Which { None, Oidc, Saml };
// The manager operation a row performs. DeactivateMarking is deactivate(true), which the rows show
// also storing the directory as disabled.
enum class Call { Init, Activate, Update, Deactivate, DeactivateMarking, DeactivateDirectory };

// One scenario: the state before, the call made, and everything checked afterwards.
struct Row
{
    const char *name;
    Which activeBefore;
    Call call;
    Which directory;        // handed in, or stored for Init
    bool directoryEnabled;  // its enabled flag
    bool refuseSetup;       // the module refuses the next set-up
    bool result;            // of Activate, Update and DeactivateDirectory
    // The directory expected to be active after the call, checked both by id and through the
    // connector.
    Which activeAfter;
    // The enabled flag read back from storage after the call, not the manager's view of it.
    bool oidcStoredEnabled;
    bool samlStoredEnabled;
    // Log ids between 3943 and 3946, in the order they were logged; other ids are ignored.
    std::vector<quint64> logs;
    bool sessionsEnded;
    // When true, exactly one release call is expected, and it must carry the configuration id that
    // was active before.
    bool previousReleased;
    // Set-up calls to "auth" counted from just before the call. The activation done while
    // arranging the state is not included.
    int setUps;
};

// Lets gtest name each parameterised case by the row's name instead of dumping its bytes.
void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

// Requests the scripted "auth" module received with the message id.
QVector<test::FakeCall> authCalls(int mid, int from)
{
    // Calls recorded before index from are skipped, so the arranging steps of a test are not
    // counted.
    QVector<test::FakeCall> out;
    const QVector<test::FakeCall> all = test::FakeModule::instance().calls();
    for (int i = from; i < all.size(); ++i)
        if (all[i].module == QLatin1String("auth") && all[i].mid == mid)
            out.append(all[i]);
    return out;
}

QVector<test::FakeCall> releases(int from)
{
    // The OIDC releases come before the SAML ones, so the order reflects the type, not the time of
    // the call.
    return authCalls(SsoConnector::kOidcIds.release, from) + authCalls(SsoConnector::kSamlIds.release, from);
}

QVector<test::FakeCall> setUps(int from)
{
    return authCalls(SsoConnector::kOidcIds.setup, from) + authCalls(SsoConnector::kSamlIds.setup, from);
}

QVariantMap directoryPayload(const char *json, const QString &roleId)
{
    // Every occurrence of "ROLE" is replaced before parsing, giving valid JSON with a numeric role
    // id.
    return jsonMap(QByteArray(json).replace("ROLE", roleId.toLatin1()));
}

class SsoManagerPgTest : public test::SsoPgFixture
{
protected:
    SsoManagerPgTest() : SsoPgFixture(QStringLiteral("ssomanager")) {}

    // Reads the admin role's id from setup.roles, so the role mappings point at a role that
    // exists.
    QString adminRoleId()
    {
        return pg().query(dbname, "SELECT id FROM setup.roles WHERE name = 'admin'").value(0).value(0);
    }

    // Stores the directory with the flag and answers it with its id.
    UserDirectory store(test::SsoStart &core, const char *json, bool enabled)
    {
        QVariantMap payload = directoryPayload(json, adminRoleId());
        UserDirectory directory(vrk::rest::directoryTypeFromName(payload.value("type").toString()), payload);
        // The flag is set after the payload is built, so the stored value follows the test rather
        // than the JSON's "enabled": true.
        directory.enabled = enabled;
        QString error;
        // addDirectory gives 0 on failure and fills error, which the check below prints.
        directory.id = core.base.directories.addDirectory(directory, error);
        EXPECT_NE(directory.id, 0u) << error.toStdString();
        return directory;
    }

    // Reads the directory back from storage, so the result is the stored flag, not the manager's
    // state.
    static bool storedEnabled(test::SsoStart &core, quint64 id)
    {
        UserDirectory directory;
        EXPECT_TRUE(core.base.directories.getDirectoryById(id, directory));
        return directory.enabled;
    }
};

class SsoManagerChangesTest : public SsoManagerPgTest, public ::testing::WithParamInterface<Row>
{
};

TEST_P(SsoManagerChangesTest, EndsInTheExpectedState)
{
    const Row &row = GetParam();
    test::SsoStart core(&manager, configDirectory.path(), test::SsoStart::ScriptedAuth);
    ASSERT_EQ(core.sso.activeDirectoryId(), 0u);

    // A directory is stored enabled if it is active before the call, or if it is the handed
    // directory and enabled. For example, in "enabled directory while another active", OIDC is
    // active before and SAML is handed enabled, so both are stored enabled.
    auto storedFlag = [&](Which which) {
        return row.activeBefore == which || (row.directory == which && row.directoryEnabled);
    };
    const UserDirectory oidc = store(core, kOidc, storedFlag(Oidc));
    const UserDirectory saml = store(core, kSaml, storedFlag(Saml));
    auto directoryOf = [&](Which which) { return which == Oidc ? oidc : saml; };
    // None maps to 0, the id that activeDirectoryId gives when nothing is active.
    auto idOf = [&](Which which) { return which == None ? 0u : directoryOf(which).id; };

    QString previousConfiguration;
    if (row.activeBefore != None) {
        ASSERT_TRUE(core.sso.activateDirectory(directoryOf(row.activeBefore)));
        ASSERT_EQ(core.sso.activeDirectoryId(), idOf(row.activeBefore));
        // Kept so that a later release can be checked to carry the configuration that was active
        // before the call.
        previousConfiguration = core.sso.activeConnector()->configurationId();
    }
    // Two web sessions, so the test can see whether the call ends them.
    const QStringList sessions = core.openSessions(2);
    ASSERT_EQ(sessions.size(), 2);
    // The position in the call log before the call, so only the call's own set-ups and releases
    // are counted.
    const int callsBefore = test::FakeModule::instance().calls().size();
    if (row.refuseSetup) {
        // The refusal is queued for the set-up id of the handed directory's type, because that is
        // the set-up the call makes.
        const int mid = row.directory == Oidc ? SsoConnector::kOidcIds.setup : SsoConnector::kSamlIds.setup;
        test::FakeModule::instance().queueAnswer(QStringLiteral("mid:%1").arg(mid), {{"rc", -5}});
    }

    test::LogCapture log(Log::LevelInfo);
    // None hands a default directory. The Deactivate rows do not use it, and the
    // DeactivateDirectory rows always name a directory.
    UserDirectory handed = row.directory == None ? UserDirectory() : directoryOf(row.directory);
    // The handed copy may differ from the stored one. A disabled copy of a stored, enabled
    // directory tests what the manager does with the flag it is given.
    handed.enabled = row.directoryEnabled;
    // A start-up is a manager of its own reading what is stored.
    SsoManager restarted(&core.base.assets);
    // Init runs on the fresh manager so it must find the enabled directory in storage. Every other
    // call runs on the manager that is already active.
    SsoManager &subject = row.call == Call::Init ? restarted : core.sso;
    switch (row.call) {
    case Call::Init:
        subject.init();
        break;
    case Call::Activate:
        EXPECT_EQ(subject.activateDirectory(handed), row.result);
        break;
    case Call::Update:
        EXPECT_EQ(subject.updateActiveDirectory(handed), row.result);
        break;
    case Call::Deactivate:
        subject.deactivate(false);
        break;
    case Call::DeactivateMarking:
        subject.deactivate(true);
        break;
    case Call::DeactivateDirectory:
        EXPECT_EQ(subject.deactivateDirectory(handed.id), row.result);
        break;
    }

    EXPECT_EQ(subject.activeDirectoryId(), idOf(row.activeAfter));
    const std::shared_ptr<SsoConnector> connector = subject.activeConnector();
    // With no connector, 0 is expected, matching idOf(None).
    EXPECT_EQ(connector ? connector->directoryId() : 0u, idOf(row.activeAfter));
    EXPECT_EQ(storedEnabled(core, oidc.id), row.oidcStoredEnabled);
    EXPECT_EQ(storedEnabled(core, saml.id), row.samlStoredEnabled);

    // The start-up logs the name as stored.
    UserDirectory logNamed = handed;
    if (row.call == Call::Init) {
        // For Init, handed carries no name from the manager's point of view, so the expected name
        // is read from storage.
        ASSERT_TRUE(core.base.directories.getDirectoryById(handed.id, logNamed));
    }
    std::vector<quint64> logged;
    for (const test::LogEntry &entry : log.entries()) {
        if (entry.id < 3943 || entry.id > 3946)
            continue;
        logged.push_back(entry.id);
        EXPECT_EQ(entry.level, Log::LevelInfo);
        EXPECT_EQ(entry.category, "common.rest.sso");
        // Every counted entry except 3946 carries the directory's name; 3946 carries no fields.
        if (entry.id != 3946) {
            EXPECT_EQ(entry.field("directory"), logNamed.name);
        } else {
            EXPECT_TRUE(entry.fields.isEmpty());
        }
    }
    EXPECT_EQ(logged, row.logs);

    // liveSessions counts how many of the two sessions are still valid: 0 if they were ended, 2 if
    // not.
    EXPECT_EQ(core.liveSessions(sessions), row.sessionsEnded ? 0 : 2);

    const QVector<test::FakeCall> released = releases(callsBefore);
    ASSERT_EQ(released.size(), row.previousReleased ? 1 : 0);
    if (row.previousReleased) {
        // The release must name the configuration that was active before the call.
        EXPECT_EQ(released[0].request.value("input").toMap(), (QVariantMap{{"id", previousConfiguration}}));
    }
    EXPECT_EQ(setUps(callsBefore).size(), row.setUps);
    // A fresh set-up must give the connector a new configuration id, different from the previous
    // one.
    if (connector && row.setUps > 0) {
        EXPECT_NE(connector->configurationId(), previousConfiguration);
    }
}

// clang-format off
const Row kRows[] = {
    // name, before, call, directory, enabled, refuse, result, after, oidc, saml, logs, ended, released, setUps
    {"enabled directory, none active",               None, Call::Activate,            Oidc, true,  false, true,  Oidc, true,  false, {3943},       true,  false, 1},
    {"disabled directory while another active",      Saml, Call::Activate,            Oidc, false, false, false, Saml, false, true,  {},           false, false, 0},
    {"enabled directory while another active",       Oidc, Call::Activate,            Saml, true,  false, true,  Saml, false, true,  {3943},       true,  true,  1},
    {"refused set-up after switching off",           Oidc, Call::Activate,            Saml, true,  true,  false, None, false, true,  {},           false, true,  1},
    {"active directory modified",                    Oidc, Call::Update,              Oidc, true,  false, true,  Oidc, true,  false, {3945, 3946}, true,  true,  1},
    {"active directory disabled",                    Oidc, Call::Update,              Oidc, false, false, true,  None, true,  false, {3944, 3946}, true,  true,  0},
    {"active directory's new set-up refused",        Saml, Call::Update,              Saml, true,  true,  false, None, false, true,  {3945, 3946}, true,  true,  1},
    {"another directory modified is an addition",    Oidc, Call::Update,              Saml, true,  false, true,  Saml, false, true,  {3943},       true,  true,  1},
    {"start-up with an enabled directory",           None, Call::Init,                Oidc, true,  false, true,  Oidc, true,  false, {3943},       true,  false, 1},
    {"start-up without an enabled directory",        None, Call::Init,                Oidc, false, false, true,  None, false, false, {},           false, false, 0},
    {"deactivation keeps the stored flag",           Oidc, Call::Deactivate,          None, false, false, true,  None, true,  false, {},           false, true,  0},
    {"deactivation switching the directory off",     Saml, Call::DeactivateMarking,   None, false, false, true,  None, false, false, {},           false, true,  0},
    {"removed directory that is not the active one", Oidc, Call::DeactivateDirectory, Saml, false, false, false, Oidc, true,  false, {},           false, false, 0},
    {"removed active directory",                     Saml, Call::DeactivateDirectory, Saml, true,  false, true,  None, false, true,  {},           false, true,  0},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Rows, SsoManagerChangesTest, ::testing::ValuesIn(kRows));

// Eight threads create directories at once, alternating OIDC and SAML with distinct names.
// Afterwards exactly one is stored enabled and it is the active one, the sessions are ended, and
// every configuration set up except the active one has been released.
TEST_F(SsoManagerPgTest, ConcurrentAdditionsLeaveOneEnabledDirectory)
{
    test::SsoStart core(&manager, configDirectory.path(), test::SsoStart::ScriptedAuth);
    const QStringList sessions = core.openSessions(2);
    ASSERT_EQ(sessions.size(), 2);
    const int callsBefore = test::FakeModule::instance().calls().size();
    const QString role = adminRoleId();

    constexpr int kThreads = 8;
    std::vector<std::unique_ptr<QThread>> threads;
    std::vector<quint64> ids(kThreads, 0);
    std::vector<QString> errors(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        QVariantMap payload = directoryPayload(i % 2 ? kSaml : kOidc, role);
        payload.insert("name", QStringLiteral("Corp %1").arg(i));
        // The payload is captured by value so each thread owns its copy. ids and errors are
        // shared, but each thread writes only its own index i.
        threads.emplace_back(QThread::create([&core, &ids, &errors, payload, i] {
            ids[i] = core.base.directories.createDirectory(payload, errors[i]);
        }));
    }
    // The kick-outs wait for this thread's event loop, where the session handler lives.
    QEventLoop loop;
    int finished = 0;
    for (auto &thread : threads)
        QObject::connect(thread.get(), &QThread::finished, &loop, [&] {
            if (++finished == kThreads)
                loop.quit();
        });
    // Caps the wait at 60 seconds so a hang fails the test instead of blocking it.
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    for (auto &thread : threads)
        thread->start();
    loop.exec();
    // Waiting also makes the threads' writes to ids and errors visible before they are read.
    for (auto &thread : threads)
        ASSERT_TRUE(thread->wait(10000));

    QList<quint64> enabled;
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_NE(ids[i], 0u) << errors[i].toStdString();
        if (storedEnabled(core, ids[i]))
            enabled.append(ids[i]);
    }
    ASSERT_EQ(enabled.size(), 1);
    EXPECT_EQ(core.sso.activeDirectoryId(), enabled[0]);
    EXPECT_EQ(core.liveSessions(sessions), 0);

    // Every set-up gave its own id; all but the active one released once.
    QStringList configured;
    // The scripted "auth" numbers configurations c1 to c8, one per set-up.
    for (int i = 1; i <= kThreads; ++i)
        configured.append(QStringLiteral("c%1").arg(i));
    ASSERT_EQ(setUps(callsBefore).size(), kThreads);
    QStringList released;
    for (const test::FakeCall &call : releases(callsBefore))
        released.append(call.request.value("input").toMap().value("id").toString());
    // Adding the active configuration makes the released list cover all eight ids, so any
    // configuration left unreleased shows as a mismatch.
    released.append(core.sso.activeConnector()->configurationId());
    released.sort();
    configured.sort();
    EXPECT_EQ(released, configured);
}

TEST_F(SsoManagerPgTest, AChangeMeetingTheDirectorysActivationUpdatesIt)
{
    test::SsoStart core(&manager, configDirectory.path(), test::SsoStart::ScriptedAuth);
    const UserDirectory oidc = store(core, kOidc, true);
    const int callsBefore = test::FakeModule::instance().calls().size();

    // A second change of the directory is told while the first one holds the
    // manager, setting up the connector: it must wait and then find the
    // directory active, not activate it again (switching it off).
    std::unique_ptr<QThread> second;
    QAtomicInt secondStarted;
    // The counter is shared and atomic because the hook runs on whichever thread invokes the
    // module.
    auto setUpCount = std::make_shared<QAtomicInt>(0);
    test::FakeModule::instance().setInvokeHook([&, setUpCount](const test::FakeCall &call) {
        if (call.mid != SsoConnector::kOidcIds.setup)
            return;
        // fetchAndAddOrdered returns the previous value, so the first set-up gets n = 1.
        const int n = setUpCount->fetchAndAddOrdered(1) + 1;
        // The answer is queued before this set-up is answered, so set-up n receives configuration
        // id c<n>.
        test::FakeModule::instance().queueAnswer(
            QStringLiteral("mid:%1").arg(call.mid),
            {{"rc", 0}, {"output", QVariantMap{{"id", QStringLiteral("c%1").arg(n)}}}});
        // Only the first set-up starts the second change, which happens while the first change
        // holds the manager.
        if (n != 1)
            return;
        second.reset(QThread::create([&] { core.base.directories.notifySsoDirectoryModified(oidc); }));
        second->start();
        // Set only after second exists, so the poll below never reads a null second.
        secondStarted.storeRelease(1);
        // Time for the second change to compare the ids and reach the manager.
        QThread::msleep(200);
    });

    test::LogCapture log(Log::LevelInfo);
    std::unique_ptr<QThread> first(QThread::create([&] { core.base.directories.notifySsoDirectoryModified(oidc); }));
    // The kick-outs wait for this thread's event loop, where the session handler lives.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        // secondStarted is tested before second->isFinished(), and the short-circuit keeps second
        // from being read before it is created.
        if (first->isFinished() && secondStarted.loadAcquire() && second->isFinished())
            loop.quit();
    });
    poll.start(10);
    // A 30-second cap so a deadlock fails the test instead of hanging.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    first->start();
    loop.exec();
    // The hook is removed before the waits, so no later set-up reaches captures that are going out
    // of scope.
    test::FakeModule::instance().setInvokeHook(nullptr);
    ASSERT_TRUE(first->wait(10000));
    ASSERT_TRUE(secondStarted.loadAcquire());
    ASSERT_TRUE(second->wait(10000));

    EXPECT_EQ(core.sso.activeDirectoryId(), oidc.id);
    EXPECT_TRUE(storedEnabled(core, oidc.id));
    std::vector<quint64> logged;
    for (const test::LogEntry &entry : log.entries()) {
        if (entry.id >= 3943 && entry.id <= 3946)
            logged.push_back(entry.id);
    }
    // The first change activates the directory (3943). The second finds it active and updates it
    // (3945, 3946), which releases c1 and leaves c2 active.
    EXPECT_EQ(logged, (std::vector<quint64>{3943, 3945, 3946}));
    ASSERT_EQ(setUps(callsBefore).size(), 2);
    const QVector<test::FakeCall> released = releases(callsBefore);
    ASSERT_EQ(released.size(), 1);
    EXPECT_EQ(released[0].request.value("input").toMap(), (QVariantMap{{"id", "c1"}}));
    EXPECT_EQ(core.sso.activeConnector()->configurationId(), QStringLiteral("c2"));
}

} // namespace
