#include "core/update/yararulesfeature.h"

#include "common/sql/dbschemas.h"

namespace vrk::core {

YaraRulesFeature::YaraRulesFeature(QObject *parent) : QObject(parent), DbPrivate(QStringLiteral("yara"), sql::schemaVersion::yara) {}
YaraRulesFeature::~YaraRulesFeature() = default;
QList<YaraSource> YaraRulesFeature::getSources() { return {}; }
bool YaraRulesFeature::resetIssues() { return false; }
bool YaraRulesFeature::setIssues(const QString &, const QVariantList &) { return false; }
bool YaraRulesFeature::updateTime(const YaraSource &) { return false; }

} // namespace vrk::core
