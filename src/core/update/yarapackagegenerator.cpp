#include "core/update/yarapackagegenerator.h"

namespace vrk::core {

YaraGeneration::YaraGeneration(const QDir &baseDirectory)
    : workDirectory(baseDirectory.absoluteFilePath(QStringLiteral("yara_XXXXXX")))
{
}

YaraPackageGenerator::YaraPackageGenerator(const QDir &baseDirectory, const AssetMap *assets, qint64 maxExtractedBytes)
    : m_baseDirectory(baseDirectory), m_assets(assets), m_maxExtractedBytes(maxExtractedBytes)
{
}
YaraPackageGenerator::~YaraPackageGenerator() = default;
YaraRulesFeature *YaraPackageGenerator::setupYaraRulesFeature() { return nullptr; }
bool YaraPackageGenerator::isGenerating() const { return false; }
void YaraPackageGenerator::generatePackage_slot() {}
void YaraPackageGenerator::httpSourceFetched_slot(vrk::DownloadResource *) {}
void YaraPackageGenerator::processNextSource_slot() {}
void YaraPackageGenerator::addSourceIssue(const QString &, const QString &) {}
void YaraPackageGenerator::addPackageIssue(const QString &, const QString &) {}
bool YaraPackageGenerator::writeDescriptor(const QString &) { return false; }
void YaraPackageGenerator::processLocalSource(const YaraSource &) {}
void YaraPackageGenerator::processHttpSource(const YaraSource &) {}
void YaraPackageGenerator::collectRuleFiles(const QString &, const QString &) {}
QString YaraPackageGenerator::descriptorName(const QString &) const { return {}; }

} // namespace vrk::core
