// The option values of default workflow templates and of the built-in
// templates: which keys, the in-memory type of each value, the values, and
// how the two whitelist variants differ from the table.
#include "core/schema/workflowoptiondefaults.h"

#include "common/log/qstring_printer.h"
#include "support/json_text.h"

#include <QMetaType>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

using namespace vrk::core;

// Pins the default option values of workflow templates and of the two built-in whitelist variants.
// kTypedKeys lists every option key with the QMetaType its value has in memory, and kDefaultValues
// gives the values as JSON. The tests check the key set and count, each value's type, the exact
// values and texts, that each variant differs from the defaults only in the filetype whitelist
// pair, and what the executables-only expression matches. TypedKey pairs one option key with its
// expected type id.
struct TypedKey
{
    const char *key;
    int type;
};

// Every option with the type its value has in memory. Readers convert with
// toInt/toDouble/toULongLong, but a stored default is written with this type
// and a double 10.0 or a quint64 200 must not turn into an int.
const TypedKey kTypedKeys[] = {
    {"archive.archive_handling", QMetaType::Bool},
    {"archive.archive_handling.max_recursion_level", QMetaType::Int},
    {"archive.archive_handling.max_number_files", QMetaType::Int},
    {"archive.archive_handling.max_size_files", QMetaType::Int},
    {"archive.archive_handling.timeout", QMetaType::Double},
    {"archive.archive_handling.scan_archive", QMetaType::Bool},
    {"archive.archive_handling.extract_office", QMetaType::Bool},
    {"blacklist.scan_blacklisted", QMetaType::Bool},
    {"blacklist.hash", QMetaType::Bool},
    {"blacklist.hash.filter", QMetaType::QVariantList},
    {"blacklist.filetype", QMetaType::Bool},
    {"blacklist.filetype.filter_scan_files", QMetaType::QVariantList},
    {"blacklist.filename", QMetaType::Bool},
    {"blacklist.filename.filter_scan_files", QMetaType::QVariantList},
    {"blacklist.filegroup", QMetaType::Bool},
    {"blacklist.exclude_filetype", QMetaType::Bool},
    {"blacklist.exclude_filetype.filter_scan_files", QMetaType::QVariantList},
    {"scan.filescan", QMetaType::Bool},
    {"whitelist.scan_whitelisted", QMetaType::Bool},
    {"whitelist.hash", QMetaType::Bool},
    {"whitelist.hash.filter", QMetaType::QVariantList},
    {"whitelist.filegroup", QMetaType::Bool},
    {"whitelist.whitelist_filetype", QMetaType::Bool},
    {"whitelist.whitelist_filetype.filter_scan_files", QMetaType::QVariantList},
    {"whitelist.whitelist_filename", QMetaType::Bool},
    {"whitelist.whitelist_filename.filter_scan_files", QMetaType::QVariantList},
    {"whitelist.exclude_filetype", QMetaType::Bool},
    {"whitelist.exclude_filetype.filter_scan_files", QMetaType::QVariantList},
    {"scan.filescan.check_av_engine", QMetaType::Bool},
    {"scan.filescan.check_av_engine.av_engine_number", QMetaType::Int},
    {"scan.filescan.excluded_engines", QMetaType::QVariantList},
    {"scan.filescan.per_engine_scan_timeout", QMetaType::Double},
    {"scan.filescan.external_scanner_timeout", QMetaType::Double},
    {"scan.filescan.global_scan_timeout", QMetaType::Double},
    {"scan.filescan.max_file_size", QMetaType::ULongLong},
    {"scan.filescan.max_download_size", QMetaType::ULongLong},
    {"scan.filescan.download_timeout", QMetaType::Double},
    {"scan.filescan.failure_threshold", QMetaType::Bool},
    {"scan.filescan.failure_threshold.threshold_value", QMetaType::Int},
    {"scan.filescan.infected_threshold", QMetaType::Bool},
    {"scan.filescan.infected_threshold.threshold_value", QMetaType::Int},
    {"scan.filescan.infected_threshold.suspicious_threshold_value", QMetaType::Int},
    {"filetype_analysis.skip_process_if_filetype_notdetected", QMetaType::Bool},
    {"filetype_analysis.filetype_fallback", QMetaType::Bool},
    {"filetype_analysis.filetype_mismatch", QMetaType::Bool},
    {"filetype_analysis.timeout", QMetaType::Int},
    {"process_info.quarantine", QMetaType::Bool},
    {"yvdotcom.hash_lookup", QMetaType::Bool},
    {"yvdotcom.hash_lookup.type", QMetaType::QString},
    {"yvdotcom.hash_lookup.api_key", QMetaType::QString},
    {"yvdotcom.hash_lookup.max_age", QMetaType::Int},
    {"yvdotcom.hash_lookup.excluded_engines", QMetaType::QVariantList},
    {"yvdotcom.hash_lookup.hit_count", QMetaType::Int},
    {"yvdotcom.hash_lookup.timeout", QMetaType::Int},
    {"process_info.skip_hash", QMetaType::Bool},
    {"process_info.allow_scan_results.0", QMetaType::Bool},
    {"process_info.allow_scan_results.7", QMetaType::Bool},
    {"process_info.allow_scan_results.18", QMetaType::Bool},
    {"process_info.allow_scan_results.21", QMetaType::Bool},
    {"dlp.filescan", QMetaType::Bool},
    {"dlp.filescan.timeout", QMetaType::Int},
    {"dlp.filescan.certainty_threshold", QMetaType::QString},
    {"dlp.filescan.nameformat", QMetaType::QString},
    {"ds.block_when_sanitize_failed", QMetaType::Bool},
    {"ds.ds_toggle", QMetaType::Bool},
    {"ds.nameformat", QMetaType::QString},
    {"ds.timeout", QMetaType::Int},
    {"ds.timeout_archive_sanitization", QMetaType::Int},
    {"ds.timeout_document_encryption", QMetaType::Int},
    {"ds.retry", QMetaType::Int},
    {"ds.blacklist", QMetaType::Bool},
    {"ds.blacklist.blacklist_except_encrypted_documents", QMetaType::Bool},
    {"yara.filescan", QMetaType::Bool},
    {"ds.allowed_original", QMetaType::Bool},
    {"scan.filescan.skip_further_processing", QMetaType::Bool},
    {"scan.filescan.skip_further_processing.infected_result", QMetaType::Bool},
    {"scan.filescan.skip_further_processing.suspicious_result", QMetaType::Bool},
    {"scan.filescan.skip_further_processing.failed_result", QMetaType::Bool},
    {"scan.filescan.skip_further_processing.not_scanned_result", QMetaType::Bool},
    {"vul.filescan", QMetaType::Bool},
    {"vul.filescan.severity_threshold", QMetaType::QString},
    {"vul.filescan.timeout_vulnerability_scanning", QMetaType::Int},
    {"ds.tombstone", QMetaType::Bool},
};

// The values as JSON; the types are checked above.
const char kDefaultValues[] = R"({
    "archive.archive_handling": true, "archive.archive_handling.max_recursion_level": 5,
    "archive.archive_handling.max_number_files": 200, "archive.archive_handling.max_size_files": 200,
    "archive.archive_handling.timeout": 3, "archive.archive_handling.scan_archive": true,
    "archive.archive_handling.extract_office": true,
    "blacklist.scan_blacklisted": false, "blacklist.hash": false, "blacklist.hash.filter": [],
    "blacklist.filetype": false, "blacklist.filetype.filter_scan_files": [], "blacklist.filename": false,
    "blacklist.filename.filter_scan_files": [], "blacklist.filegroup": false, "blacklist.exclude_filetype": false,
    "blacklist.exclude_filetype.filter_scan_files": [],
    "scan.filescan": true,
    "whitelist.scan_whitelisted": false, "whitelist.hash": false, "whitelist.hash.filter": [],
    "whitelist.filegroup": false, "whitelist.whitelist_filetype": false,
    "whitelist.whitelist_filetype.filter_scan_files": [], "whitelist.whitelist_filename": false,
    "whitelist.whitelist_filename.filter_scan_files": [], "whitelist.exclude_filetype": false,
    "whitelist.exclude_filetype.filter_scan_files": [],
    "scan.filescan.check_av_engine": false, "scan.filescan.check_av_engine.av_engine_number": 1,
    "scan.filescan.excluded_engines": [], "scan.filescan.per_engine_scan_timeout": 1,
    "scan.filescan.external_scanner_timeout": 1, "scan.filescan.global_scan_timeout": 10,
    "scan.filescan.max_file_size": 200, "scan.filescan.max_download_size": 200,
    "scan.filescan.download_timeout": 5, "scan.filescan.failure_threshold": false,
    "scan.filescan.failure_threshold.threshold_value": 1, "scan.filescan.infected_threshold": false,
    "scan.filescan.infected_threshold.threshold_value": 1,
    "scan.filescan.infected_threshold.suspicious_threshold_value": 1,
    "filetype_analysis.skip_process_if_filetype_notdetected": false, "filetype_analysis.filetype_fallback": true,
    "filetype_analysis.filetype_mismatch": false, "filetype_analysis.timeout": 5,
    "process_info.quarantine": false,
    "yvdotcom.hash_lookup": false, "yvdotcom.hash_lookup.type": "INFECTED",
    "yvdotcom.hash_lookup.api_key": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "yvdotcom.hash_lookup.max_age": 240,
    "yvdotcom.hash_lookup.excluded_engines": [], "yvdotcom.hash_lookup.hit_count": 1,
    "yvdotcom.hash_lookup.timeout": 120,
    "process_info.skip_hash": false, "process_info.allow_scan_results.0": true,
    "process_info.allow_scan_results.7": true, "process_info.allow_scan_results.18": true,
    "process_info.allow_scan_results.21": true,
    "dlp.filescan": false, "dlp.filescan.timeout": 3, "dlp.filescan.certainty_threshold": "High",
    "dlp.filescan.nameformat":
        "${original.basename|long}_proactive-dlp-processed_by_Korvan_Tessarine_${dataid}.${original.extension}",
    "ds.block_when_sanitize_failed": false, "ds.ds_toggle": false,
    "ds.nameformat": "${original.basename|long}_sanitized_by_Korvan_Tessarine_${dataid}.${converted.extension}",
    "ds.timeout": 5, "ds.timeout_archive_sanitization": 5, "ds.timeout_document_encryption": 5, "ds.retry": 3,
    "ds.blacklist": false, "ds.blacklist.blacklist_except_encrypted_documents": false,
    "yara.filescan": false, "ds.allowed_original": false,
    "scan.filescan.skip_further_processing": false, "scan.filescan.skip_further_processing.infected_result": false,
    "scan.filescan.skip_further_processing.suspicious_result": false,
    "scan.filescan.skip_further_processing.failed_result": false,
    "scan.filescan.skip_further_processing.not_scanned_result": false,
    "vul.filescan": true, "vul.filescan.severity_threshold": "LOW",
    "vul.filescan.timeout_vulnerability_scanning": 1, "ds.tombstone": false})";

TEST(WorkflowOptionDefaults, HoldsExactlyTheOptions)
{
    QStringList expected;
    for (const TypedKey &entry : kTypedKeys)
        expected << QString::fromLatin1(entry.key);
    // Sorted because QVariantMap::keys() returns keys in ascending order, so comparing the lists
    // checks both the key set and the count.
    expected.sort();
    // removeDuplicates returns how many entries it removed; 0 means no key appears twice in the
    // table.
    ASSERT_EQ(expected.removeDuplicates(), 0);
    EXPECT_EQ(expected.size(), 83);

    // A key added to or dropped from the defaults without updating the table fails here.
    EXPECT_EQ(defaultWorkflowOptionValues().keys(), expected);
}

TEST(WorkflowOptionDefaults, EachValueHasItsType)
{
    const QVariantMap values = defaultWorkflowOptionValues();
    for (const TypedKey &entry : kTypedKeys) {
        // A key missing from the map gives an invalid QVariant, whose type matches no table entry,
        // so a missing key also fails here.
        const QVariant value = values.value(QString::fromLatin1(entry.key));
        EXPECT_EQ(value.userType(), entry.type)
            << entry.key << " is " << value.typeName() << ", not " << QMetaType::typeName(entry.type);
    }
    // The two size limits are reached through their constants.
    EXPECT_EQ(values.value(kMaxFileSizeOptionKey), QVariant(quint64(200)));
    EXPECT_EQ(values.value(kMaxDownloadSizeOptionKey), QVariant(quint64(200)));
    // The filter must be present as an empty list, not merely absent.
    EXPECT_TRUE(values.value(QStringLiteral("blacklist.hash.filter")).toList().isEmpty());
}

TEST(WorkflowOptionDefaults, ValuesAndTextsAreExact)
{
    const QVariantMap values = defaultWorkflowOptionValues();
    // As JSON text, numbers lose the difference between int, double and quint64;
    // EachValueHasItsType checks that difference.
    EXPECT_EQ(jsonText(values), jsonText(jsonMap(kDefaultValues)));

    // Texts byte for byte: a JSON comparison would hide no difference here,
    // but these are the ones a slip of case or a missing letter breaks.
    const std::pair<const char *, const char *> texts[] = {
        {"dlp.filescan.nameformat",
         "${original.basename|long}_proactive-dlp-processed_by_Korvan_Tessarine_${dataid}.${original.extension}"},
        {"ds.nameformat", "${original.basename|long}_sanitized_by_Korvan_Tessarine_${dataid}.${converted.extension}"},
        {"yvdotcom.hash_lookup.api_key", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
        {"dlp.filescan.certainty_threshold", "High"},
        {"vul.filescan.severity_threshold", "LOW"},
        {"yvdotcom.hash_lookup.type", "INFECTED"},
    };
    // Each text is compared as UTF-8 bytes, so a change of case or a dropped character in a name
    // format shows up directly.
    for (const auto &[key, text] : texts)
        EXPECT_EQ(values.value(QString::fromLatin1(key)).toString().toUtf8(), QByteArray(text)) << key;
    // The length of the key text is pinned as well, at 32 characters.
    EXPECT_EQ(values.value(QStringLiteral("yvdotcom.hash_lookup.api_key")).toString().size(), 32);
}

// The keys whose values differ between two option maps of the same keys.
QStringList differingKeys(const QVariantMap &a, const QVariantMap &b)
{
    QStringList keys;
    // Walks the union of both key sets, so a key present on only one side counts as differing.
    for (const QString &key : (QSet<QString>(a.keyBegin(), a.keyEnd()) | QSet<QString>(b.keyBegin(), b.keyEnd())))
        if (!a.contains(key) || !b.contains(key) || a.value(key) != b.value(key)
            || a.value(key).userType() != b.value(key).userType())
            keys << key;
    // Sorted so the result can be compared with a fixed list, whatever order the set gave.
    keys.sort();
    return keys;
}

// One built-in variant: a label for failure output, the function that returns its values, and its
// expected filetype filter as JSON.
struct WhitelistCase
{
    const char *name;
    QVariantMap (*values)();
    const char *filter;
};

TEST(WorkflowOptionDefaults, BuiltInTemplatesDifferOnlyInTheFiletypeWhitelist)
{
    const WhitelistCase cases[] = {
        {"Skip images", skipImagesOptionValues,
         R"({"filter": [{"extension": "image/.*", "size_check": false, "size_check.size": 0}]})"},
        {"Executables only", executablesOnlyOptionValues,
         R"({"filter": [{"extension": "^(?!(application\\/(exe|x-executable|x-dosexec))).*$",
                         "size_check": false, "size_check.size": 0}]})"},
    };
    const QVariantMap defaults = defaultWorkflowOptionValues();
    for (const WhitelistCase &c : cases) {
        const QVariantMap values = c.values();
        // Exactly two keys may differ from the defaults, compared by value and by type.
        EXPECT_EQ(differingKeys(values, defaults),
                  (QStringList{QStringLiteral("whitelist.whitelist_filetype"),
                               QStringLiteral("whitelist.whitelist_filetype.filter_scan_files")}))
            << c.name;
        // The variant turns the filetype whitelist on, while in the defaults it is off.
        EXPECT_EQ(values.value(QStringLiteral("whitelist.whitelist_filetype")), QVariant(true)) << c.name;

        const QVariantList filter =
            values.value(QStringLiteral("whitelist.whitelist_filetype.filter_scan_files")).toList();
        // The list is wrapped under filter so it can be compared as JSON text against the case's
        // map.
        EXPECT_EQ(jsonText({{QStringLiteral("filter"), filter}}), jsonText(jsonMap(c.filter))) << c.name;
        ASSERT_EQ(filter.size(), 1) << c.name;
        const QVariantMap entry = filter.first().toMap();
        // The JSON comparison would accept any number or truthy value, so the entry's types are
        // pinned here: size_check a bool, size_check.size an int.
        EXPECT_EQ(entry.value(QStringLiteral("size_check")).userType(), QMetaType::Bool) << c.name;
        EXPECT_EQ(entry.value(QStringLiteral("size_check.size")).userType(), QMetaType::Int) << c.name;
    }
}

TEST(WorkflowOptionDefaults, ExecutablesOnlyExpressionExcludesExactlyTheExecutables)
{
    const QString expression = executablesOnlyOptionValues()
                                   .value(QStringLiteral("whitelist.whitelist_filetype.filter_scan_files"))
                                   .toList()
                                   .value(0)
                                   .toMap()
                                   .value(QStringLiteral("extension"))
                                   .toString();
    // In the case table's JSON the doubled backslash decodes to one, so the expression holds a
    // single escaped slash, and the count below pins that single backslash.
    EXPECT_EQ(expression.toUtf8(), QByteArray(R"(^(?!(application\/(exe|x-executable|x-dosexec))).*$)"));
    EXPECT_EQ(expression.count(QLatin1Char('\\')), 1);

    const QRegularExpression re(expression);
    ASSERT_TRUE(re.isValid());
    // The negative lookahead at the start rejects a type that begins with application/ followed by
    // exe, x-executable or x-dosexec; any other type is matched by .*$ and so is whitelisted. For
    // example, image/png matches and application/x-dosexec does not.
    const std::pair<const char *, bool> types[] = {
        {"application/exe", false},        {"application/x-executable", false}, {"application/x-dosexec", false},
        {"application/pdf", true},         {"image/png", true},                 {"text/plain", true},
    };
    for (const auto &[type, whitelisted] : types)
        EXPECT_EQ(re.match(QString::fromLatin1(type)).hasMatch(), whitelisted) << type;
}

} // namespace
