#include "core/schema/workflowoptiondefaults.h"

namespace vrk::core {

const QString kMaxFileSizeOptionKey = QStringLiteral("scan.filescan.max_file_size");
const QString kMaxDownloadSizeOptionKey = QStringLiteral("scan.filescan.max_download_size");

const QString kDefaultTemplateName = QStringLiteral("Default");
const QString kSkipImagesTemplateName = QStringLiteral("Skip images");
const QString kExecutablesOnlyTemplateName = QStringLiteral("Executables only");

QVariantMap defaultWorkflowOptionValues()
{
    return {};
}

QVariantMap skipImagesOptionValues()
{
    return {};
}

QVariantMap executablesOnlyOptionValues()
{
    return {};
}

} // namespace vrk::core
