// The ignition file on the real dbpg module, settings store, user feature and
// configuration store: from a file and the state of an earlier start to the
// log lines, the administrator, the session cookie document, the wizard, the
// welcome account and what is left in the file.

#include "common/log/qstring_printer.h"
#include "common/rest/users/ignition.h"
#include "common/rest/users/users_pg_fixture.h"
#include "common/schemaconfig/import_fixture.h"
#include "common/schemaconfig/schemadb.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <functional>
#include <ostream>
#include <memory>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using vrk::rest::User;

// The password in every file's [user] block; the test checks it never appears in captured log text
// and that the stored administrator matches it.
const QString kPassword = QStringLiteral("Ignition-Pass1");
// The welcome account whose status each row checks after the start.
const QString kWelcome = QStringLiteral("yvwelcomewizard");

// The four required keys.
#define REQUIRED "eula=true\n[user]\nname=admin\npassword=Ignition-Pass1\nemail=admin@example.org\n"

// Permission defaults for the users start: one resource "users" and a role "auditor" with only
// read on it, so one row can store an existing admin holding the auditor role alone.
vrk::rest::PermissionDefaults permissionTable()
{
    vrk::rest::PermissionDefaults table;
    table.resources << vrk::rest::PermissionResource{"users", "Users", "Group"};
    table.roles << vrk::rest::DefaultRole{"auditor", "Auditor", {{"users", QStringList{"read"}}}};
    return table;
}

// Declared ahead so that a row's prepare step can take the fixture.
class IgnitionPg;

// One start scenario: the inputs first, then the outcomes read after the checked start.
struct IgnitionRow
{
    const char *name;
    // Processed first when set: the state the checked start finds.
    const char *earlierFile;
    // The file of the checked start; null keeps what the earlier start left.
    const char *file;
    // Sets up import files, modes, owners or users; it runs before the earlier start when there is
    // one, otherwise after the checked file is written.
    std::function<void(IgnitionPg &)> prepare;
    // Rows that chown the file to another account; the test skips them unless the effective user
    // is root.
    bool needsRoot;

    // The ids of the common.ignition log entries of the checked start, in order.
    QList<quint64> logs;
    // Whether a user "admin" under directory 1 with status 1 and role id "1" exists afterwards.
    bool admin;
    // The SameSite value expected in the session cookie document; SetUp stores "None" before every
    // start.
    const char *sameSite;
    bool finished;
    // Status of the welcome account: the rows expect 1 when it stays and 3 once it is removed.
    int welcomeState;
    // Keys in the form fileKeys reports; the order is free, since both lists are sorted before
    // comparing.
    QStringList keysLeft;
    // Whether the stored configuration holds "R4", which the rows expect only where importNext
    // wrote the import file.
    bool imported;
};

// The keys of an INI file, read as text: settings objects of one process
// share what they read, which could hide a rewrite that failed.
QStringList fileKeys(const QString &path)
{
    // An unreadable file yields one marker key, so the comparison fails visibly instead of
    // matching an empty list.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {QStringLiteral("<unreadable>")};
    QStringList keys;
    QString section;
    // A line of the form [name] starts a section; any other line holding '=' gives one key, the
    // text before the first '='.
    for (const QByteArray &raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']')))
            section = line.mid(1, line.size() - 2);
        else if (line.contains(QLatin1Char('=')))
            keys << (section.isEmpty() || section == QLatin1String("General") ? QString() : section + QLatin1Char('/'))
                        + line.section(QLatin1Char('='), 0, 0).trimmed();
    }
    // Sorted so that the comparison ignores the order of lines in the file.
    keys.sort();
    return keys;
}

// Lets gtest print a row by its name in failure messages instead of as raw bytes.
void PrintTo(const IgnitionRow &row, std::ostream *out)
{
    *out << row.name;
}

// Runs each row on the real database module, with a users start, a schema configuration store and
// a registry that the ignition code looks services up in.
class IgnitionPg : public test::UsersPgFixture, public ::testing::WithParamInterface<IgnitionRow>
{
public:
    IgnitionPg() : UsersPgFixture(QStringLiteral("ignition")) {}

    // Order matters: the base setup comes first, then the users start, then the schema database,
    // which is connected to the store and loads the latest configuration; only after that does the
    // registry get the database and the store.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(UsersPgFixture::SetUp());
        ASSERT_TRUE(folder.isValid());
        start = std::make_unique<test::UsersStart>(&manager, configDirectory.path(), permissionTable());
        schemaDb.setup(&manager);
        vrk::schemaconfig::connectStoreToDatabase(store, schemaDb);
        schemaDb.loadLatestConfiguration(store);
        // Asserts that the load has finished before any start can read the store.
        ASSERT_TRUE(store.waitForConfigurationLoaded(0));
        vrk::registerAsset(registry, &start->db);
        vrk::registerAsset<vrk::schemaconfig::SchemaConfig>(registry, &store);
        // Not the default, so that writing "Lax" shows.
        ASSERT_TRUE(
            start->db.setConfig(QStringLiteral("/admin/config/sessioncookie"), {{"samesite", "None"}}, QString()));
    }

    QString path() const { return folder.filePath(QStringLiteral("ignition.ini")); }

    // Truncates and fully writes the file, then sets owner read and write only (0600); rows that
    // test other modes or owners change this in their prepare step.
    void writeFile(const QString &name, const QByteArray &content)
    {
        QFile file(folder.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(content), content.size());
        file.close();
        ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }

    // Each call opens a new settings object on the file and the registry and processes it once,
    // like one start.
    void process()
    {
        auto settings = vrk::rest::openIgnitionSettings(path(), &registry);
        vrk::rest::processIgnitionFile(*settings);
    }

    // Looks a user up by name under directory id 1; the admin check treats id 0 as no such user.
    User userUnderLocal(const QString &name) { return start->users.getUserByNameUnderDirectory(name, 1); }
    QString roleId(const QString &name)
    {
        // Only fixed role names from this file are put into the query; the caller asserts that the
        // result is not empty.
        const QString sql = QStringLiteral("SELECT id FROM setup.roles WHERE name = '%1'").arg(name);
        return pg().query(dbname, sql).value(0).value(0);
    }

    // Holds ignition.ini and any import file, so a bare import name such as import.json resolves
    // beside the ignition file.
    QTemporaryDir folder;
    std::unique_ptr<test::UsersStart> start;
    vrk::schemaconfig::SchemaDB schemaDb;
    // The store begins with importDocument; a successful import of importNextDocument is what
    // brings in "R4".
    test::ImportStore store{test::importDocument()};
    vrk::AssetMap registry;
};

// Writes the next import document as compact JSON under the name the rows' [config] import key
// gives.
void importNext(IgnitionPg &t)
{
    t.writeFile(QStringLiteral("import.json"), test::compactJson(test::importNextDocument()).toUtf8());
}

// The keys of REQUIRED as fileKeys names them.
const QStringList kAllKeys{"eula", "user/email", "user/name", "user/password"};
// What a successful start leaves: every required key except the password.
const QStringList kKeysWithoutPassword{"eula", "user/email", "user/name"};

// A row with both earlierFile and a null file, such as SecondStartAfterSuccess, runs its prepare
// before the earlier start and then checks a second start on the file the first one rewrote.
const IgnitionRow kRows[] = {
    {"EulaFalse", nullptr, "eula=false\n[user]\nname=admin\npassword=Ignition-Pass1\nemail=admin@example.org\n", {},
     false, {3369, 3374, 4035}, false, "None", false, 1,
     {"eula", "user/email", "user/name", "user/password"}, false},
    {"EulaAbsent", nullptr, "[user]\nname=admin\npassword=Ignition-Pass1\nemail=admin@example.org\n", {}, false,
     {3369, 4035}, false, "None", false, 1, {"user/email", "user/name", "user/password"}, false},
    {"EmptyRequiredValue", nullptr, "eula=true\n[user]\nname=admin\npassword=\nemail=admin@example.org\n", {}, false,
     {3369, 4035}, false, "None", false, 1, kAllKeys, false},
    {"ExtraKey", nullptr, REQUIRED "[extra]\nkey=1\n", {}, false, {3369, 4035}, false, "None", false, 1,
     kAllKeys + QStringList{"extra/key"}, false},
    {"RequiredKeysOnly", nullptr, REQUIRED, {}, false, {3369, 3374, 3375, 3376, 3372}, true, "Lax", true, 3,
     kKeysWithoutPassword, false},
    {"InstallerKeysStay", nullptr, REQUIRED "[dbserver]\nhost=127.0.0.1\n[global]\ninstance_name=one\n", {}, false,
     {3369, 3374, 3375, 3376, 3372}, true, "Lax", true, 3,
     kKeysWithoutPassword + QStringList{"dbserver/host", "global/instance_name"}, false},
    {"BadSameSite", nullptr, REQUIRED "[security]\nsession_cookie_samesite=Loose\n", {}, false,
     {3369, 3374, 3375, 3376, 4035}, true, "None", false, 1, kAllKeys + QStringList{"security/session_cookie_samesite"},
     false},
    {"SameSiteFixedAfterABadOne", REQUIRED "[security]\nsession_cookie_samesite=Loose\n",
     REQUIRED "[security]\nsession_cookie_samesite=Strict\n", {}, false, {3369, 3374, 3375, 3376, 3372}, true,
     "Strict", true, 3, kKeysWithoutPassword + QStringList{"security/session_cookie_samesite"}, false},
    {"ImportByBareFileName", nullptr, REQUIRED "[config]\nimport=import.json\n", importNext, false,
     {3369, 3374, 3375, 3377, 3376, 3372}, true, "Lax", true, 3, kKeysWithoutPassword + QStringList{"config/import"},
     true},
    {"ImportBrokenJson", nullptr, REQUIRED "[config]\nimport=import.json\n",
     [](IgnitionPg &t) { t.writeFile(QStringLiteral("import.json"), R"({"schema-version": 9, "config": )"); }, false,
     {3369, 3374, 3375, 4035}, false, "None", false, 1, kAllKeys + QStringList{"config/import"}, false},
    {"ImportJsonArray", nullptr, REQUIRED "[config]\nimport=import.json\n",
     [](IgnitionPg &t) { t.writeFile(QStringLiteral("import.json"), "[{\"schema-version\": 9}]"); }, false,
     {3369, 3374, 3375, 4035}, false, "None", false, 1, kAllKeys + QStringList{"config/import"}, false},
    {"ImportMissing", nullptr, REQUIRED "[config]\nimport=absent.json\n", {}, false, {3369, 3374, 3375, 4035}, false,
     "None", false, 1, kAllKeys + QStringList{"config/import"}, false},
    {"ImportIsAFolder", nullptr, REQUIRED "[config]\nimport=sub\n",
     [](IgnitionPg &t) { ASSERT_TRUE(QDir(t.folder.path()).mkdir(QStringLiteral("sub"))); }, false,
     {3369, 3374, 3375, 4035}, false, "None", false, 1, kAllKeys + QStringList{"config/import"}, false},
    {"SecondStartAfterSuccess", REQUIRED "[config]\nimport=import.json\n", nullptr, importNext, false, {3369, 3371},
     true, "Lax", true, 3, kKeysWithoutPassword + QStringList{"config/import"}, true},
    {"WritableByOthers", nullptr, REQUIRED,
     [](IgnitionPg &t) { ASSERT_EQ(::chmod(QFile::encodeName(t.path()).constData(), 0602), 0); }, false,
     {3369, 4035}, false, "None", false, 1, kAllKeys, false},
    {"WritableByGroup", nullptr, REQUIRED,
     [](IgnitionPg &t) { ASSERT_EQ(::chmod(QFile::encodeName(t.path()).constData(), 0620), 0); }, false,
     {3369, 4035}, false, "None", false, 1, kAllKeys, false},
    {"OwnedByAnotherAccount", nullptr, REQUIRED,
     [](IgnitionPg &t) {
         // Any account other than the test's own will do; a missing "nobody" fails the row.
         const passwd *nobody = ::getpwnam("nobody");
         ASSERT_NE(nobody, nullptr);
         // Both owner and group move to that account while the mode stays 0600.
         ASSERT_EQ(::chown(QFile::encodeName(t.path()).constData(), nobody->pw_uid, nobody->pw_gid), 0);
     },
     true, {3369, 4035}, false, "None", false, 1, kAllKeys, false},
    {"ExistingAdminWithoutAdministratorRole", nullptr, REQUIRED,
     [](IgnitionPg &t) {
         // The auditor role comes from permissionTable, stored by the users start.
         const QString auditor = t.roleId(QStringLiteral("auditor"));
         ASSERT_FALSE(auditor.isEmpty());
         QString error;
         // Stores "admin" under directory 1 with the auditor role only and another password and
         // email, so the start finds the name taken by a user the row does not count as the
         // administrator.
         ASSERT_NE(t.start->users.createUser({{"directory_id", 1}, {"name", "admin"}, {"display_name", "Admin"},
                                              {"roles", QStringList{auditor}}, {"password", "Other-Pass2"},
                                              {"email", "other@example.org"}},
                                             error),
                   0u)
             << error.toStdString();
     },
     false, {3369, 3374, 3375, 4035}, false, "None", false, 1, kAllKeys, false},
    {"AdminNamedAsTheWelcomeAccount", nullptr,
     "eula=true\n[user]\nname=yvwelcomewizard\npassword=Ignition-Pass1\nemail=admin@example.org\n", {}, false,
     {3369, 3374, 3375, 4035}, false, "None", false, 1, kAllKeys, false},
};

TEST_P(IgnitionPg, FileAndStartGiveTheirOutcome)
{
    const IgnitionRow &row = GetParam();
    // needsRoot rows chown the file, which needs root.
    if (row.needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "changing a file's owner needs root";
    // The earlier start runs without log capture, so its entries never count toward row.logs.
    if (row.earlierFile) {
        ASSERT_NO_FATAL_FAILURE(writeFile(QStringLiteral("ignition.ini"), row.earlierFile));
        if (row.prepare) {
            ASSERT_NO_FATAL_FAILURE(row.prepare(*this));
        }
        process();
    }
    // A null file keeps the content the earlier start left, which may already have lost its
    // password.
    if (row.file) {
        ASSERT_NO_FATAL_FAILURE(writeFile(QStringLiteral("ignition.ini"), row.file));
    }
    // For single-start rows prepare runs after the write, so a chmod or chown acts on the file
    // just written.
    if (row.prepare && !row.earlierFile) {
        ASSERT_NO_FATAL_FAILURE(row.prepare(*this));
    }

    // The capture covers only the checked start.
    test::LogCapture capture;
    process();

    QList<quint64> logs;
    for (const test::LogEntry &entry : capture.entries()) {
        // Only entries of the ignition category count, and each of them must carry no fields.
        if (entry.category == QLatin1String("common.ignition")) {
            logs << entry.id;
            EXPECT_TRUE(entry.fields.isEmpty()) << entry.id;
        }
    }
    EXPECT_EQ(logs, row.logs);
    // The password must not appear anywhere in the joined log text, in any category.
    EXPECT_FALSE(capture.joined().contains(kPassword));

    const User admin = userUnderLocal(QStringLiteral("admin"));
    // An admin counts only when present, in status 1 and holding role id "1"; the admin with only
    // the auditor role fails this.
    const bool adminPresent = admin.id != 0 && admin.status == 1 && admin.roles.contains(QStringLiteral("1"));
    EXPECT_EQ(adminPresent, row.admin);
    if (row.admin) {
        EXPECT_TRUE(vrk::rest::UserFeature::passwordMatches(admin.data, kPassword));
        EXPECT_EQ(admin.data.value("email").toString(), QStringLiteral("admin@example.org"));
    }
    // The document must be exactly one key: "Lax" where the start wrote its default, the file's
    // value where one was accepted, or the "None" SetUp stored.
    EXPECT_EQ(start->db.getConfig(QStringLiteral("/admin/config/sessioncookie")),
              (QVariantMap{{"samesite", QLatin1String(row.sameSite)}}));
    EXPECT_EQ(start->db.getConfig(QStringLiteral("/admin/welcome_wizard")).value("finished").toBool(), row.finished);
    EXPECT_EQ(userUnderLocal(kWelcome).status, row.welcomeState);
    QStringList keys = fileKeys(path());
    QStringList expectedKeys = row.keysLeft;
    expectedKeys.sort();
    EXPECT_EQ(keys, expectedKeys);
    // Compact JSON of the whole stored configuration, searched for the quoted key.
    EXPECT_EQ(test::compactJson(store.stored()).contains(QLatin1String("\"R4\"")), row.imported);
    // Taking the password out keeps the file's owner and mode.
    if (!row.keysLeft.contains(QStringLiteral("user/password"))) {
        // Mode bits masked with 07777 must be exactly 0600, and the owner must still be the
        // effective user.
        struct stat status;
        ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        EXPECT_EQ(status.st_uid, ::geteuid());
    }
}

// Names each instance after its row, so a failing row shows as
// Rows/IgnitionPg.FileAndStartGiveTheirOutcome/<name>.
INSTANTIATE_TEST_SUITE_P(Rows, IgnitionPg, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<IgnitionRow> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
