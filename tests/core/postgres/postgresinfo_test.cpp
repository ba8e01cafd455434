/*
 * Tests the Postgres connection record, the reader that fills it from a parsed JSON map, and the
 * validator that checks required keys. The record's defaults and exported map are checked first,
 * then the way typeCode maps type strings to codes. A table of JSON inputs is then run through the
 * reader's load, which must report the first bad required key with a fixed message. On success
 * load must leave the error string untouched, and on failure it must leave the record at its
 * defaults. The validator is also driven directly with an explicit key order, and the reader's key
 * map and per-field reading are checked.
 */
#include "core/postgres/postgresinfo.h"
#include "core/postgres/postgresinforeader.h"
#include "core/postgres/postgresinfovalidator.h"

#include "common/base/exception.h"
#include "common/base/jsonutils.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using vrk::core::PostgresInfo;
using vrk::core::PostgresInfoReader;
using vrk::core::PostgresInfoValidator;

TEST(PostgresInfoRecord, DefaultsAndMapEntries)
{
    PostgresInfo info;
    const QVariantMap map = info.toVariantMap();
    // QVariantMap keys come back sorted, so this list is alphabetical; a new record field must be
    // inserted at its sorted place here.
    EXPECT_EQ((QStringList{"db_connection", "dbname", "deployment_id", "host", "instance_name",
                           "is_need_db_upgrade", "password", "pin_code", "port",
                           "private_password", "type", "upgrade_v2_status", "user"}),
              map.keys());
    EXPECT_EQ(QVariant(-1), map.value("port"));
    EXPECT_EQ(QVariant(0), map.value("db_connection"));
    EXPECT_EQ(QVariant(QStringLiteral("local")), map.value("type"));
    EXPECT_EQ(QVariant(false), map.value("is_need_db_upgrade"));
    EXPECT_EQ(QVariant(true), map.value("upgrade_v2_status"));
    // Variant types are checked as well as values, so a field exported with the wrong type fails
    // even where its value looks right.
    EXPECT_EQ(QVariant::String, map.value("host").type());
    EXPECT_EQ(QVariant::Int, map.value("port").type());
    EXPECT_EQ(QVariant::Bool, map.value("upgrade_v2_status").type());
}

TEST(PostgresInfoRecord, TypeCode)
{
    const struct
    {
        const char *type;
        int code;
    } cases[] = {{"local", 1}, {"1", 1}, {"remote", 2}, {"2", 2},
                 {"LOCAL", 2}, {"", 2},  {"other", 2}};
    for (const auto &c : cases) {
        PostgresInfo info;
        info.type = QString::fromLatin1(c.type);
        // Streaming the type string names the failing row, since every row runs in the same test.
        EXPECT_EQ(c.code, info.typeCode()) << c.type;
    }
}

// A table row: name becomes the test's suffix and its printed form, json is fed to the parser, and
// error is the exact expected message.
struct ValidationCase
{
    const char *name;
    const char *json;
    const char *error; // nullptr: accepted
};

// gtest calls this hook to print a parameter; printing only the name keeps failure output to the
// row label.
void PrintTo(const ValidationCase &c, std::ostream *os)
{
    *os << c.name;
}

class PostgresInfoValidationTest : public ::testing::TestWithParam<ValidationCase>
{
};

// Required keys are checked in sorted order: host, password, port, type, user.
TEST_P(PostgresInfoValidationTest, LoadReportsFirstBadKey)
{
    const ValidationCase c = GetParam();
    // Malformed JSON, as in the notJson row, is expected to act like an empty object and fail on
    // host.
    const QVariantMap source = vrk::jsonToVariantMap(QString::fromUtf8(c.json));
    PostgresInfoReader reader(source);
    // Seeding the error with a marker proves that a successful load writes nothing into it.
    QString error = QStringLiteral("untouched");
    const bool ok = reader.load(error);
    if (c.error == nullptr) {
        EXPECT_TRUE(ok) << error.toStdString();
        EXPECT_EQ(QStringLiteral("untouched"), error);
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(QString::fromUtf8(c.error), error);
        // A failed load must leave every field at its default, so no partially read values survive
        // a rejection.
        EXPECT_EQ(PostgresInfo().toVariantMap(), reader.info().toVariantMap());
    }
}

// BASE holds the four required keys other than type, so rows can vary type alone; with no type the
// first failure is "type is empty".
#define BASE R"("host":"db.local","password":"pw","port":5432,"user":"quorvex")"

// The rows pin the order: each required key is checked for emptiness and validity before the next
// sorted key, so a bad port beats a bad type and a bad type beats a missing user. Ports must be
// whole numbers from 1 to 65535, whether given as numbers or strings. Unknown keys such as
// postgres_first_setup are ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, PostgresInfoValidationTest,
    ::testing::Values(
        ValidationCase{"emptyMap", "{}", "config file is invalid, host is empty"},
        ValidationCase{"notJson", "garbage", "config file is invalid, host is empty"},
        ValidationCase{"noHost", R"({"password":"pw","port":5432,"type":"local","user":"u"})",
                       "config file is invalid, host is empty"},
        ValidationCase{"emptyHost",
                       R"({"host":"","password":"pw","port":5432,"type":"local","user":"u"})",
                       "config file is invalid, host is empty"},
        ValidationCase{"noPassword", R"({"host":"h","port":5432,"type":"local","user":"u"})",
                       "config file is invalid, password is empty"},
        ValidationCase{"noPort", R"({"host":"h","password":"pw","type":"local","user":"u"})",
                       "config file is invalid, port is empty"},
        ValidationCase{"noType", "{" BASE "}", "config file is invalid, type is empty"},
        ValidationCase{"emptyType", "{" BASE R"(,"type":""})",
                       "config file is invalid, type is empty"},
        ValidationCase{"noUser", R"({"host":"h","password":"pw","port":5432,"type":"local"})",
                       "config file is invalid, user is empty"},
        ValidationCase{"portText", R"({"host":"h","password":"pw","port":"x","type":"local","user":"u"})",
                       "config file is invalid, port is invalid"},
        ValidationCase{"portZero", R"({"host":"h","password":"pw","port":0,"type":"local","user":"u"})",
                       "config file is invalid, port is invalid"},
        ValidationCase{"portAboveRange", R"({"host":"h","password":"pw","port":"70000","type":"local","user":"u"})",
                       "config file is invalid, port is invalid"},
        ValidationCase{"portFraction", R"({"host":"h","password":"pw","port":5432.5,"type":"local","user":"u"})",
                       "config file is invalid, port is invalid"},
        ValidationCase{"badPortBeatsBadType", R"({"host":"h","password":"pw","port":"x","type":"x","user":"u"})",
                       "config file is invalid, port is invalid"},
        ValidationCase{"portHighest", R"({"host":"h","password":"pw","port":65535,"type":"local","user":"u"})",
                       nullptr},
        ValidationCase{"typeUpperCase", "{" BASE R"(,"type":"REMOTE"})",
                       "config file is invalid, type is invalid"},
        ValidationCase{"typeMixedCase", "{" BASE R"(,"type":"Local"})",
                       "config file is invalid, type is invalid"},
        ValidationCase{"typeThree", "{" BASE R"(,"type":"3"})",
                       "config file is invalid, type is invalid"},
        ValidationCase{"emptyHostBeatsBadType",
                       R"({"host":"","password":"pw","port":5432,"type":"x","user":"u"})",
                       "config file is invalid, host is empty"},
        ValidationCase{"badTypeBeatsMissingUser",
                       R"({"host":"h","password":"pw","port":5432,"type":"x"})",
                       "config file is invalid, type is invalid"},
        ValidationCase{"typeLocal", "{" BASE R"(,"type":"local"})", nullptr},
        ValidationCase{"typeRemote", "{" BASE R"(,"type":"remote"})", nullptr},
        ValidationCase{"typeOne", "{" BASE R"(,"type":"1"})", nullptr},
        ValidationCase{"typeTwo", "{" BASE R"(,"type":"2"})", nullptr},
        ValidationCase{"typeNumberTwo", "{" BASE R"(,"type":2})", nullptr},
        ValidationCase{"optionalKeysEmpty",
                       "{" BASE R"(,"type":"local","dbname":"","instance_name":"","pin_code":""})",
                       nullptr},
        ValidationCase{"installerKeys",
                       "{" BASE R"(,"type":"local","postgres_first_setup":true})", nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PostgresInfoValidator, ThrowsPlainMessageInGivenOrder)
{
    // The trailing space in "remote " is not trimmed, so that type is invalid rather than empty.
    const QVariantMap source{{"type", "remote "}, {"user", ""}};
    try {
        // Called directly, the validator throws a plain message without the "config file is
        // invalid" prefix, and the key list given decides which failure is reported first.
        PostgresInfoValidator({"user", "type"}, source).validate();
        FAIL() << "no exception";
    } catch (const vrk::Exception &e) {
        EXPECT_EQ(QStringLiteral("user is empty"), e.message());
    }
    try {
        PostgresInfoValidator({"type", "user"}, source).validate();
        FAIL() << "no exception";
    } catch (const vrk::Exception &e) {
        EXPECT_EQ(QStringLiteral("type is invalid"), e.message());
    }
}

TEST(PostgresInfoReader, KeyMapHoldsTwelveFieldsWithoutDbConnection)
{
    const PostgresInfoReader reader;
    // The key map is an identity map of the record's field names and leaves db_connection out,
    // which is why a loaded record keeps db_connection at 0.
    EXPECT_EQ(12, reader.keyMap().size());
    EXPECT_FALSE(reader.keyMap().contains("db_connection"));
    for (auto it = reader.keyMap().cbegin(); it != reader.keyMap().cend(); ++it)
        EXPECT_EQ(it.key(), it.value());
}

TEST(PostgresInfoReader, ReadsEveryField)
{
    // Every field differs from its default, so each check below proves that the field was read
    // rather than left as it was.
    PostgresInfoReader reader(vrk::jsonToVariantMap(QStringLiteral(
        R"({"host":"10.0.0.5","port":6543,"user":"u","password":"p","type":"2",)"
        R"("dbname":"tessarine_core_ab12cd","db_connection":42,"is_need_db_upgrade":true,)"
        R"("upgrade_v2_status":false,"instance_name":"ab12cd","private_password":"pp",)"
        R"("pin_code":"0000","deployment_id":"dep"})")));
    QString error;
    ASSERT_TRUE(reader.load(error)) << error.toStdString();
    const PostgresInfo info = reader.info();
    EXPECT_EQ("10.0.0.5", info.host);
    EXPECT_EQ(6543, info.port);
    EXPECT_EQ("u", info.user);
    EXPECT_EQ("p", info.password);
    EXPECT_EQ("2", info.type);
    EXPECT_EQ(2, info.typeCode());
    EXPECT_EQ("tessarine_core_ab12cd", info.dbname);
    EXPECT_EQ(0, info.db_connection); // never taken from the file
    EXPECT_TRUE(info.is_need_db_upgrade);
    EXPECT_FALSE(info.upgrade_v2_status);
    EXPECT_EQ("ab12cd", info.instance_name);
    EXPECT_EQ("pp", info.private_password);
    EXPECT_EQ("0000", info.pin_code);
    EXPECT_EQ("dep", info.deployment_id);
}

TEST(PostgresInfoReader, MissingOptionalKeysReadAsEmptyOrFalse)
{
    // Only the required keys are given, to show that load assigns every mapped field even when it
    // is absent.
    PostgresInfoReader reader(
        vrk::jsonToVariantMap(QStringLiteral("{" BASE R"(,"type":"local"})")));
    QString error;
    ASSERT_TRUE(reader.load(error));
    const PostgresInfo info = reader.info();
    EXPECT_TRUE(info.dbname.isEmpty());
    EXPECT_TRUE(info.instance_name.isEmpty());
    EXPECT_TRUE(info.private_password.isEmpty());
    EXPECT_TRUE(info.pin_code.isEmpty());
    EXPECT_TRUE(info.deployment_id.isEmpty());
    EXPECT_FALSE(info.is_need_db_upgrade);
    EXPECT_FALSE(info.upgrade_v2_status); // not the record's default true
}

TEST(PostgresInfoReader, PortAsNumberOrStringReadsTheSame)
{
    // The same port is given once as a JSON number and once as a JSON string, and both must read
    // as the integer 5432.
    for (const char *port : {"5432", R"("5432")"}) {
        PostgresInfoReader reader(vrk::jsonToVariantMap(QString::fromLatin1(
            R"({"host":"h","password":"p","user":"u","type":"local","port":)") + port + "}"));
        QString error;
        ASSERT_TRUE(reader.load(error)) << port;
        EXPECT_EQ(5432, reader.info().port) << port;
    }
}

} // namespace
