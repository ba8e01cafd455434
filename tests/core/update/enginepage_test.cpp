// The configuration page built from an engine's stored schema.

#include "core/update/updatepool.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

using vrk::core::UpdatePool;

// A parse error is a non-fatal failure showing the text; the result is the document's object,
// empty when the top level is not an object.
QJsonObject parseObject(const char *json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
    return document.object();
}

// The page the schema should become: others' keys with "schema" holding
// the three levels around fields.
QString expectedPage(const QString &productId, const QString &productName, const QString &rest,
                     const char *fieldsJson, const char *othersJson)
{
    // Innermost level: the CRUD page holding the schema's fields and the REST path derived from
    // the product id.
    const QJsonObject configPage{{"id", "config"},
                                 {"type", "crudpage"},
                                 {"display_name", "Configuration"},
                                 {"rest", rest},
                                 {"fields", parseObject(QByteArray("{\"f\":") + fieldsJson + "}")["f"]}};
    const QJsonObject productPage{{"id", productId},
                                  {"type", "page"},
                                  {"display_name", productName},
                                  {"page_title", productName},
                                  {"fields", QJsonArray{configPage}}};
    const QJsonObject group{{"id", "engine"},
                            {"type", "pagegroup"},
                            {"display_name", "Engine Configuration"},
                            {"fields", QJsonArray{productPage}}};
    // The other keys form the base, and "schema" is put in afterwards, so the three levels replace
    // whatever the input had there.
    QJsonObject page = parseObject(othersJson);
    page.insert("schema", QJsonArray{group});
    // Both sides are serialized from QJsonObject, which keeps its keys sorted, so the two compact
    // texts can be compared directly.
    return QString::fromUtf8(QJsonDocument(page).toJson(QJsonDocument::Compact));
}

// One schema text and the parts of the page expected from it.
struct PageCase
{
    const char *name;
    const char *schema;
    const char *productId;
    const char *productName;
    const char *rest;
    const char *fields;
    // Every key of the output but "schema".
    const char *others;
};

// gtest prints a failing case by its name instead of its bytes.
void PrintTo(const PageCase &c, std::ostream *os)
{
    *os << c.name;
}

class EnginePageTest : public ::testing::TestWithParam<PageCase>
{
};

TEST_P(EnginePageTest, WrapsTheFieldsIntoThePageTree)
{
    const PageCase &c = GetParam();
    const QString page = UpdatePool::buildEngineConfigPage(QString::fromUtf8(c.schema));
    // Compact text in the writer's key order, so compared as text.
    EXPECT_EQ(page.toStdString(),
              expectedPage(QString::fromUtf8(c.productId), QString::fromUtf8(c.productName),
                           QString::fromUtf8(c.rest), c.fields, c.others)
                  .toStdString());
}

// Traced examples: id "../../setup/users" becomes the single segment "..%2F..%2Fsetup%2Fusers"; a
// bare "." or ".." leaves the segment empty; "é" is encoded as its UTF-8 bytes %C3%A9; unreserved
// characters pass unchanged; a missing product, or a top level that is not an object, gives empty
// id, name and segment with "[]" fields.
const PageCase kPageCases[] = {
    {"NestedFieldsAndOtherKeysKept",
     R"({"product":{"id":"scanner","display_name":"Scanner Pro","vendor":"x"},"version":"2","limits":{"a":[1,2]},
         "schema":[{"id":"level","type":"int","default":3,"options":{"min":1.5,"list":[true,null,"x",{"deep":[]}]}},
                   {"id":"name","type":"string"}]})",
     "scanner", "Scanner Pro", "/admin/engine/scanner/config",
     R"([{"id":"level","type":"int","default":3,"options":{"min":1.5,"list":[true,null,"x",{"deep":[]}]}},
         {"id":"name","type":"string"}])",
     R"({"product":{"id":"scanner","display_name":"Scanner Pro","vendor":"x"},"version":"2","limits":{"a":[1,2]}})"},
    {"SchemaAbsentGivesAnEmptyFieldList", R"({"product":{"id":"scanner","display_name":"Scanner"}})", "scanner",
     "Scanner", "/admin/engine/scanner/config", "[]", R"({"product":{"id":"scanner","display_name":"Scanner"}})"},
    {"SchemaNotAListGivesAnEmptyFieldList", R"({"product":{"id":"s","display_name":"S"},"schema":"text"})", "s", "S",
     "/admin/engine/s/config", "[]", R"({"product":{"id":"s","display_name":"S"}})"},
    {"ProductMissingLeavesAnEmptySegment", R"({"schema":[{"id":"a"}]})", "", "", "/admin/engine//config",
     R"([{"id":"a"}])", "{}"},
    {"TopLevelNotAnObject", "[1,2]", "", "", "/admin/engine//config", "[]", "{}"},
    {"IdWithSlashAndDotsStaysOneSegment", R"({"product":{"id":"../../setup/users","display_name":"N"}})",
     "../../setup/users", "N", "/admin/engine/..%2F..%2Fsetup%2Fusers/config", "[]",
     R"({"product":{"id":"../../setup/users","display_name":"N"}})"},
    {"BareDotsLeaveAnEmptySegment", R"({"product":{"id":"..","display_name":"N"}})", "..", "N",
     "/admin/engine//config", "[]", R"({"product":{"id":"..","display_name":"N"}})"},
    {"BareDotLeavesAnEmptySegment", R"({"product":{"id":".","display_name":"N"}})", ".", "N",
     "/admin/engine//config", "[]", R"({"product":{"id":".","display_name":"N"}})"},
    {"IdWithQueryFragmentSpaceAndNonAscii", R"({"product":{"id":"a b?c#d%e\u00e9","display_name":"N"}})",
     "a b?c#d%e\u00e9", "N", "/admin/engine/a%20b%3Fc%23d%25e%C3%A9/config", "[]",
     R"({"product":{"id":"a b?c#d%e\u00e9","display_name":"N"}})"},
    {"UnreservedCharactersUnchanged", R"({"product":{"id":"Ab-9._~","display_name":"N"}})", "Ab-9._~", "N",
     "/admin/engine/Ab-9._~/config", "[]", R"({"product":{"id":"Ab-9._~","display_name":"N"}})"},
};

// Each instantiation is named after its case's name field.
INSTANTIATE_TEST_SUITE_P(Schemas, EnginePageTest, ::testing::ValuesIn(kPageCases),
                         [](const ::testing::TestParamInfo<PageCase> &info) { return std::string(info.param.name); });

// Text that does not parse as a JSON object, including valid JSON followed by trailing text, gives
// a null string rather than an empty page.
TEST(EnginePageFailureTest, TextThatIsNotJsonGivesANullPage)
{
    // "invalid" is what the store answers for an engine without a schema.
    for (const char *schema : {"invalid", "", "{", R"({"product":{"id":"a"},})", "{\"a\":1}garbage"}) {
        SCOPED_TRACE(schema);
        EXPECT_TRUE(UpdatePool::buildEngineConfigPage(QString::fromUtf8(schema)).isNull());
    }
}

} // namespace
