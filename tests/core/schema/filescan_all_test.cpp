// The built-in workflow definition that default templates use: it parses,
// has the sections the engine steps edit, describes every default option
// with a fitting type, and a real store built from the core schema checks
// the built-in templates' values against it.
#include "core/schema/schemadefaultworkflowpreprocessor.h"
#include "core/schema/workflowoptiondefaults.h"

#include "common/base/exception.h"
#include "common/log/qstring_printer.h"
#include "common/schemaconfig/schemaconfig.h"
#include "common/schemaconfig/schemafieldvalidator.h"
#include "core_schema_resources.h"
#include "support/json_text.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace {

using vrk::schemaconfig::SchemaFieldValidator;

// Returns an empty list when the field has no "fields".
QVariantList fieldsOf(const QVariant &field)
{
    return field.toMap().value(QStringLiteral("fields")).toList();
}

QString idOf(const QVariant &field)
{
    return field.toMap().value(QStringLiteral("id")).toString();
}

// Returns the first top-level "wf_options" section with the given id, or an empty map.
QVariantMap sectionOf(const QVariantMap &definition, const QString &id)
{
    for (const QVariant &section : definition.value(QStringLiteral("wf_options")).toList()) {
        if (idOf(section) == id)
            return section.toMap();
    }
    return {};
}

// Every field that holds a value, by id. A repeater's copies are left out:
// they describe the file groups, options of their own outside the table.
void collectValueFields(const QVariantList &fields, QMap<QString, QVariantMap> &out)
{
    // These types describe layout or text, not a stored value. Their children are still searched,
    // except a repeater's, which are skipped entirely. An id seen twice fails the test, and the
    // later field wins in the map.
    static const QStringList noValue = {QStringLiteral("group"), QStringLiteral("row"),
                                        QStringLiteral("advanced_setting"), QStringLiteral("statictext"),
                                        QStringLiteral("repeater")};
    for (const QVariant &entry : fields) {
        const QVariantMap field = entry.toMap();
        const QString type = field.value(QStringLiteral("type")).toString();
        if (type == QLatin1String("repeater"))
            continue;
        if (!noValue.contains(type)) {
            EXPECT_FALSE(out.contains(idOf(field))) << "described twice: " << idOf(field).toStdString();
            out.insert(idOf(field), field);
        }
        // An objectlist's fields are keys of its entries, not options.
        if (type != QLatin1String("objectlist"))
            collectValueFields(field.value(QStringLiteral("fields")).toList(), out);
    }
}

// Why the field cannot hold the value, or empty.
QString mismatch(const QVariantMap &field, const QVariant &value)
{
    // Decides by the value's runtime type. A bool fits "bool" or "feature". Int, double and
    // unsigned 64-bit fit "number" inside any inclusive min and max. A text fits "string", or
    // "select" when it is one of its "values". A list fits the three list types. Anything else
    // gets a reason; for example, "10" for a number field gives "a number field for a QString".
    const QString type = field.value(QStringLiteral("type")).toString();
    switch (value.userType()) {
    case QMetaType::Bool:
        if (type == QLatin1String("bool") || type == QLatin1String("feature"))
            return {};
        break;
    case QMetaType::Int:
    case QMetaType::Double:
    case QMetaType::ULongLong:
        if (type == QLatin1String("number")) {
            const double number = value.toDouble();
            if (field.contains(QStringLiteral("min")) && number < field.value(QStringLiteral("min")).toDouble())
                return QStringLiteral("below min");
            if (field.contains(QStringLiteral("max")) && number > field.value(QStringLiteral("max")).toDouble())
                return QStringLiteral("above max");
            return {};
        }
        break;
    case QMetaType::QString:
        if (type == QLatin1String("string"))
            return {};
        if (type == QLatin1String("select"))
            return field.value(QStringLiteral("values")).toList().contains(value) ? QString()
                                                                                  : QStringLiteral("not a choice");
        break;
    case QMetaType::QVariantList:
        if (type == QLatin1String("stringlist") || type == QLatin1String("objectlist")
            || type == QLatin1String("selectlist"))
            return {};
        break;
    default:
        break;
    }
    return QStringLiteral("a %1 field for a %2").arg(type, QString::fromLatin1(value.typeName()));
}

class DefaultWorkflowDefinition : public ::testing::Test
{
protected:
    // The store's error text with the failing keys, or "accepted".
    QString verdict(const QVariantMap &optionValues)
    {
        // Wraps the values in an item that uses the built-in definition as its workflow, and
        // validates it against the store's current configuration. An item that passes but reports
        // invalid fields gets its own verdict, so it does not count as "accepted".
        const QVariantMap item{{QStringLiteral("name"), QStringLiteral("Checked")},
                               {QStringLiteral("workflow"), definition},
                               {QStringLiteral("option_values"), optionValues}};
        QString error;
        QVariantList invalidFields;
        if (store.validateItem(QStringLiteral("workflow"), item, error, &invalidFields, store.currentConfiguration()))
            return invalidFields.isEmpty() ? QStringLiteral("accepted") : QStringLiteral("accepted with invalid fields");
        return error;
    }

    // The definition is loaded fresh for each test, together with a store built from the core
    // schema.
    const QVariantMap definition = vrk::core::loadDefaultWorkflowDefinition();
    test::CoreStore store;
};

TEST_F(DefaultWorkflowDefinition, HasOnlyAnEmptyStartBlock)
{
    // The blocks must hold nothing but a "start" block of type "Empty" with empty options and
    // transition.
    EXPECT_EQ(jsonText(definition.value(QStringLiteral("blocks")).toMap()),
              jsonText(jsonMap(R"({"start": {"type": "Empty", "options": {}, "transition": {}}})")));
}

TEST_F(DefaultWorkflowDefinition, HasTheSectionsTheEngineStepsEdit)
{
    // Every top-level section must be a group, and "dlp", "ds" and "vul" must each appear exactly
    // once.
    QStringList ids;
    for (const QVariant &section : definition.value(QStringLiteral("wf_options")).toList()) {
        EXPECT_EQ(section.toMap().value(QStringLiteral("type")), QStringLiteral("group")) << idOf(section).toStdString();
        ids << idOf(section);
    }
    for (const char *id : {"dlp", "ds", "vul"})
        EXPECT_EQ(ids.count(QString::fromLatin1(id)), 1) << id;

    // The DLP group starts with the placeholder the DLP step removes, and
    // keeps the DLP options after it.
    const QVariantList dlp = fieldsOf(sectionOf(definition, QStringLiteral("dlp")));
    ASSERT_FALSE(dlp.isEmpty());
    EXPECT_EQ(dlp.first().toMap().value(QStringLiteral("type")), QStringLiteral("group"));
    const QVariantList dlpGroup = fieldsOf(dlp.first());
    ASSERT_GE(dlpGroup.size(), 2);
    EXPECT_EQ(jsonText(dlpGroup.first().toMap()),
              jsonText(jsonMap(
                  R"({"type": "statictext", "id": "unavailabletext", "display_name": "The DLP engine is not available."})")));
    EXPECT_EQ(idOf(dlpGroup.at(1)), QStringLiteral("dlp.filescan"));

    const QVariantList vul = fieldsOf(sectionOf(definition, QStringLiteral("vul")));
    ASSERT_FALSE(vul.isEmpty());
    EXPECT_EQ(vul.first().toMap().value(QStringLiteral("type")), QStringLiteral("group"));
    EXPECT_FALSE(fieldsOf(vul.first()).isEmpty());

    // The archive step looks for "retain_password" among the section's own
    // fields only.
    QVariantMap retainPassword;
    for (const QVariant &field : fieldsOf(sectionOf(definition, QStringLiteral("ds")))) {
        if (idOf(field) == QLatin1String("retain_password"))
            retainPassword = field.toMap();
    }
    EXPECT_EQ(retainPassword.value(QStringLiteral("type")), QStringLiteral("group"));
    // "retain_password" is an empty group, which the archive step fills.
    EXPECT_EQ(retainPassword.value(QStringLiteral("fields")), QVariantList());
}

// A workflow definition's field that cannot be used is skipped silently,
// options and all: the strict build of the schema's own descriptions shows
// none is.
TEST_F(DefaultWorkflowDefinition, EveryDescriptionIsUsable)
{
    // Puts the sections under one group root so a single strict build checks all of them, and
    // turns a thrown exception into a test failure carrying its message.
    const QVariantMap root{{QStringLiteral("type"), QStringLiteral("group")},
                           {QStringLiteral("fields"), definition.value(QStringLiteral("wf_options"))}};
    try {
        SchemaFieldValidator::build(root);
    } catch (const vrk::Exception &e) {
        FAIL() << e.message().toStdString();
    }
}

// Checks both directions: every default option is described with a type that can hold its value,
// and every described value field has a default.
TEST_F(DefaultWorkflowDefinition, DescribesExactlyTheDefaultOptionsWithFittingTypes)
{
    QMap<QString, QVariantMap> described;
    collectValueFields(definition.value(QStringLiteral("wf_options")).toList(), described);
    const QVariantMap defaults = vrk::core::defaultWorkflowOptionValues();
    for (auto option = defaults.constBegin(); option != defaults.constEnd(); ++option) {
        SCOPED_TRACE(option.key().toStdString());
        ASSERT_TRUE(described.contains(option.key()));
        EXPECT_EQ(mismatch(described.value(option.key()), option.value()), QString());
    }
    for (const QString &id : described.keys())
        EXPECT_TRUE(defaults.contains(id)) << "not a default option: " << id.toStdString();
}

// Every feature switched on also puts the fields behind the switched-off
// features to the check.
QVariantMap withEveryFeatureOn(QVariantMap values, const QVariantMap &definition)
{
    // Sets every "feature" field to true. Fields that are only checked under an active feature are
    // then checked too.
    QMap<QString, QVariantMap> described;
    collectValueFields(definition.value(QStringLiteral("wf_options")).toList(), described);
    for (auto field = described.constBegin(); field != described.constEnd(); ++field) {
        if (field.value().value(QStringLiteral("type")) == QLatin1String("feature"))
            values.insert(field.key(), true);
    }
    return values;
}

TEST_F(DefaultWorkflowDefinition, TheStoreAcceptsTheBuiltInValues)
{
    const struct
    {
        const char *name;
        QVariantMap values;
    } cases[] = {
        {"Default", vrk::core::defaultWorkflowOptionValues()},
        {"Skip images", vrk::core::skipImagesOptionValues()},
        {"Executables only", vrk::core::executablesOnlyOptionValues()},
        {"every feature on", withEveryFeatureOn(vrk::core::defaultWorkflowOptionValues(), definition)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verdict(c.values), QStringLiteral("accepted"));
        // As stored and read back: integral numbers return as other types.
        EXPECT_EQ(verdict(jsonMap(QByteArray::fromStdString(jsonText(c.values)))), QStringLiteral("accepted"));
    }
}

// Each case applies its changes on top of the defaults and expects the store's verdict. The error
// names the field that failed. An api_key of 7 passes while "yvdotcom.hash_lookup" is off and
// fails once it is on. A list with a repeated extension, or with an empty one, fails as a whole
// list.
TEST_F(DefaultWorkflowDefinition, TheStoreChecksChangedValuesAgainstTheDefinition)
{
    const struct
    {
        const char *change;
        const char *verdict;
    } cases[] = {
        {R"({"scan.filescan.global_scan_timeout": "10"})",
         "Failed to validate field: scan.filescan.global_scan_timeout"},
        {R"({"scan.filescan.global_scan_timeout": 0})", "Failed to validate field: scan.filescan.global_scan_timeout"},
        {R"({"archive.archive_handling": "yes"})", "Failed to validate field: archive.archive_handling"},
        {R"({"scan.filescan.excluded_engines": "engine"})", "Failed to validate field: scan.filescan.excluded_engines"},
        {R"({"vul.filescan.severity_threshold": "low"})", "Failed to validate field: vul.filescan.severity_threshold"},
        {R"({"yvdotcom.hash_lookup": true, "yvdotcom.hash_lookup.type": "ALL"})",
         "Failed to validate field: yvdotcom.hash_lookup.type"},
        {R"({"yvdotcom.hash_lookup.api_key": 7})", "accepted"},   // under a switched-off feature
        {R"({"yvdotcom.hash_lookup": true, "yvdotcom.hash_lookup.api_key": 7})",
         "Failed to validate field: yvdotcom.hash_lookup.api_key"},
        {R"({"dlp.filescan": true, "dlp.filescan.certainty_threshold": ""})",
         "Failed to validate field: dlp.filescan.certainty_threshold"},
        {R"({"ds.ds_toggle": true, "ds.retry": 3.5e3})", "Failed to validate field: ds.retry"},
        {R"({"process_info.allow_scan_results.7": 1})", "Failed to validate field: process_info.allow_scan_results.7"},
        {R"({"whitelist.whitelist_filetype": true, "whitelist.whitelist_filetype.filter_scan_files": [{"extension": "image/.*", "size_check": true, "size_check.size": 1024}]})",
         "accepted"},
        {R"({"whitelist.whitelist_filetype": true, "whitelist.whitelist_filetype.filter_scan_files": [{"extension": ""}]})",
         "Failed to validate field: whitelist.whitelist_filetype.filter_scan_files"},
        {R"({"blacklist.filetype": true, "blacklist.filetype.filter_scan_files": [{"extension": "a"}, {"extension": "a"}]})",
         "Failed to validate field: blacklist.filetype.filter_scan_files"},
        {R"({"blacklist.filegroup": true, "blacklist.filegroup.3.group": true, "blacklist.filegroup.3.group.types": [{"type": "ALL", "size_check": false, "size_check.size": 0}]})",
         "accepted"},
        {R"({"blacklist.filegroup": true, "blacklist.filegroup.3.group": "yes"})",
         "Failed to validate field: blacklist.filegroup.3.group"},
    };
    // `insert` replaces the default for each changed key and adds keys the defaults lack, such as
    // "blacklist.filegroup.3.group".
    for (const auto &c : cases) {
        SCOPED_TRACE(c.change);
        QVariantMap values = vrk::core::defaultWorkflowOptionValues();
        const QVariantMap changes = jsonMap(c.change);
        for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
            values.insert(it.key(), it.value());
        EXPECT_EQ(verdict(values), QString::fromUtf8(c.verdict));
    }
}

} // namespace
