#pragma once
// The field checks of the configuration store: the validator of one item
// type or page, built from its root field description in the schema's
// "config".
//
//   SchemaConfig store(defaults, schema, &SchemaFieldValidator::build);
//
//   auto root = SchemaFieldValidator::build(description);   // throws vrk::Exception
//   QString failed;
//   SchemaConfig::ValidationContext context{item, item, schemaConfig, &failed, nullptr};
//   bool accepted = root->validate(context, true);
//
// A root description is {"type": "group", "fields": [...]}; a field is a map
// of the words "type", "id", "display_name", "fields", "labels", "min",
// "max", "regex", "unique", "validator", "values" and, on a repeater, "key"
// and "empty_message". A field's "id" is the whole key of its value in the
// map being checked: dotted keys stay flat.
//
// - Value types: "string" (length "min"/"max" in characters, "regex" on the
//   whole text, "validator"), "number" (not a bool; "min"/"max" inclusive;
//   "validator" "port"), "bool", "address" (IPv4/IPv6 address or network,
//   or "*"), "select" (one of the list "values"), "remoteselector" ("values"
//   names a generator: one of that entry's "values" in the merged schema
//   config; no such entry, no check), "selectlist" (a list of choices, from
//   a list or a generator), "stringlist", "addresslist", "objectlist" (maps
//   checked against "fields"); the lists take "min"/"max" entries and
//   "unique". "feature": a bool under its id whose "fields" are siblings,
//   checked only while the feature is true. "wf_options": a map described
//   by its "fields" and, when the checked map holds a "workflow" map, by
//   that definition's "wf_options".
// - No value: "group", "row", "advanced_setting" (their "fields" are
//   siblings), "repeater" (its "fields" repeated for every map of its
//   "values", ids "<value's key entry>.<id>", texts "%name%" filled from
//   the value as the option form does), "statictext".
// - Choices and "unique" compare JSON values: 7.0 equals 7, 1 is not true
//   and "7" is not 7.
// - Nothing is required: a key that is missing, invalid or JSON null is
//   unset and passes every check, "min" included ("min" bounds a value that
//   is there). A repair that wrote null is thus not redone at every start.
// - Keys no field describes pass and stay in the map.
// - On failure *failedField is the first failing key in schema order; with
//   a list every field is checked and each failing key appended once: a
//   top-level key as a text, a key inside "option_values" as a list of one
//   text. A failing entry of an objectlist, or a key inside another
//   wf_options map, fails the key of the whole list or map.
// - Descriptions read from a workflow definition come from data: unknown
//   words there are ignored, and a field that cannot be used (unknown type,
//   no id, bad "regex", "min", "values" ...) checks nothing, together with
//   its sub-fields. validate() never throws.
//
// Building refuses with vrk::Exception, naming the field by id and
// position, an unknown type or word, a word its type does not use, a value
// field without "id", a bad "regex", an unknown "validator" and malformed
// bounds, choices or repeater values.
//
// Thread safety: built once, then only read; validate() may run on several
// threads at once.

#include "common/schemaconfig/schemaconfig.h"

#include <QString>
#include <QVariantMap>

#include <memory>

namespace vrk::schemaconfig {

class SchemaFieldValidator : public SchemaConfig::FieldValidator
{
public:
    // Usable as the store's FieldValidatorFactory.
    static std::shared_ptr<const SchemaConfig::FieldValidator> build(const QVariantMap &description);
    // The same; a refusal names entry (a configuration key) as well.
    static std::shared_ptr<const SchemaConfig::FieldValidator> buildEntry(const QString &entry,
                                                                          const QVariantMap &description);

    ~SchemaFieldValidator() override;

    // whole is not looked at: unset keys pass, so a map holding some of the
    // keys is checked as far as it goes.
    bool validate(SchemaConfig::ValidationContext &context, bool whole) const override;

private:
    struct Tree;
    explicit SchemaFieldValidator(std::unique_ptr<const Tree> tree);

    std::unique_ptr<const Tree> m_tree;
};

} // namespace vrk::schemaconfig
