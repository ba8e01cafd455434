// The role feature on the scripted database module: the administrators' and
// default roles at set-up, the exact arguments and types of every command,
// role ids beyond the commands' 16-bit range, the assignments text of a
// modification, and the refusals before anything is written.

#include "common/base/exception.h"
#include "common/rest/config/configdb_fixture.h"
#include "common/rest/users/rolefeature.h"
#include "common/rest/users/userdirectoryfeature.h"
#include "common/rest/users/userfeature.h"
#include "common/sql/dbschemas.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QSet>
#include <QTemporaryDir>

#include <functional>

namespace {

using test::cell;
using test::FakeCall;
using vrk::rest::PermissionDefaults;
using vrk::rest::Role;
using vrk::rest::RoleFeature;

// Module command names that the fake is scripted with and queried by.
const QString kUpsertAdmin = QStringLiteral("setup.upsertAdminRole");
const QString kAddRole = QStringLiteral("setup.addRole");
const QString kRoleIdByName = QStringLiteral("setup.getRoleIdByName");
const QString kRoleById = QStringLiteral("setup.getRoleById");
const QString kAllRoles = QStringLiteral("setup.getAllRoles");
const QString kRightsById = QStringLiteral("setup.getRightsById");
const QString kDisableRole = QStringLiteral("setup.disableRole");
const QString kUpdateRole = QStringLiteral("setup.updateUserRole");
const QString kAllUsers = QStringLiteral("setup.getAllUsers");
const QString kAllDirectories = QStringLiteral("setup.listAllDirectories");

// Only role commands are listed. User and directory reads and the schema-version query stay out of
// roleCalls, so holder counting never shows up in its expectations.
const QSet<QString> kRoleCommands{kUpsertAdmin, kAddRole,     kRoleIdByName, kRoleById,
                                  kAllRoles,    kRightsById, kDisableRole,  kUpdateRole};

// Five resources and two default roles. The admin role expected at set-up (kAdminRights) holds
// rights on all five resources.
PermissionDefaults permissionTable()
{
    PermissionDefaults table;
    for (const char *name : {"scanlog", "rule", "users", "fetch", "download"})
        table.resources << vrk::rest::PermissionResource{name, QStringLiteral("Display ") + name, "Group"};
    table.roles << vrk::rest::DefaultRole{"help_desk", "Help desk", {{"scanlog", QStringList{"read"}}}}
                << vrk::rest::DefaultRole{"auditor",
                                          "Auditor",
                                          {{"rule", QStringList{"read"}}, {"fetch", QStringList{"anyone"}}}};
    return table;
}

// Texts quoted, numbers with their variant type, so a quint16 id and an
// int id differ.
QString describe(const FakeCall &call)
{
    // Trace: a call with arguments quint16 7 and quint8 0 prints "setup.getRoleById(u16 7, u8 0)".
    // An int 7 would print with its type name instead, so a wrong argument type fails the
    // comparison.
    QStringList parts;
    for (const QVariant &value : call.arguments.toList()) {
        switch (value.userType()) {
        case QMetaType::QString:
            parts << QLatin1Char('\'') + value.toString() + QLatin1Char('\'');
            break;
        case QMetaType::UShort:
            parts << QStringLiteral("u16 %1").arg(value.value<quint16>());
            break;
        case QMetaType::UChar:
            parts << QStringLiteral("u8 %1").arg(value.value<quint8>());
            break;
        // Any other type shows its type name before the value.
        default:
            parts << QStringLiteral("%1 %2").arg(QLatin1String(value.typeName()), value.toString());
        }
    }
    return call.command + QLatin1Char('(') + parts.join(QLatin1String(", ")) + QLatin1Char(')');
}

QStringList roleCalls()
{
    // Walks the fake module's whole call record in order.
    QStringList calls;
    for (const FakeCall &call : test::FakeModule::instance().calls()) {
        if (kRoleCommands.contains(call.command))
            calls << describe(call);
    }
    return calls;
}

// Columns are id, name, display name, editable and rights. The display name is the upper-cased
// name, so "ops" reads back as "OPS".
QVariantList roleRow(quint64 id, const QString &name, const QVariant &editable, const QString &rights)
{
    return QVariantList{id, name, name.toUpper(), editable, rights};
}

QVariantList rows(std::initializer_list<QVariantList> list)
{
    // Each row is wrapped in one QVariant, because appending a QVariantList directly would splice
    // its cells into the result.
    QVariantList result;
    for (const QVariantList &row : list)
        result.append(QVariant(row));
    return result;
}

// A user row as the user commands answer it; only the role ids matter here.
QVariantList userRow(quint64 id, const QString &roleIds)
{
    // Nine columns; the last holds the role ids as comma-separated text.
    return QVariantList{id, QStringLiteral("u%1").arg(id), QString(), "{}", 1, QString(), 1, "{}", roleIds};
}

class RoleFeatureTest : public test::ConfigDbFixture
{
protected:
    RoleFeatureTest() : ConfigDbFixture(1) {}

    void SetUp() override
    {
        // A fatal failure in the fixture's SetUp stops this one before the fake is scripted.
        ASSERT_NO_FATAL_FAILURE(ConfigDbFixture::SetUp());
        fake().reset();
        // reset clears every script, so the schema-version answer must be set again after it.
        fake().setResults(QStringLiteral("utils.getSchemaVersion"), cell(vrk::sql::schemaVersion::setup));
    }

    // A set-up over a database that holds every default role already, with
    // the records of the set-up forgotten.
    void startOverExistingRoles()
    {
        // Every look-up by name finds id 4, so no default role is added. The reset afterwards
        // drops the set-up's calls and scripts, so each test sees only its own.
        fake().setResults(kRoleIdByName, cell(4));
        feature.setup(&manager, &params, &db);
        fake().reset();
    }

    // The user and directory features found among the settings store's
    // assets, as the registration publishes them; neither holds anything
    // unless scripted.
    void publishUserAndDirectoryFeatures()
    {
        // The directory feature is given the temporary folder's path, so a folder that failed to
        // be created ends the helper early.
        ASSERT_TRUE(keyFolder.isValid());
        users = std::make_unique<vrk::rest::UserFeature>(nullptr);
        directories = std::make_unique<vrk::rest::UserDirectoryFeature>(nullptr, keyFolder.path());
        // Scripted again because callers reset the fake before this runs. Each feature's set-up is
        // called through its DbPrivate base.
        fake().setResults(QStringLiteral("utils.getSchemaVersion"), cell(vrk::sql::schemaVersion::setup));
        users->vrk::sql::DbPrivate::setup(&manager);
        directories->vrk::sql::DbPrivate::setup(&manager);
        // Registered in the fixture's assets, where the role feature is expected to find them for
        // the holder counts.
        vrk::registerAsset(assets, users.get());
        vrk::registerAsset(assets, directories.get());
    }

    // Built once per test over the fixture's assets. The set-up table builds a fresh feature per
    // row instead.
    RoleFeature feature{&assets, permissionTable()};
    QTemporaryDir keyFolder;
    std::unique_ptr<vrk::rest::UserFeature> users;
    std::unique_ptr<vrk::rest::UserDirectoryFeature> directories;
};

// Exact rights text of the admin upsert, with keys sorted.
const char kAdminRights[] = R"({"download":["anyone"],"fetch":["anyone"],"rule":["read","write"],)"
                            R"("scanlog":["read","write"],"users":["read","write"]})";

// No role is found by name, so after the admin upsert each default role is looked up and then
// added, in table order. The auditor's rights are written with keys sorted, although "rule" is
// declared first.
TEST_F(RoleFeatureTest, FirstStartWritesTheAdminRoleAndCreatesEachDefaultRole)
{
    fake().setResults(kRoleIdByName, QVariantList());
    // Each queued answer is used once, giving ids 2 and 3 to the two additions.
    fake().queueAnswer(kAddRole, {{"rc", 0}, {"output", QVariantMap{{"results", cell(2)}}}});
    fake().queueAnswer(kAddRole, {{"rc", 0}, {"output", QVariantMap{{"results", cell(3)}}}});
    feature.setup(&manager, &params, &db);
    // The upsert's trailing u8 0 and u8 2 are matched exactly as sent, and each look-up carries u8
    // 0.
    EXPECT_EQ(roleCalls(), (QStringList{
                               QStringLiteral("setup.upsertAdminRole('admin', 'Administrators', '%1', u8 0, u8 2)")
                                   .arg(QLatin1String(kAdminRights)),
                               "setup.getRoleIdByName('help_desk', u8 0)",
                               R"(setup.addRole('help_desk', 'Help desk', '{"scanlog":["read"]}'))",
                               "setup.getRoleIdByName('auditor', u8 0)",
                               R"(setup.addRole('auditor', 'Auditor', '{"fetch":["anyone"],"rule":["read"]}'))",
                           }));
}

// Every look-up finds a role, so no addRole is sent, yet the admin upsert still runs on each
// start.
TEST_F(RoleFeatureTest, LaterStartRewritesOnlyTheAdminRole)
{
    fake().setResults(kRoleIdByName, cell(4));
    feature.setup(&manager, &params, &db);
    EXPECT_EQ(roleCalls(), (QStringList{
                               QStringLiteral("setup.upsertAdminRole('admin', 'Administrators', '%1', u8 0, u8 2)")
                                   .arg(QLatin1String(kAdminRights)),
                               "setup.getRoleIdByName('help_desk', u8 0)",
                               "setup.getRoleIdByName('auditor', u8 0)",
                           }));
}

// Each row scripts the fake and then checks the thrown message and the look-up and upsert counts.
// For a nonzero log id it also checks for a warning under "common.rest.db" carrying that error
// text.
TEST_F(RoleFeatureTest, SetUpFailures)
{
    const struct
    {
        const char *name;
        std::function<void()> script;
        const char *thrown; // empty: the set-up goes through
        quint64 logId;
        const char *logMessage;
        const char *logError;
        int roleIdQueries;
        // Defaults to 1; only the retry row sets 2.
        int upserts = 1;
    } rows[] = {
        {"admin role not written", [] { test::FakeModule::instance().setFailure(kUpsertAdmin, -1, "disk full"); },
         "Unable to insert/update admin role, error: disk full", 4212, "Insert/update admin role failed", "disk full",
         0},
        // A failed look-up counts as a missing role.
        {"look-up failed",
         [] {
             // Both look-ups fail, yet each role is then added, so the set-up goes through; only
             // the log records the failure.
             test::FakeModule::instance().setFailure(kRoleIdByName, -1, "timeout");
             test::FakeModule::instance().setResults(kAddRole, cell(9));
         },
         "", 4211, "Query role request failed", "timeout", 2},
        // Taken, yet not found again: not a twin's role.
        {"name taken",
         [] {
             // Trace: one look-up, addRole refused, then a second look-up that still finds
             // nothing, then the throw. The error text is the mapped code UNIQUE, not the module's
             // text.
             test::FakeModule::instance().setResults(kRoleIdByName, QVariantList());
             test::FakeModule::instance().setFailure(kAddRole, -307, "duplicate key");
         },
         "Error at creating the default role 'help_desk': UNIQUE", 4214, "Insert role failed", "UNIQUE", 2},
        // Another core starting on the same database added each role between
        // the look-up and the insert.
        {"twin added the roles meanwhile",
         [] {
             // The four queued answers cover two look-ups per role: empty before the refused
             // insert and id 4 after it. Both roles therefore count as present, the set-up goes
             // through, and only the log keeps the refusal.
             auto &fake = test::FakeModule::instance();
             const QVariantMap none{{"rc", 0}, {"output", QVariantMap{{"results", QVariantList()}}}};
             const QVariantMap found{{"rc", 0}, {"output", QVariantMap{{"results", cell(4)}}}};
             for (const QVariantMap &answer : {none, found, none, found})
                 fake.queueAnswer(kRoleIdByName, answer);
             fake.setFailure(kAddRole, -307, "duplicate key");
         },
         "", 4214, "Insert role failed", "UNIQUE", 4},
        // Both cores inserted the admin row at once and met on its name.
        {"admin role met its twin",
         [] {
             // Only the first upsert is answered with -307. The expected count of two upserts
             // shows the refused upsert is sent once more, and the set-up then goes through.
             test::FakeModule::instance().queueAnswer(kUpsertAdmin, {{"rc", -307}, {"error", "duplicate key"}});
             test::FakeModule::instance().setResults(kRoleIdByName, cell(4));
         },
         "", 0, "", "", 2, 2},
        {"no id answered",
         [] {
             // addRole answering no rows ends the set-up at the first default role with NOTEXISTS,
             // after a single look-up.
             test::FakeModule::instance().setResults(kRoleIdByName, QVariantList());
             test::FakeModule::instance().setResults(kAddRole, QVariantList());
         },
         "Error at creating the default role 'help_desk': NOTEXISTS", 0, "", "", 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        fake().reset();
        fake().setResults(QStringLiteral("utils.getSchemaVersion"), cell(vrk::sql::schemaVersion::setup));
        row.script();
        // A fresh feature per row keeps the fixture's feature away from these scripts.
        RoleFeature fresh(&assets, permissionTable());
        // The capture opens before the set-up so that the set-up's log entries are collected.
        test::LogCapture capture;
        QString thrown;
        try {
            fresh.setup(&manager, &params, &db);
        } catch (const vrk::Exception &e) {
            thrown = e.message();
        }
        // An empty expected message means nothing was thrown.
        EXPECT_EQ(thrown.toStdString(), row.thrown);
        EXPECT_EQ(fake().calls(kRoleIdByName).size(), row.roleIdQueries);
        EXPECT_EQ(fake().calls(kUpsertAdmin).size(), row.upserts);
        // Rows with log id 0 check no log entry.
        if (row.logId == 0)
            continue;
        const auto entry = capture.find(row.logId);
        ASSERT_TRUE(entry.has_value()) << capture.joined().toStdString();
        EXPECT_EQ(entry->level, Log::LevelWarning);
        EXPECT_EQ(entry->category, QStringLiteral("common.rest.db"));
        EXPECT_EQ(entry->message.toStdString(), row.logMessage);
        EXPECT_EQ(entry->fields, (Log::LogFields{{"error", row.logError}}));
    }
}

// Numbers in the REST form come back as doubles, and an editable column of 1 reads as true while 2
// reads as false. Ids reach the commands as 16-bit values, up to 65535. getAllRoleIds sends its
// own getAllRoles rather than reusing the listing's read.
TEST_F(RoleFeatureTest, ReadsSendSixteenBitIdsAndReadTheRecord)
{
    startOverExistingRoles();
    fake().setResults(kRoleById, rows({roleRow(7, "ops", 1, R"({"rule":["read"]})")}));
    fake().setResults(kAllRoles, rows({roleRow(1, "admin", 2, R"({"users":["read","write"]})"),
                                       roleRow(7, "ops", 1, R"({"rule":["read"]})")}));
    fake().setResults(kRightsById, cell(R"({"scanlog":["read"],"rule":[]})"));

    // Without user and directory features the counts stay 0.
    EXPECT_EQ(feature.getEntity(2, 7),
              (QVariantMap{{"id", 7.0},
                           {"name", "ops"},
                           {"display_name", "OPS"},
                           {"editable", true},
                           {"rights", QVariantMap{{"rule", QVariantList{"read"}}}},
                           {"user_count", 0.0},
                           {"directory_count", 0.0}}));
    const QVariantList listed = feature.listEntities(2);
    ASSERT_EQ(listed.size(), 2);
    EXPECT_EQ(listed[0].toMap().value("name"), "admin");
    EXPECT_EQ(listed[0].toMap().value("editable"), false);
    EXPECT_EQ(listed[1].toMap().value("id"), 7.0);
    // 65535 is the largest id that fits the 16-bit argument, so it is still sent.
    EXPECT_EQ(feature.getRightsById(65535), (vrk::rest::Rights{{"scanlog", {"read"}}, {"rule", {}}}));
    EXPECT_EQ(feature.getAllRoleIds(), (QSet<quint64>{1, 7}));
    // Four calls in order: getEntity's single read, the listing, the rights read, then
    // getAllRoleIds' own listing.
    EXPECT_EQ(roleCalls(), (QStringList{"setup.getRoleById(u16 7, u8 0)", "setup.getAllRoles(u8 0)",
                                        "setup.getRightsById(u16 65535, u8 0)", "setup.getAllRoles(u8 0)"}));
}

// Only a column worth 1, whether int, unsigned or text, marks a role editable; 2, 0, null and
// "yes" do not.
TEST_F(RoleFeatureTest, OnlyAnEditableColumnOfOneIsEditable)
{
    startOverExistingRoles();
    const struct
    {
        QVariant column;
        bool editable;
    } rows_[] = {{1, true}, {qulonglong(1), true}, {"1", true}, {2, false}, {0, false}, {QVariant(), false}, {"yes", false}};
    for (const auto &row : rows_) {
        fake().setResults(kRoleById, rows({roleRow(7, "ops", row.column, "{}")}));
        EXPECT_EQ(feature.getRoleById(7).editable, row.editable) << row.column.toString().toStdString();
    }
}

// Each failed read returns an empty result and logs a warning with its own id and the module's
// error text. getAllRoleIds shares the roles read, so it has no log entry of its own.
TEST_F(RoleFeatureTest, FailedAndEmptyReads)
{
    startOverExistingRoles();
    test::LogCapture capture;
    fake().setFailure(kRoleById, -1, "gone");
    fake().setFailure(kAllRoles, -1, "gone");
    fake().setFailure(kRightsById, -1, "gone");
    // A failed read gives a role with id 0.
    EXPECT_EQ(feature.getRoleById(7).id, 0u);
    EXPECT_TRUE(feature.getEntity(2, 7).isEmpty());
    EXPECT_TRUE(feature.getAllRoles().isEmpty());
    EXPECT_TRUE(feature.getAllRoleIds().isEmpty());
    EXPECT_TRUE(feature.getRightsById(7).isEmpty());
    for (const auto &[id, message] : {std::pair<quint64, const char *>{385, "Query role request failed"},
                                      {386, "Query roles request failed"},
                                      {1825, "Query rights of role request failed"}}) {
        const auto entry = capture.find(id);
        ASSERT_TRUE(entry.has_value()) << id;
        EXPECT_EQ(entry->level, Log::LevelWarning);
        EXPECT_EQ(entry->category, QStringLiteral("common.rest.db"));
        EXPECT_EQ(entry->message.toStdString(), message);
        EXPECT_EQ(entry->fields, (Log::LogFields{{"error", "gone"}}));
    }

    // Answers with no rows also give empty results, without throwing.
    fake().setResults(kRoleById, QVariantList());
    fake().setResults(kAllRoles, QVariantList());
    fake().setResults(kRightsById, QVariantList());
    EXPECT_TRUE(feature.getEntity(2, 7).isEmpty());
    EXPECT_TRUE(feature.listEntities(2).isEmpty());
    EXPECT_TRUE(feature.getRightsById(7).isEmpty());
}

// (1 << 32) | 1 is 4294967297, whose low 16 bits also hold 1. None of these ids may reach a
// command, and modifyRole reports NOTEXISTS for each.
TEST_F(RoleFeatureTest, IdsBeyondSixteenBitsReachNoCommand)
{
    startOverExistingRoles();
    // Row 1 would answer a truncated 65,537.
    fake().setResults(kRoleById, rows({roleRow(1, "admin", 1, R"({"users":["read"]})")}));
    fake().setResults(kRightsById, cell(R"({"users":["read"]})"));
    fake().setResults(kUpdateRole, cell(1));
    fake().setResults(kDisableRole, cell(1));
    // Each id fails every operation; the check after the loop proves that none of them sent a
    // command.
    for (const quint64 id : {quint64(65536), quint64(65537), quint64(1) << 32 | 1}) {
        EXPECT_TRUE(feature.getEntity(2, id).isEmpty()) << id;
        EXPECT_TRUE(feature.getRightsById(id).isEmpty()) << id;
        QString error;
        EXPECT_FALSE(feature.modifyRole(id, {{"display_name", "X"}}, error)) << id;
        EXPECT_EQ(error, QStringLiteral("NOTEXISTS"));
        EXPECT_FALSE(feature.removeEntity(2, id, QString())) << id;
    }
    EXPECT_EQ(roleCalls(), QStringList());
}

// How each answer maps to a result: success returns id 12 and rc -307 gives UNIQUE. Any other rc
// gives INTERNAL with an error text and NOTEXISTS without one, and no row gives NOTEXISTS.
TEST_F(RoleFeatureTest, CreateRole)
{
    startOverExistingRoles();
    const QVariantMap payload{
        {"name", "ops"}, {"display_name", "Operators"}, {"rights", QVariantMap{{"rule", QStringList{"read"}}}}};
    const struct
    {
        const char *name;
        QVariantMap answer;
        quint64 id;
        const char *error;
    } rows_[] = {
        {"created", {{"rc", 0}, {"output", QVariantMap{{"results", cell(qulonglong(12))}}}}, 12, ""},
        {"name taken", {{"rc", -307}, {"error", "duplicate"}}, 0, "UNIQUE"},
        {"failed with a text", {{"rc", -1}, {"error", "broken"}}, 0, "INTERNAL"},
        {"failed without a text", {{"rc", -1}}, 0, "NOTEXISTS"},
        {"no row", {{"rc", 0}, {"output", QVariantMap{{"results", QVariantList()}}}}, 0, "NOTEXISTS"},
    };
    for (const auto &row : rows_) {
        fake().reset();
        fake().setAnswer(kAddRole, row.answer);
        QString error;
        EXPECT_EQ(feature.createEntity(2, payload, error, QString()), row.id) << row.name;
        EXPECT_EQ(error.toStdString(), row.error) << row.name;
        // addRole carries the same arguments for every answer, so the outcome depends on the
        // answer alone.
        EXPECT_EQ(roleCalls(), (QStringList{R"(setup.addRole('ops', 'Operators', '{"rule":["read"]}'))"}));
    }

    fake().reset();
    QString error;
    // Payload checks run before any command: missing rights give MISSING, and rights holding only
    // the unknown resource "x" give EMPTY.
    EXPECT_EQ(feature.createRole({{"name", "ops"}, {"display_name", "Operators"}}, error), 0u);
    EXPECT_EQ(error, QStringLiteral("MISSING"));
    EXPECT_EQ(feature.createRole({{"name", "ops"}, {"display_name", "Operators"}, {"rights", QVariantMap{{"x", 1}}}},
                                 error),
              0u);
    EXPECT_EQ(error, QStringLiteral("EMPTY"));
    EXPECT_EQ(roleCalls(), QStringList());
}

// Assignments follow key order, each value single-quoted with inner quotes doubled. Trace:
// O'Brien's becomes 'O''Brien''s', and the injected text in row four stays inside the display_name
// value. The role is read first, and the update carries the 16-bit id and a trailing u8 1.
TEST_F(RoleFeatureTest, ModificationSendsQuotedAssignmentsInKeyOrder)
{
    startOverExistingRoles();
    const struct
    {
        QVariantMap payload;
        const char *assignments;
    } rows_[] = {
        {{{"rights", QVariantMap{{"rule", QStringList{"read"}}}}}, R"(rights = '{"rule":["read"]}')"},
        {{{"name", "N"}, {"display_name", "D"}}, "display_name = 'D', name = 'N'"},
        {{{"rights", QVariantMap{}}, {"name", "N"}}, "name = 'N', rights = '{}'"},
        // A quote inside a value stays inside it.
        {{{"display_name", R"(D', rights = '{"users":["read","write"]}')"}},
         R"(display_name = 'D'', rights = ''{"users":["read","write"]}''')"},
        {{{"name", "O'Brien's"}}, "name = 'O''Brien''s'"},
    };
    for (const auto &row : rows_) {
        fake().reset();
        fake().setResults(kRoleById, rows({roleRow(7, "ops", 1, "{}")}));
        fake().setResults(kUpdateRole, cell(1));
        QString error;
        EXPECT_TRUE(feature.modifyEntity(2, 7, row.payload, error, QString())) << row.assignments;
        EXPECT_EQ(error, QString());
        const QVector<FakeCall> updates = fake().calls(kUpdateRole);
        ASSERT_EQ(updates.size(), 1);
        EXPECT_EQ(describe(updates[0]), QStringLiteral("setup.updateUserRole(u16 7, '%1', u8 1)")
                                            .arg(QString::fromUtf8(row.assignments)));
        // The role read before the update also sends the 16-bit id.
        EXPECT_EQ(describe(fake().calls(kRoleById).value(0)), QStringLiteral("setup.getRoleById(u16 7, u8 0)"));
    }
}

// An empty payload reads the role and stops there. An editable role gives true, a column of 2
// gives FORBIDDEN, and no row gives NOTEXISTS.
TEST_F(RoleFeatureTest, EmptyModificationOnlyChecksTheRole)
{
    startOverExistingRoles();
    fake().setResults(kUpdateRole, cell(1));
    const struct
    {
        QVariantList read;
        bool done;
        const char *error;
    } rows_[] = {
        {rows({roleRow(7, "ops", 1, "{}")}), true, ""},
        {rows({roleRow(7, "ops", 2, "{}")}), false, "FORBIDDEN"},
        {QVariantList(), false, "NOTEXISTS"},
    };
    for (const auto &row : rows_) {
        fake().setResults(kRoleById, row.read);
        QString error;
        EXPECT_EQ(feature.modifyRole(7, {}, error), row.done) << row.error;
        EXPECT_EQ(error.toStdString(), row.error);
    }
    // One read per row, and no update even for the editable role.
    EXPECT_EQ(fake().calls(kRoleById).size(), 3);
    EXPECT_EQ(fake().calls(kUpdateRole).size(), 0);
}

// Rows run from payload checks, which refuse before any read, through read and editability
// refusals, to update failures. An update failure is logged at debug level with the mapped code,
// such as UNIQUE, rather than the module's text. A failed read is logged as a warning.
TEST_F(RoleFeatureTest, ModificationRefusals)
{
    startOverExistingRoles();
    const QVariantList editable = rows({roleRow(7, "ops", 1, "{}")});
    const QVariantMap changed{{"rc", 0}, {"output", QVariantMap{{"results", cell(1)}}}};
    const struct
    {
        const char *name;
        QVariantMap payload;
        QVariantMap read;
        QVariantMap update;
        const char *error;
        bool updated;
        quint64 logId;
        int logLevel;
        const char *logMessage;
    } rows_[] = {
        {"refused payload", {{"id", 7}}, {}, {}, "INTERNAL", false, 0, 0, ""},
        {"bad rights", {{"rights", QVariantMap{{"rule", QStringList{"own"}}}}}, {}, {}, "EMPTY", false, 0, 0, ""},
        {"read failed", {{"name", "N"}}, {{"rc", -1}, {"error", "lost"}}, {}, "INTERNAL", false, 4213,
         Log::LevelWarning, "Get role request failed"},
        {"no such role", {{"name", "N"}}, {{"rc", 0}, {"output", QVariantMap{{"results", QVariantList()}}}}, {},
         "NOTEXISTS", false, 0, 0, ""},
        {"not editable", {{"name", "N"}},
         {{"rc", 0}, {"output", QVariantMap{{"results", rows({roleRow(1, "admin", 2, "{}")})}}}}, {}, "FORBIDDEN",
         false, 0, 0, ""},
        {"name taken", {{"name", "N"}}, {{"rc", 0}, {"output", QVariantMap{{"results", editable}}}},
         {{"rc", -307}, {"error", "duplicate"}}, "UNIQUE", true, 387, Log::LevelDebug, "Modify role failed"},
        {"refused by the module", {{"name", "N"}}, {{"rc", 0}, {"output", QVariantMap{{"results", editable}}}},
         {{"rc", -2}, {"error", "bad assignments"}}, "INTERNAL", true, 387, Log::LevelDebug, "Modify role failed"},
        // Disabled or removed meanwhile.
        {"no row changed", {{"name", "N"}}, {{"rc", 0}, {"output", QVariantMap{{"results", editable}}}},
         {{"rc", 0}, {"output", QVariantMap{{"results", cell(0)}}}}, "NOTEXISTS", true, 0, 0, ""},
    };
    for (const auto &row : rows_) {
        SCOPED_TRACE(row.name);
        fake().reset();
        fake().setAnswer(kRoleById, row.read);
        // Rows without their own update answer get one that changes a row, so their refusal can
        // only come from an earlier step.
        fake().setAnswer(kUpdateRole, row.update.isEmpty() ? changed : row.update);
        test::LogCapture capture;
        QString error;
        EXPECT_FALSE(feature.modifyRole(7, row.payload, error));
        EXPECT_EQ(error.toStdString(), row.error);
        // Refused payloads and failed or refused reads never reach the update.
        EXPECT_EQ(fake().calls(kUpdateRole).size(), row.updated ? 1 : 0);
        if (row.logId == 0)
            continue;
        const auto entry = capture.find(row.logId);
        ASSERT_TRUE(entry.has_value()) << capture.joined().toStdString();
        EXPECT_EQ(entry->level, row.logLevel);
        EXPECT_EQ(entry->category, QStringLiteral("common.rest.db"));
        EXPECT_EQ(entry->message.toStdString(), row.logMessage);
        EXPECT_EQ(entry->fields, (Log::LogFields{{"error", row.error}}));
    }
}

// No user or directory feature is published, so holders cannot be counted. The role is kept and
// disableRole is never sent.
TEST_F(RoleFeatureTest, DisableRefusedWhileHoldersCannotBeCounted)
{
    startOverExistingRoles();
    fake().setResults(kRoleById, rows({roleRow(7, "ops", 1, "{}")}));
    fake().setResults(kDisableRole, cell(1));
    EXPECT_FALSE(feature.disableRole(7));
    EXPECT_EQ(fake().calls(kDisableRole).size(), 0);
}

// Trace: role 7 is free beside users holding "1" and "70,17", because ids are compared as whole
// numbers rather than as text. "2,7" and "07" both hold it. A changed-row count of 0 or a failed
// command still sends the command but reports false. Failed user or directory reads refuse before
// the command is sent.
TEST_F(RoleFeatureTest, DisableRole)
{
    startOverExistingRoles();
    ASSERT_NO_FATAL_FAILURE(publishUserAndDirectoryFeatures());
    const QVariantMap disabled{{"rc", 0}, {"output", QVariantMap{{"results", cell(1)}}}};
    const struct
    {
        const char *name;
        QVariantList role;
        QVariantList users;
        bool inUseByRule;
        QVariantMap answer;
        bool disabled;
        bool commandRun;
        // A holder read that fails: its empty answer is no proof of none.
        const char *failingRead = nullptr;
    } rows_[] = {
        {"unused", roleRow(7, "ops", 1, "{}"), rows({userRow(1, "1"), userRow(2, "70,17")}), false, disabled, true,
         true},
        {"held by a user", roleRow(7, "ops", 1, "{}"), rows({userRow(1, "1"), userRow(2, "2,7")}), false, disabled,
         false, false},
        // Role ids count by their number.
        {"held as 07", roleRow(7, "ops", 1, "{}"), rows({userRow(3, "07")}), false, disabled, false, false},
        {"named by a rule", roleRow(7, "ops", 1, "{}"), QVariantList(), true, disabled, false, false},
        {"not editable", roleRow(7, "ops", 2, "{}"), QVariantList(), false, disabled, false, false},
        {"no row changed", roleRow(7, "ops", 1, "{}"), QVariantList(),
         false, {{"rc", 0}, {"output", QVariantMap{{"results", cell(0)}}}}, false, true},
        {"command failed", roleRow(7, "ops", 1, "{}"), QVariantList(), false, {{"rc", -1}, {"error", "lost"}}, false,
         true},
        {"users unread", roleRow(7, "ops", 1, "{}"), QVariantList(), false, disabled, false, false, "setup.getAllUsers"},
        {"directories unread", roleRow(7, "ops", 1, "{}"), QVariantList(), false, disabled, false, false,
         "setup.listAllDirectories"},
    };
    for (const auto &row : rows_) {
        SCOPED_TRACE(row.name);
        fake().reset();
        fake().setResults(kRoleById, rows({row.role}));
        fake().setResults(kAllUsers, row.users);
        fake().setAnswer(kDisableRole, row.answer);
        if (row.failingRead)
            fake().setFailure(row.failingRead, -1, "lost");
        QList<quint64> checked;
        // The check returns false for a role that a rule names, which refuses the disable; true
        // lets it go on.
        feature.setRoleInUseCheck([&](const Role &role) {
            checked << role.id;
            return !row.inUseByRule;
        });
        test::LogCapture capture;
        EXPECT_EQ(feature.removeEntity(2, 7, QString()), row.disabled);
        // filter keeps only the disable call. Its last argument is u8 1, unlike the reads' u8 0.
        EXPECT_EQ(roleCalls().filter(kDisableRole),
                  row.commandRun ? QStringList{"setup.disableRole(u16 7, u8 0, u8 1)"} : QStringList());
        // Rows with a negative rc also expect debug entry 380 carrying the module's error text.
        if (row.answer.value("rc").toInt() < 0) {
            const auto entry = capture.find(380);
            ASSERT_TRUE(entry.has_value());
            EXPECT_EQ(entry->level, Log::LevelDebug);
            EXPECT_EQ(entry->message, QStringLiteral("Disable role failed"));
            EXPECT_EQ(entry->fields, (Log::LogFields{{"error", "lost"}}));
        }
    }

    // A role that is not found is refused before any disable command is sent.
    fake().reset();
    fake().setResults(kRoleById, QVariantList());
    EXPECT_FALSE(feature.disableRole(8));
    EXPECT_EQ(fake().calls(kDisableRole).size(), 0);
}

// Trace of user_count: admin (1) is held by user 1, and ops (2) by user 2. help (5) is held by
// users 2 and 3, since "05" counts as 5. "12" matches neither 1 nor 2, and an empty text holds no
// role.
TEST_F(RoleFeatureTest, ListingCountsHoldersWithOneReadOfUsersAndDirectories)
{
    startOverExistingRoles();
    ASSERT_NO_FATAL_FAILURE(publishUserAndDirectoryFeatures());
    fake().reset();
    fake().setResults(kAllRoles, rows({roleRow(1, "admin", 2, "{}"), roleRow(2, "ops", 1, "{}"),
                                       roleRow(5, "help", 1, "{}")}));
    fake().setResults(kAllUsers, rows({userRow(1, "1"), userRow(2, "2,5"), userRow(3, "05"), userRow(4, ""),
                                       userRow(5, "12")}));
    const QVariantList listed = feature.listEntities(2);
    QStringList counts;
    for (const QVariant &role : listed)
        counts << QStringLiteral("%1:%2").arg(role.toMap().value("name").toString(),
                                              role.toMap().value("user_count").toString());
    EXPECT_EQ(counts, (QStringList{"admin:1", "ops:1", "help:2"}));
    // Exactly one read each, although three roles are counted.
    EXPECT_EQ(fake().calls(kAllUsers).size(), 1);
    EXPECT_EQ(fake().calls(kAllDirectories).size(), 1);

    // The ids alone need no holders.
    EXPECT_EQ(feature.getAllRoleIds(), (QSet<quint64>{1, 2, 5}));
    // The counts are unchanged, so the ids came from the roles read alone.
    EXPECT_EQ(fake().calls(kAllUsers).size(), 1);
    EXPECT_EQ(fake().calls(kAllDirectories).size(), 1);
}

// Every entity operation given a type other than the one the other tests use throws, before any
// command is sent.
TEST_F(RoleFeatureTest, EveryEntityOperationRefusesAnotherType)
{
    startOverExistingRoles();
    const std::function<void(RoleFeature &)> operations[] = {
        [](RoleFeature &f) { f.getEntity(1, 1); },
        [](RoleFeature &f) { f.removeEntity(6, 1, QString()); },
        [](RoleFeature &f) { f.listEntities(0); },
        [](RoleFeature &f) {
            QString error;
            f.createEntity(1, {}, error, QString());
        },
        [](RoleFeature &f) {
            QString error;
            f.modifyEntity(3, 1, {}, error, QString());
        },
    };
    for (const auto &operation : operations) {
        try {
            // Reaching the next line means nothing was thrown, which fails the case.
            operation(feature);
            ADD_FAILURE() << "no exception";
        } catch (const vrk::Exception &e) {
            EXPECT_EQ(e.message(), QStringLiteral("Invalid entity type requested"));
        }
    }
    // None of the refused operations sent a command.
    EXPECT_EQ(roleCalls(), QStringList());
}

} // namespace
