#pragma once
// The option values of workflow templates that use the built-in default
// definition, and the fixed option values of the three built-in templates,
// which are recognised by their exact name.
//
//   QVariantMap values = vrk::core::defaultWorkflowOptionValues();
//   values.value(vrk::core::kMaxFileSizeOptionKey);   // quint64 200
//   if (item.value("name") == vrk::core::kSkipImagesTemplateName) ...
//
// Each call builds a new map, so callers may change what they get.
//
// Thread safety: any thread.

#include <QString>
#include <QVariantMap>

namespace vrk::core {

extern const QString kMaxFileSizeOptionKey;
extern const QString kMaxDownloadSizeOptionKey;

extern const QString kDefaultTemplateName;
extern const QString kSkipImagesTemplateName;
extern const QString kExecutablesOnlyTemplateName;

// 83 entries; the value types (bool, int, double, quint64, text, an empty
// list) are part of the table.
QVariantMap defaultWorkflowOptionValues();
// The table with the file-type whitelist switched on for one filter entry.
QVariantMap skipImagesOptionValues();
QVariantMap executablesOnlyOptionValues();

} // namespace vrk::core
