// The ignition file over the scripted module: a closing step that fails
// leaves the wizard open and the next start finishes it, a missing
// configuration store matters only to an import, missing services throw, and
// a password that cannot be taken out of the file is reported.

#include "common/base/exception.h"
#include "common/log/qstring_printer.h"
#include "common/rest/config/configdb_fixture.h"
#include "common/rest/users/ignition.h"
#include "common/rest/users/rolefeature.h"
#include "common/rest/users/userdirectoryfeature.h"
#include "common/rest/users/userfeature.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <functional>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using test::FakeCall;
using vrk::rest::User;

namespace {

// The configuration key whose "finished" flag marks the welcome wizard closed.
const QString kWizardPath = QStringLiteral("/admin/welcome_wizard");
// The four required keys, with the password the start is expected to take out.
const QByteArray kRequired = "eula=true\n[user]\nname=admin\npassword=Ignition-Pass1\nemail=admin@example.org\n";

// Runs the ignition code over the scripted module, with answer standing in for the database tables
// of directories, roles, users and shared parameters.
class IgnitionTest : public test::ConfigDbFixture
{
protected:
    IgnitionTest() : ConfigDbFixture(1) {}

    // The three features are set up on the manager and registered in assets, while registry, which
    // the ignition code gets, holds only the configuration database; no configuration store is
    // ever registered, which the import case relies on.
    void SetUp() override
    {
        ConfigDbFixture::SetUp();
        ASSERT_TRUE(folder.isValid());
        directories.vrk::sql::DbPrivate::setup(&manager);
        roles.vrk::sql::DbPrivate::setup(&manager);
        users.ConfigFeature::setup(&manager, &params, &db);
        vrk::registerAsset(assets, &directories);
        vrk::registerAsset(assets, &roles);
        vrk::registerAsset(assets, &users);
        vrk::registerAsset(registry, &db);
        fake().reset();
        // The welcome account row: id 1 in column 0, status 1 in column 4 and directory 1 in
        // column 6.
        userRows = {{1, "yvwelcomewizard", "Administrator", "{}", 1, "", 1, "{}", "1"}};
        // Every scripted call goes through answer, which sets the results or failure for that
        // command.
        fake().setInvokeHook([this](const FakeCall &call) { answer(call); });
    }

    // The hook captures this, so it is cleared before the fixture goes away.
    void TearDown() override { fake().setInvokeHook(nullptr); }

    // The tables the feature reads and writes, as the module would keep them.
    void answer(const FakeCall &call)
    {
        const QVariantList a = call.arguments.toList();
        const QString &c = call.command;
        QVariantList rows;
        // Both directory lookups return the same single directory with id 1.
        if (c == QLatin1String("setup.getDirectoryById") || c == QLatin1String("setup.listAllDirectories")) {
            rows << QVariant(QVariantList{1, "LOCAL", "Local", 1, 1, "{}"});
        } else if (c == QLatin1String("setup.getAllRoles")) {
            rows << QVariant(QVariantList{1, "admin", "Administrators", 1, "{}"});
        } else if (c == QLatin1String("setup.getRightsById")) {
            rows << QVariant(QVariantList{"{}"});
        } else if (c == QLatin1String("setup.addUser")) {
            // As if another pass had inserted the admin just before: the row is stored, then this
            // call fails with a duplicate-key error.
            if (twinAddsAdmin) {
                userRows << QVariantList{quint64(userRows.size()) + 1, a.value(0), a.value(1), "{}", 1, "", 1, "{}",
                                         "1"};
                return fake().setFailure(c, -307, QStringLiteral("duplicate key"));
            }
            // A new user's id is the row count plus one, so the admin after the welcome row gets
            // id 2; its columns are copied in argument order.
            const quint64 id = quint64(userRows.size()) + 1;
            userRows << QVariantList{id, a.value(0), a.value(1), a.value(2), a.value(3), a.value(4), a.value(5),
                                     a.value(6), a.value(7)};
            rows << QVariant(QVariantList{id});
        } else if (c == QLatin1String("setup.getUserByNameUnderDirectory")) {
            // Only lookups of the welcome account fail; the admin lookup still works.
            if (failWelcomeRead && a.value(0).toString() == QLatin1String("yvwelcomewizard"))
                return fake().setFailure(c, -1, QStringLiteral("connection lost"));
            // Rows match on name (column 1) and directory id (column 6).
            for (const QVariantList &row : qAsConst(userRows))
                if (row[1] == a.value(0) && row[6].toULongLong() == a.value(1).toULongLong())
                    rows << QVariant(row);
        } else if (c == QLatin1String("setup.changeUserState")) {
            if (failRemoval)
                return fake().setFailure(c, -1, QStringLiteral("connection lost"));
            // The other pass sets the welcome row to 3 first, so the update below finds its state
            // no longer equal to the second argument and reports 0 rows changed.
            if (twinRemovesWelcome)
                userRows[0][4] = 3;
            int changed = 0;
            for (QVariantList &row : userRows) {
                // A row changes only when both its id and its current state (column 4) equal the
                // arguments, and it always moves to 3.
                if (row[0].toULongLong() == a.value(0).toULongLong() && row[4].toInt() == a.value(1).toInt()) {
                    row[4] = 3;
                    ++changed;
                }
            }
            rows << QVariant(QVariantList{changed});
        } else if (c == QLatin1String("setup.updateSharedParameter")
                   || c == QLatin1String("setup.addSharedParameter")) {
            // Only writes to the wizard path fail; other shared parameters are stored.
            if (failWizard && a.value(0).toString() == kWizardPath)
                return fake().setFailure(c, -1, QStringLiteral("connection lost"));
            rows << QVariant(QVariantList{1});
        } else {
            // Commands not listed here get no results set by this hook.
            return;
        }
        fake().setResults(c, rows);
    }

    QString path() const { return folder.filePath(QStringLiteral("ignition.ini")); }

    // Writes the file with mode 0600, the mode the rows elsewhere show is accepted.
    void writeFile(const QByteArray &content)
    {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(content), content.size());
        file.close();
        ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }

    // The ignition log ids of one start.
    QList<quint64> process()
    {
        // Each start gets its own capture, so the ids of an earlier start never mix in.
        test::LogCapture capture;
        auto settings = vrk::rest::openIgnitionSettings(path(), &registry);
        vrk::rest::processIgnitionFile(*settings);
        QList<quint64> ids;
        for (const test::LogEntry &entry : capture.entries())
            if (entry.category == QLatin1String("common.ignition"))
                ids << entry.id;
        return ids;
    }

    // 0 when the start reported the password it could not take out and
    // still finished.
    int unprivilegedStart(const passwd *account)
    {
        // The group is dropped before the user, since after setuid the process may no longer
        // change its group; a failure to switch yields 2.
        if (account && (::setgid(account->pw_gid) != 0 || ::setuid(account->pw_uid) != 0))
            return 2;
        // Any other sequence of ids, an open wizard or a password gone from the file yields 1.
        const QList<quint64> expected{3369, 3374, 3375, 3376, 3381, 3372};
        return process() == expected && wizardFinished() && passwordInFile() ? 0 : 1;
    }

    bool wizardFinished() { return db.getConfig(kWizardPath).value(QStringLiteral("finished")).toBool(); }
    // The status column of the first user row, the welcome account; 0 if there is no row.
    int welcomeState() const { return userRows.value(0).value(4).toInt(); }
    // Read as text: settings objects of one process share what they read.
    bool passwordInFile() const
    {
        QFile file(path());
        // Text search for "password="; false when the file cannot be opened.
        return file.open(QIODevice::ReadOnly) && file.readAll().contains("password=");
    }

    QTemporaryDir folder;
    QTemporaryDir configDirectory;
    vrk::rest::UserDirectoryFeature directories{&assets, configDirectory.path()};
    vrk::rest::RoleFeature roles{&assets, vrk::rest::PermissionDefaults{}};
    // The user feature takes the fixture's clock.
    vrk::rest::UserFeature users{&assets, time.clock()};
    vrk::AssetMap registry;
    QList<QVariantList> userRows;
    // The failure flags default off and are set per case.
    bool failRemoval = false;
    bool failWizard = false;
    bool failWelcomeRead = false;
    // Another core's pass over the same database, a moment ahead of ours.
    bool twinAddsAdmin = false;
    bool twinRemovesWelcome = false;
};

// A closing case: which step fails, the ids and welcome status after the first start, and the ids
// of the second start with every failure cleared.
struct ClosingCase
{
    const char *name;
    bool failRemoval;
    bool failWizard;
    bool failWelcomeRead;
    QList<quint64> firstStart;
    int welcomeStateAfterFirst;
    QList<quint64> secondStart;
};

TEST_F(IgnitionTest, AFailedClosingStepLeavesTheWizardOpenAndTheNextStartFinishesIt)
{
    // A failed removal or read of the welcome account leaves its status at 1, while a failed
    // wizard write comes after the removal and so leaves it at 3.
    const ClosingCase cases[] = {
        {"welcome account not removed", true, false, false, {3369, 3374, 3375, 3376, 3380, 3373}, 1,
         {3369, 3374, 3375, 3376, 3372}},
        {"welcome account not read", false, false, true, {3369, 3374, 3375, 3376, 3380, 3373}, 1,
         {3369, 3374, 3375, 3376, 3372}},
        {"wizard state not stored", false, true, false, {3369, 3374, 3375, 3376, 3378, 3373}, 3,
         {3369, 3374, 3375, 3376, 3379, 3372}},
    };
    for (const ClosingCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the welcome row alone, a fresh file, an open wizard and a reset
        // fake with the hook set again.
        userRows = {{1, "yvwelcomewizard", "Administrator", "{}", 1, "", 1, "{}", "1"}};
        ASSERT_NO_FATAL_FAILURE(writeFile(kRequired));
        ASSERT_TRUE(db.setConfig(kWizardPath, {{"finished", false}}, QString()));
        fake().reset();
        fake().setInvokeHook([this](const FakeCall &call) { answer(call); });
        failRemoval = c.failRemoval;
        failWizard = c.failWizard;
        failWelcomeRead = c.failWelcomeRead;

        // The first start closes nothing: the wizard stays open and the password stays in the file
        // for the retry.
        EXPECT_EQ(process(), c.firstStart);
        EXPECT_FALSE(wizardFinished());
        EXPECT_EQ(welcomeState(), c.welcomeStateAfterFirst);
        EXPECT_TRUE(passwordInFile());

        // The second start runs on the same file and database with every failure cleared.
        failRemoval = failWizard = failWelcomeRead = false;
        EXPECT_EQ(process(), c.secondStart);
        EXPECT_TRUE(wizardFinished());
        EXPECT_EQ(welcomeState(), 3);
        EXPECT_FALSE(passwordInFile());
        // The administrator of the first start counts as created.
        EXPECT_EQ(fake().calls(QStringLiteral("setup.addUser")).size(), 1);
        // The welcome row and the one admin, with no second admin stored.
        EXPECT_EQ(userRows.size(), 2);
    }
}

// Two cores starting on one database with the same file: whichever step
// the other pass took first, this pass ends the wizard and takes the
// password out of its file all the same.
TEST_F(IgnitionTest, AnotherCoresPassAheadOfThisOneStillEndsIt)
{
    // Which steps the other pass takes ahead of this one, through the twin flags in answer.
    const struct
    {
        const char *name;
        bool addsAdmin;
        bool removesWelcome;
    } rows[] = {
        {"administrator stored by the other pass", true, false},
        {"welcome account removed by the other pass", false, true},
        {"both", true, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        userRows = {{1, "yvwelcomewizard", "Administrator", "{}", 1, "", 1, "{}", "1"}};
        ASSERT_NO_FATAL_FAILURE(writeFile(kRequired));
        ASSERT_TRUE(db.setConfig(kWizardPath, {{"finished", false}}, QString()));
        fake().reset();
        fake().setInvokeHook([this](const FakeCall &call) { answer(call); });
        twinAddsAdmin = row.addsAdmin;
        twinRemovesWelcome = row.removesWelcome;

        // The ids are the same whichever step the other pass took, so neither its duplicate admin
        // nor its earlier removal counts as a failure.
        EXPECT_EQ(process(), (QList<quint64>{3369, 3374, 3375, 3376, 3372}));
        EXPECT_TRUE(wizardFinished());
        EXPECT_EQ(welcomeState(), 3);
        EXPECT_FALSE(passwordInFile());
        // When the other pass added the admin, the single admin row is its insert, not a second
        // one.
        EXPECT_EQ(userRows.size(), 2);
    }
}

TEST_F(IgnitionTest, AMissingConfigurationStoreMattersOnlyToAnImport)
{
    struct Case
    {
        const char *name;
        QByteArray file;
        QList<quint64> logs;
        bool finished;
    };
    // Without an import the start finishes; with one, the missing store makes it log the failure
    // id and leave the wizard open without storing the admin.
    const Case cases[] = {
        {"no import", kRequired, {3369, 3374, 3375, 3376, 3372}, true},
        {"import", kRequired + "[config]\nimport=import.json\n", {3369, 3374, 3375, 4035}, false},
    };
    // The import file is valid JSON and written once, so the import case fails on the missing
    // store and not on the file.
    QFile import(folder.filePath(QStringLiteral("import.json")));
    ASSERT_TRUE(import.open(QIODevice::WriteOnly));
    import.write(R"({"schema-version": 9, "config": {}})");
    import.close();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        userRows = {{1, "yvwelcomewizard", "Administrator", "{}", 1, "", 1, "{}", "1"}};
        ASSERT_TRUE(db.setConfig(kWizardPath, {{"finished", false}}, QString()));
        ASSERT_NO_FATAL_FAILURE(writeFile(c.file));

        EXPECT_EQ(process(), c.logs);
        EXPECT_EQ(wizardFinished(), c.finished);
        // Two rows only when the admin was stored.
        EXPECT_EQ(userRows.size(), c.finished ? 2 : 1);
    }
}

TEST_F(IgnitionTest, MissingServicesThrowOnceThereIsAFile)
{
    // An empty registry; noUsers holds a configuration database but no user feature.
    vrk::AssetMap empty;
    vrk::AssetMap noUsers;
    vrk::rest::BaseConfig otherParams;
    vrk::AssetMap otherAssets;
    vrk::rest::ServiceContext otherContext{&otherParams, &otherAssets};
    vrk::rest::ConfigDb otherDb(&otherContext, nullptr, QString());
    vrk::registerAsset(noUsers, &otherDb);
    struct Case
    {
        const char *name;
        vrk::AssetMap *registry;
        const char *missing;
    };
    // Each registry and the service name its exception message must contain; a null registry
    // counts as missing the configuration database.
    const Case cases[] = {
        {"no registry", nullptr, "configuration database"},
        {"empty registry", &empty, "configuration database"},
        {"no user feature", &noUsers, "user feature"},
    };
    ASSERT_NO_FATAL_FAILURE(writeFile(kRequired));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The settings take the case's registry; the lookup fails only once processing starts.
        auto settings = vrk::rest::openIgnitionSettings(path(), c.registry);
        try {
            vrk::rest::processIgnitionFile(*settings);
            // Reached only when processing returned without throwing.
            ADD_FAILURE() << "no exception";
        } catch (const vrk::Exception &e) {
            EXPECT_TRUE(e.message().contains(QLatin1String(c.missing))) << e.message().toStdString();
        }
        // Without a file there is nothing to look up.
        auto absent = vrk::rest::openIgnitionSettings(folder.filePath(QStringLiteral("absent.ini")), c.registry);
        // The same registry with no file must not throw.
        EXPECT_NO_THROW(vrk::rest::processIgnitionFile(*absent));
    }
}

// Root may write any file: the start that cannot take the password out runs
// as an unprivileged account in a child process.
TEST_F(IgnitionTest, APasswordThatCannotBeTakenOutIsReported)
{
    // Mode 0400, so a start running as the file's owner cannot write the file back.
    ASSERT_NO_FATAL_FAILURE(writeFile(kRequired));
    ASSERT_EQ(::chmod(QFile::encodeName(path()).constData(), 0400), 0);
    // As root the child switches to "nobody"; otherwise it stays the current user and account is
    // null.
    const passwd *account = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
    if (::geteuid() == 0) {
        ASSERT_NE(account, nullptr);
        // Folder and file are handed to that account, so the child finds them owned by itself, as
        // a non-root run does.
        ASSERT_EQ(::chown(QFile::encodeName(folder.path()).constData(), account->pw_uid, account->pw_gid), 0);
        ASSERT_EQ(::chown(QFile::encodeName(path()).constData(), account->pw_uid, account->pw_gid), 0);
    }
    // EXPECT_EXIT runs the start in a child process, so the dropped privileges never reach the
    // test process; the child's exit code carries the result.
    EXPECT_EXIT(::_exit(unprivilegedStart(account)),
        ::testing::ExitedWithCode(0), "");
}

} // namespace
