// The role payload validator: each payload as a new role and as a
// modification, with the word the REST answer carries.

#include "common/rest/users/rolevalidator.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

namespace {

using vrk::rest::RoleValidator;

struct ValidatorRow
{
    const char *payload;
    const char *asNew;
    const char *asModification;
};

const ValidatorRow kRows[] = {
    {R"({"name": "ops", "display_name": "Operators", "rights": {"rule": ["read"]}})", "", ""},
    {R"({"name": "ops", "display_name": "Operators", "rights": {}})", "", ""},
    {R"({"name": "ops", "display_name": "Operators", "rights": {"rule": []}})", "", ""},
    {R"({"name": "ops", "display_name": "Operators",
         "rights": {"rule": ["read", "write", "selfonly", "anyone"], "users": ["read"]}})", "", ""},
    // Only an empty text is an empty name.
    {R"({"name": "   ", "display_name": " ", "rights": {}})", "", ""},
    // A resource the table does not list, by spelling too.
    {R"({"name": "ops", "display_name": "Operators", "rights": {"reports": ["read"]}})", "EMPTY", "EMPTY"},
    {R"({"name": "ops", "display_name": "Operators", "rights": {"Rule": ["read"]}})", "EMPTY", "EMPTY"},
    // One bad entry spoils the others.
    {R"({"name": "ops", "display_name": "Operators", "rights": {"rule": ["read"], "zone": ["delete"]}})", "EMPTY",
     "EMPTY"},
    {R"({"name": "ops", "display_name": "Operators", "rights": {"rule": ["READ"]}})", "EMPTY", "EMPTY"},
    {R"({"name": "ops", "display_name": "Operators", "rights": {"rule": [1]}})", "EMPTY", "EMPTY"},
    {R"({"name": "ops", "display_name": "Operators", "rights": {"rule": [{"read": true}]}})", "EMPTY", "EMPTY"},
    {R"({"name": "ops", "display_name": "Operators", "rights": {"rule": 5}})", "EMPTY", "EMPTY"},
    {R"({"name": "ops", "display_name": "Operators", "rights": "rule"})", "EMPTY", "EMPTY"},
    {R"({"name": "ops", "display_name": "Operators", "rights": [["rule"]]})", "EMPTY", "EMPTY"},
    {R"({"name": "ops", "display_name": "Operators", "rights": null})", "EMPTY", "EMPTY"},
    {R"({"name": "ops", "rights": {}})", "MISSING", ""},
    {R"({"display_name": "Operators"})", "MISSING", ""},
    {R"({})", "MISSING", ""},
    {R"({"name": "", "display_name": "Operators", "rights": {}})", "EMPTY", "EMPTY"},
    {R"({"name": 5, "display_name": "Operators", "rights": {}})", "INVALID", "INVALID"},
    {R"({"name": "ops", "display_name": ["Operators"], "rights": {}})", "INVALID", "INVALID"},
    // The first failing rule answers.
    {R"({"name": "", "display_name": 5, "rights": "x"})", "EMPTY", "EMPTY"},
    {R"({"id": 3, "name": "ops", "display_name": "Operators", "rights": {}})", "INTERNAL", "INTERNAL"},
    {R"({"editable": false})", "INTERNAL", "INTERNAL"},
};

QVariantMap payloadOf(const char *json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json);
    EXPECT_TRUE(document.isObject()) << json;
    return document.object().toVariantMap();
}

TEST(RoleValidator, AnswersEachPayload)
{
    const RoleValidator validator({"rule", "zone", "users"});
    EXPECT_EQ(validator.name(), QStringLiteral("Role"));
    for (const ValidatorRow &row : kRows) {
        const QVariantMap payload = payloadOf(row.payload);
        EXPECT_EQ(validator.validateNew(payload).toStdString(), row.asNew) << row.payload;
        EXPECT_EQ(validator.validateModification(payload).toStdString(), row.asModification) << row.payload;
    }
}

TEST(RoleValidator, RightsCheckTakesValuesAsQtConvertsThem)
{
    const QStringList resources{"rule"};
    const struct
    {
        QVariant value;
        bool passes;
    } rows[] = {
        {QVariantMap{{"rule", QStringList{"read"}}}, true},
        {QVariantMap{{"rule", QVariantList{"write", "anyone"}}}, true},
        // A lone text is a one-word list.
        {QVariantMap{{"rule", QStringLiteral("selfonly")}}, true},
        {QVariantMap{{"rule", QStringLiteral("all")}}, false},
        {QVariantMap{{"rule", QVariant()}}, false},
        {QStringLiteral("rule"), false},
        {QVariant(), false},
    };
    for (const auto &row : rows)
        EXPECT_EQ(RoleValidator::checkRights(row.value, resources), row.passes) << row.value.typeName();
    EXPECT_FALSE(RoleValidator::checkRights(QVariantMap{{"rule", QStringList{"read"}}}, QStringList()));
}

} // namespace
