#include "common/audit/auditlog.h"
#include "support/fake_dbpg_fixture.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonDocument>

using vrk::audit::AuditLog;

namespace {

const QString kInsert = QStringLiteral("audit.insertLog");

class AuditLogTest : public test::FakeDbpgFixture
{
protected:
    AuditLogTest() : FakeDbpgFixture(4) {}

    void SetUp() override
    {
        FakeDbpgFixture::SetUp();
        fake().setResults(QStringLiteral("utils.getSchemaVersion"), QVariantList{QVariant(QVariantList{3})});
        audit.setup(&manager);
        fake().reset();
    }

    AuditLog audit;
};

TEST_F(AuditLogTest, InsertLogWritesTheEightValuesInOrder)
{
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    audit.insertLog(QStringLiteral("update"), QStringLiteral("Engine (1.2)"), QStringLiteral("engine"), 0,
                    QStringLiteral("Activated version 1.2"), QStringLiteral("localhost"));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    const auto calls = fake().calls(kInsert);
    ASSERT_EQ(calls.size(), 1);
    const QVariantList v = calls[0].arguments.toList();
    ASSERT_EQ(v.size(), 8);
    const int types[] = {QMetaType::UChar,   QMetaType::QString,  QMetaType::QString, QMetaType::QString,
                         QMetaType::QString, QMetaType::LongLong, QMetaType::Int,     QMetaType::QString};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(v[i].userType(), types[i]) << "value " << i + 1;
    EXPECT_EQ(v[0].toInt(), 4);
    EXPECT_EQ(v[1], "update");
    EXPECT_EQ(v[2], "Engine (1.2)");
    EXPECT_EQ(v[3], "engine");
    EXPECT_EQ(v[4], "Activated version 1.2");
    EXPECT_GE(v[5].toLongLong(), before);
    EXPECT_LE(v[5].toLongLong(), after);
    EXPECT_EQ(v[6].toInt(), 0);
    EXPECT_EQ(v[7], "localhost");
    EXPECT_FALSE(calls[0].lowPriority);
}

TEST_F(AuditLogTest, FailedInsertIsLoggedAndDropped)
{
    test::LogCapture capture;
    fake().setFailure(kInsert, -1, QStringLiteral("disk full"));
    audit.insertLog(QStringLiteral("config"), QStringLiteral("user"), QStringLiteral("update"), 0, QStringLiteral("[]"),
                    QStringLiteral("admin"));
    const auto line = capture.find(828);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, Log::LevelWarning);
    EXPECT_EQ(line->category, "common.audit.db");
    EXPECT_EQ(line->message, "Can't write audit log item");
    EXPECT_EQ(line->field(QStringLiteral("error")), "disk full");
}

TEST_F(AuditLogTest, WriteConfigAudit)
{
    test::LogCapture capture;
    audit.writeConfigAudit(QStringLiteral("role"), QStringLiteral("update"), QStringLiteral("admin"), {});
    EXPECT_TRUE(fake().calls(kInsert).isEmpty());
    const auto line = capture.find(1811);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, Log::LevelDebug);
    EXPECT_EQ(line->category, "audit.config");
    EXPECT_EQ(line->message, "Trying to write audit without modification");
    EXPECT_EQ(line->field(QStringLiteral("type")), "role");

    const QVariantList changes{QVariant(QVariantList{QStringLiteral("role name"), QStringLiteral("a"), QStringLiteral("b")})};
    audit.writeConfigAudit(QStringLiteral("role"), QStringLiteral("update"), QStringLiteral("admin"), changes);
    const auto calls = fake().calls(kInsert);
    ASSERT_EQ(calls.size(), 1);
    const QVariantList v = calls[0].arguments.toList();
    EXPECT_EQ(v[1], "config");
    EXPECT_EQ(v[2], "role");
    EXPECT_EQ(v[3], "update");
    EXPECT_EQ(v[4], R"([["role name","a","b"]])");
    EXPECT_EQ(v[7], "admin");
}

struct MaskCase
{
    const char *title;
    QString type;
    QString key;
    QVariant oldValue;
    QVariant newValue;
    QString oldText;
    QString newText;
};

class DescribeConfigChange : public AuditLogTest, public ::testing::WithParamInterface<MaskCase>
{
};

const QVariantMap ldapOld{{"client_secret", "s1"}, {"name", "north"}};
const QVariantMap ldapNew{{"client_secret", "s2"}, {"name", "south"}};

INSTANTIATE_TEST_SUITE_P(
    Masking, DescribeConfigChange,
    ::testing::Values(
        MaskCase{"UserPassword", "user", "password", "old-pw", "new-pw", "***", "***"},
        MaskCase{"UserApiKey", "user", "api_key", "k1", "k2", "***", "***"},
        MaskCase{"UserPlainValue", "user", "email", "a@x", "b@x", "a@x", "b@x"},
        MaskCase{"LdapMap", "LDAP", "oidc", ldapOld, ldapNew, R"({"client_secret":"***","name":"north"})",
                 R"({"client_secret":"***","name":"south"})"},
        MaskCase{"DirectoryList", "directory", "servers", QVariantList{"a"}, QVariantList{"a", "b"}, R"(["a"])",
                 R"(["a","b"])"},
        // Every type is masked, so a role's or a setting's secret stays hidden too.
        MaskCase{"RolePassword", "role", "password", "p1", "p2", "***", "***"},
        MaskCase{"SettingsMailPassword", "settings", "mail",
                 QVariantMap{{"smtp", QVariantMap{{"password", "p1"}, {"host", "h"}}}},
                 QVariantMap{{"smtp", QVariantMap{{"password", "p2"}, {"host", "h"}}}},
                 R"({"smtp":{"host":"h","password":"***"}})", R"({"smtp":{"host":"h","password":"***"}})"},
        MaskCase{"SettingsDottedProxyPassword", "settings", "proxy.password", "p1", "p2", "***", "***"},
        MaskCase{"SettingsNumber", "settings", "scan.timeout", 5, 6, "5", "6"},
        // Names the protocol dump and the database log always hid.
        MaskCase{"SettingsPass", "settings", "mail", QVariantMap{{"pass", "p1"}, {"host", "h"}},
                 QVariantMap{{"pass", "p2"}, {"host", "h"}}, R"({"host":"h","pass":"***"})",
                 R"({"host":"h","pass":"***"})"},
        MaskCase{"SettingsPwd", "settings", "db.pwd", "p1", "p2", "***", "***"},
        MaskCase{"SettingsApikey", "settings", "feed", QVariantList{QVariantMap{{"apikey", "k1"}}},
                 QVariantList{QVariantMap{{"apikey", "k2"}}}, R"([{"apikey":"***"}])", R"([{"apikey":"***"}])"},
        MaskCase{"SettingsCredentials", "settings", "proxy",
                 QVariantMap{{"credentials", QVariantMap{{"user", "u"}, {"secret", "s1"}}}},
                 QVariantMap{{"credentials", QVariantMap{{"user", "u"}, {"secret", "s2"}}}},
                 R"({"credentials":"***"})", R"({"credentials":"***"})"},
        MaskCase{"NewKey", "role", "name", QVariant(), "r", "", "r"}),
    [](const ::testing::TestParamInfo<MaskCase> &info) { return std::string(info.param.title); });

TEST_P(DescribeConfigChange, MasksLogsAndReturnsTheEntry)
{
    const MaskCase &c = GetParam();
    test::LogCapture capture;
    QVariantMap oldValues;
    if (c.oldValue.isValid())
        oldValues.insert(c.key, c.oldValue);
    const QVariantList changes = audit.describeConfigChange(c.type, 42, {{c.key, c.newValue}}, QStringLiteral("item"),
                                                            QStringLiteral("admin"), oldValues, QStringLiteral("update"));
    ASSERT_EQ(changes.size(), 1);
    const QVariantList entry = changes[0].toList();
    ASSERT_EQ(entry.size(), 3);
    EXPECT_EQ(entry[0], QStringLiteral("item ") + c.key);
    EXPECT_EQ(vrk::audit::valueText(entry[1]), c.oldText);
    EXPECT_EQ(vrk::audit::valueText(entry[2]), c.newText);

    const auto line = capture.find(1810);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, Log::LevelInfo);
    EXPECT_EQ(line->category, "audit.config");
    EXPECT_EQ(line->message, "Configuration change");
    QStringList keys;
    for (const auto &f : line->fields)
        keys << f.first;
    EXPECT_EQ(keys, (QStringList{"type", "action", "id", "item", "parameter", "old", "new", "user"}));
    EXPECT_EQ(line->field(QStringLiteral("id")), "42");
    EXPECT_EQ(line->field(QStringLiteral("old")), c.oldText);
    EXPECT_EQ(line->field(QStringLiteral("new")), c.newText);

    // No secret reaches the audit record either.
    audit.writeConfigAudit(c.type, QStringLiteral("update"), QStringLiteral("admin"), changes);
    const QString description = fake().calls(kInsert).last().arguments.toList().value(4).toString();
    for (const char *secret : {"old-pw", "new-pw", "k1", "k2", "s1", "s2", "p1", "p2"})
        EXPECT_FALSE(description.contains(QLatin1String(secret))) << description.toStdString();
}

TEST_F(AuditLogTest, UnchangedAndRemovedKeysGiveNothing)
{
    test::LogCapture capture;
    const QVariantList changes = audit.describeConfigChange(
        QStringLiteral("role"), 1, {{"same", 1}, {"changed", 2}}, QStringLiteral("r"), QStringLiteral("u"),
        {{"same", 1}, {"changed", 1}, {"gone", 3}}, QStringLiteral("update"));
    ASSERT_EQ(changes.size(), 1);
    EXPECT_EQ(changes[0].toList()[0], "r changed");
    int lines = 0;
    for (const auto &e : capture.entries())
        lines += e.id == 1810;
    EXPECT_EQ(lines, 1);
}

// A change is decided on JSON values: QVariant's == takes 1 for true and "1"
// for 1, and such a change went unrecorded.
struct ChangeRow
{
    const char *title;
    QVariant oldValue;
    QVariant newValue;
    bool recorded;
};

void PrintTo(const ChangeRow &row, std::ostream *out)
{
    *out << row.title;
}

class RecordedChange : public AuditLogTest, public ::testing::WithParamInterface<ChangeRow>
{
};

INSTANTIATE_TEST_SUITE_P(
    JsonValues, RecordedChange,
    ::testing::Values(ChangeRow{"NumberToBool", 1, true, true}, ChangeRow{"ZeroToFalse", 0, false, true},
                      ChangeRow{"TextToNumber", QStringLiteral("1"), 1, true},
                      ChangeRow{"NumberToText", 5, QStringLiteral("5"), true},
                      ChangeRow{"NestedNumberToBool", QVariantMap{{"on", 1}}, QVariantMap{{"on", true}}, true},
                      ChangeRow{"IntegerToEqualDouble", 7, 7.0, false},
                      ChangeRow{"SameText", QStringLiteral("a"), QStringLiteral("a"), false},
                      ChangeRow{"ListAndTextList", QVariantList{"a"}, QStringList{"a"}, false}),
    [](const ::testing::TestParamInfo<ChangeRow> &info) { return std::string(info.param.title); });

TEST_P(RecordedChange, OnlyWhenTheJsonValueDiffers)
{
    const ChangeRow &row = GetParam();
    test::LogCapture capture;
    const QVariantList changes = audit.describeConfigChange(
        QStringLiteral("settings"), 1, {{"k", row.newValue}}, QStringLiteral("item"), QStringLiteral("admin"),
        {{"k", row.oldValue}}, QStringLiteral("update"));
    EXPECT_EQ(changes.size(), row.recorded ? 1 : 0);
    EXPECT_EQ(capture.contains(1810), row.recorded);
}

// A value wrapped in `levels` maps under "n": it sits at that depth.
QVariant nested(int levels, const QVariant &leaf)
{
    QVariant value = leaf;
    for (int i = 0; i < levels; ++i)
        value = QVariantMap{{QStringLiteral("n"), value}};
    return value;
}

// Masking looks 32 levels deep; anything deeper is hidden whatever its key,
// in the log line and in the stored row alike.
TEST_F(AuditLogTest, ValuesBeyondTheDepthLimitAreMasked)
{
    struct Case
    {
        const char *title;
        QVariant value;
        const char *leafText;
        bool shown;
    };
    const QVariant secretLeaf = QVariantMap{{"password", "deep-pw"}, {"note", "deep-note"}};
    const Case cases[] = {
        {"text at the limit", nested(32, "deep-note"), "deep-note", true},
        {"text beyond the limit", nested(33, "deep-note"), "deep-note", false},
        {"map beyond the limit", nested(33, secretLeaf), "deep-note", false},
        {"list beyond the limit", nested(32, QVariantList{"deep-note"}), "deep-note", false},
        {"secret far beyond the limit", nested(60, secretLeaf), "deep-pw", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        test::LogCapture capture;
        fake().reset();
        const QVariantList changes = audit.describeConfigChange(QStringLiteral("settings"), 1, {{"tree", c.value}},
                                                                QStringLiteral("item"), QStringLiteral("admin"), {},
                                                                QStringLiteral("update"));
        audit.writeConfigAudit(QStringLiteral("settings"), QStringLiteral("update"), QStringLiteral("admin"), changes);
        const auto line = capture.find(1810);
        ASSERT_TRUE(line);
        const QString logged = line->field(QStringLiteral("new"));
        const auto calls = fake().calls(kInsert);
        ASSERT_EQ(calls.size(), 1);
        const QString stored = calls[0].arguments.toList().value(4).toString();
        for (const QString &text : {logged, stored}) {
            EXPECT_EQ(text.contains(QLatin1String(c.leafText)), c.shown) << text.toStdString();
            EXPECT_FALSE(text.contains(QLatin1String("deep-pw"))) << text.toStdString();
            EXPECT_EQ(text.contains(QLatin1String("\"***\"")), !c.shown) << text.toStdString();
        }
    }
}

TEST(AuditMasking, PlainFunctions)
{
    QVariant v = QVariantMap{{"private_key", "k"}, {"list", QVariantList{QVariantMap{{"token", "t"}}}}};
    EXPECT_EQ(vrk::audit::maskSensitiveKeys(v), R"({"list":[{"token":"***"}],"private_key":"***"})");
    EXPECT_EQ(v.toMap().value("private_key"), "***");
    QVariant pw = QStringLiteral("secret");
    EXPECT_EQ(vrk::audit::maskUserValue(QStringLiteral("password"), pw), "***");
    EXPECT_EQ(pw, "***");
    EXPECT_EQ(vrk::audit::valueText(QVariant(true)), "true");
    EXPECT_EQ(vrk::audit::sensitiveKeys,
              (QStringList{"password", "client_id", "client_secret", "redirect_url", "private_key", "idp_redirect_url",
                           "sp_post_url"}));
}

TEST_F(AuditLogTest, CleanupRangeInHours)
{
    emit audit.modifyCleanupRange_signal(24);
    EXPECT_TRUE(audit.reminderTimer().isActive());
    EXPECT_EQ(audit.reminderTimer().interval(), 3600000);
    EXPECT_EQ(audit.retentionRange(), 86400000);
    EXPECT_FALSE(audit.cleanupTimer().signalsBlocked());

    audit.setupCleanupRange_slot(0);
    EXPECT_FALSE(audit.reminderTimer().isActive());
    EXPECT_EQ(audit.retentionRange(), -1);
    EXPECT_TRUE(audit.cleanupTimer().signalsBlocked());
}

} // namespace
