/*
 * Builds the workflow option table as a new QVariantMap on every call and derives the built-in
 * templates from it. buildTable holds each default with the exact type its literal gives it.
 * withFiletypeWhitelist takes a new copy of that table, turns on the file-type whitelist and puts
 * a single filter entry into it. The public functions share nothing but the constant keys and
 * names, so a caller may change the map it gets without affecting other callers or later calls.
 */
#include "core/schema/workflowoptiondefaults.h"

#include <QVariantList>

namespace vrk::core {

// Defined outside the anonymous namespace so that the header's extern declarations link to these
// objects; the same key strings are used both here and by whoever looks the options up.
const QString kMaxFileSizeOptionKey = QStringLiteral("scan.filescan.max_file_size");
const QString kMaxDownloadSizeOptionKey = QStringLiteral("scan.filescan.max_download_size");

const QString kDefaultTemplateName = QStringLiteral("Default");
const QString kSkipImagesTemplateName = QStringLiteral("Skip images");
const QString kExecutablesOnlyTemplateName = QStringLiteral("Executables only");

namespace {

// Kept as constants because both buildTable and withFiletypeWhitelist write these two keys; a
// spelling difference between them would add a second entry instead of replacing the default.
const QString kWhitelistFiletypeKey = QStringLiteral("whitelist.whitelist_filetype");
const QString kWhitelistFiletypeFilterKey = QStringLiteral("whitelist.whitelist_filetype.filter_scan_files");

// The value types matter to whoever reads the options back: the literals
// below are written with the type each option has.
QVariantMap buildTable()
{
    // One empty list serves every filter option; QVariantList is implicitly shared, so each insert
    // copies it cheaply, and a later change to one entry's list detaches from the others.
    const QVariantList none;
    // QVariantMap keeps its keys sorted, so the order of the inserts below has no meaning, and
    // inserting a key twice would keep only the later value.
    QVariantMap v;
    v.insert(QStringLiteral("archive.archive_handling"), true);
    v.insert(QStringLiteral("archive.archive_handling.max_recursion_level"), 5);
    v.insert(QStringLiteral("archive.archive_handling.max_number_files"), 200);
    v.insert(QStringLiteral("archive.archive_handling.max_size_files"), 200);
    v.insert(QStringLiteral("archive.archive_handling.timeout"), 3.0);
    v.insert(QStringLiteral("archive.archive_handling.scan_archive"), true);
    v.insert(QStringLiteral("archive.archive_handling.extract_office"), true);
    v.insert(QStringLiteral("blacklist.scan_blacklisted"), false);
    v.insert(QStringLiteral("blacklist.hash"), false);
    v.insert(QStringLiteral("blacklist.hash.filter"), none);
    v.insert(QStringLiteral("blacklist.filetype"), false);
    v.insert(QStringLiteral("blacklist.filetype.filter_scan_files"), none);
    v.insert(QStringLiteral("blacklist.filename"), false);
    v.insert(QStringLiteral("blacklist.filename.filter_scan_files"), none);
    v.insert(QStringLiteral("blacklist.filegroup"), false);
    v.insert(QStringLiteral("blacklist.exclude_filetype"), false);
    v.insert(QStringLiteral("blacklist.exclude_filetype.filter_scan_files"), none);
    v.insert(QStringLiteral("scan.filescan"), true);
    v.insert(QStringLiteral("whitelist.scan_whitelisted"), false);
    v.insert(QStringLiteral("whitelist.hash"), false);
    v.insert(QStringLiteral("whitelist.hash.filter"), none);
    v.insert(QStringLiteral("whitelist.filegroup"), false);
    v.insert(kWhitelistFiletypeKey, false);
    v.insert(kWhitelistFiletypeFilterKey, none);
    v.insert(QStringLiteral("whitelist.whitelist_filename"), false);
    v.insert(QStringLiteral("whitelist.whitelist_filename.filter_scan_files"), none);
    v.insert(QStringLiteral("whitelist.exclude_filetype"), false);
    v.insert(QStringLiteral("whitelist.exclude_filetype.filter_scan_files"), none);
    v.insert(QStringLiteral("scan.filescan.check_av_engine"), false);
    v.insert(QStringLiteral("scan.filescan.check_av_engine.av_engine_number"), 1);
    v.insert(QStringLiteral("scan.filescan.excluded_engines"), none);
    v.insert(QStringLiteral("scan.filescan.per_engine_scan_timeout"), 1.0);
    v.insert(QStringLiteral("scan.filescan.external_scanner_timeout"), 1.0);
    v.insert(QStringLiteral("scan.filescan.global_scan_timeout"), 10.0);
    // Without the quint64 cast, the literal 200 would be stored as int like the neighbouring
    // counts, and a reader checking the value's metatype would see a different type.
    v.insert(kMaxFileSizeOptionKey, quint64(200));
    v.insert(kMaxDownloadSizeOptionKey, quint64(200));
    v.insert(QStringLiteral("scan.filescan.download_timeout"), 5.0);
    v.insert(QStringLiteral("scan.filescan.failure_threshold"), false);
    v.insert(QStringLiteral("scan.filescan.failure_threshold.threshold_value"), 1);
    v.insert(QStringLiteral("scan.filescan.infected_threshold"), false);
    v.insert(QStringLiteral("scan.filescan.infected_threshold.threshold_value"), 1);
    v.insert(QStringLiteral("scan.filescan.infected_threshold.suspicious_threshold_value"), 1);
    v.insert(QStringLiteral("filetype_analysis.skip_process_if_filetype_notdetected"), false);
    v.insert(QStringLiteral("filetype_analysis.filetype_fallback"), true);
    v.insert(QStringLiteral("filetype_analysis.filetype_mismatch"), false);
    v.insert(QStringLiteral("filetype_analysis.timeout"), 5);
    v.insert(QStringLiteral("process_info.quarantine"), false);
    v.insert(QStringLiteral("yvdotcom.hash_lookup"), false);
    v.insert(QStringLiteral("yvdotcom.hash_lookup.type"), QStringLiteral("INFECTED"));
    // Stands for "no key".
    v.insert(QStringLiteral("yvdotcom.hash_lookup.api_key"), QString(32, QLatin1Char('x')));
    v.insert(QStringLiteral("yvdotcom.hash_lookup.max_age"), 240);
    v.insert(QStringLiteral("yvdotcom.hash_lookup.excluded_engines"), none);
    v.insert(QStringLiteral("yvdotcom.hash_lookup.hit_count"), 1);
    v.insert(QStringLiteral("yvdotcom.hash_lookup.timeout"), 120);
    v.insert(QStringLiteral("process_info.skip_hash"), false);
    // The result number is part of the key text, and only these four keys exist; a lookup for any
    // other number finds no entry rather than false.
    v.insert(QStringLiteral("process_info.allow_scan_results.0"), true);
    v.insert(QStringLiteral("process_info.allow_scan_results.7"), true);
    v.insert(QStringLiteral("process_info.allow_scan_results.18"), true);
    v.insert(QStringLiteral("process_info.allow_scan_results.21"), true);
    v.insert(QStringLiteral("dlp.filescan"), false);
    v.insert(QStringLiteral("dlp.filescan.timeout"), 3);
    v.insert(QStringLiteral("dlp.filescan.certainty_threshold"), QStringLiteral("High"));
    // The ${...} placeholders are stored unexpanded; the two adjacent literal pieces are joined by
    // the compiler into one string.
    v.insert(QStringLiteral("dlp.filescan.nameformat"),
             QStringLiteral("${original.basename|long}_proactive-dlp-processed_by_Korvan_Tessarine_${dataid}."
                            "${original.extension}"));
    v.insert(QStringLiteral("ds.block_when_sanitize_failed"), false);
    v.insert(QStringLiteral("ds.ds_toggle"), false);
    v.insert(QStringLiteral("ds.nameformat"),
             QStringLiteral("${original.basename|long}_sanitized_by_Korvan_Tessarine_${dataid}."
                            "${converted.extension}"));
    v.insert(QStringLiteral("ds.timeout"), 5);
    v.insert(QStringLiteral("ds.timeout_archive_sanitization"), 5);
    v.insert(QStringLiteral("ds.timeout_document_encryption"), 5);
    v.insert(QStringLiteral("ds.retry"), 3);
    v.insert(QStringLiteral("ds.blacklist"), false);
    v.insert(QStringLiteral("ds.blacklist.blacklist_except_encrypted_documents"), false);
    v.insert(QStringLiteral("yara.filescan"), false);
    v.insert(QStringLiteral("ds.allowed_original"), false);
    v.insert(QStringLiteral("scan.filescan.skip_further_processing"), false);
    v.insert(QStringLiteral("scan.filescan.skip_further_processing.infected_result"), false);
    v.insert(QStringLiteral("scan.filescan.skip_further_processing.suspicious_result"), false);
    v.insert(QStringLiteral("scan.filescan.skip_further_processing.failed_result"), false);
    v.insert(QStringLiteral("scan.filescan.skip_further_processing.not_scanned_result"), false);
    v.insert(QStringLiteral("vul.filescan"), true);
    v.insert(QStringLiteral("vul.filescan.severity_threshold"), QStringLiteral("LOW"));
    v.insert(QStringLiteral("vul.filescan.timeout_vulnerability_scanning"), 1);
    v.insert(QStringLiteral("ds.tombstone"), false);
    return v;
}

// Starts from a full new default table, so a template differs from the defaults only in the two
// whitelist keys; every other option keeps its default value and type.
QVariantMap withFiletypeWhitelist(const QString &expression)
{
    QVariantMap values = buildTable();
    // The filter entry has the extension expression, the size check switched off and a size of 0.
    // It is wrapped in a one-element list, so the key keeps the list shape of its empty default.
    const QVariantMap filter{
        {QStringLiteral("extension"), expression},
        {QStringLiteral("size_check"), false},
        {QStringLiteral("size_check.size"), 0},
    };
    // insert on an existing key replaces the default false and the empty list instead of adding
    // entries.
    values.insert(kWhitelistFiletypeKey, true);
    values.insert(kWhitelistFiletypeFilterKey, QVariantList{filter});
    return values;
}

} // namespace

// Nothing is cached, so the whole table is built again on each call.
QVariantMap defaultWorkflowOptionValues()
{
    return buildTable();
}

QVariantMap skipImagesOptionValues()
{
    // Only the expression differs between the two templates; both get the same filter shape from
    // withFiletypeWhitelist.
    return withFiletypeWhitelist(QStringLiteral("image/.*"));
}

// The anchored negative lookahead rejects any type that begins with application/exe,
// application/x-executable or application/x-dosexec. For example, text/plain passes the lookahead
// and .*$ takes the whole string, while application/x-dosexec fails at the start. The escaped
// slashes match a plain '/'.
QVariantMap executablesOnlyOptionValues()
{
    // Every file type but the executable ones falls under the whitelist.
    return withFiletypeWhitelist(QStringLiteral("^(?!(application\\/(exe|x-executable|x-dosexec))).*$"));
}

} // namespace vrk::core
