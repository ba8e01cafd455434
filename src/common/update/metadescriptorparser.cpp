#include "common/update/metadescriptorparser.h"

#include "common/base/exception.h"

#include <yaml-cpp/yaml.h>

#include <string>

namespace vrk::update {

namespace {

[[noreturn]] void throwInvalid(const QString &reason)
{
    throw Exception(QStringLiteral("Metadescriptor is invalid. reason='%1'").arg(reason));
}

QString text(const YAML::Node &node)
{
    return QString::fromStdString(node.as<std::string>());
}

// A missing or null value reads as empty text; a map or a sequence where a
// value belongs is a malformed offer, not something to guess at.
QString optionalText(const YAML::Node &entry, const char *key, int index)
{
    const YAML::Node node = entry[key];
    if (!node.IsDefined() || node.IsNull())
        return QString();
    if (!node.IsScalar())
        throwInvalid(QStringLiteral("packages[%1].%2 is not a scalar").arg(index).arg(QLatin1String(key)));
    return text(node);
}

} // namespace

MetaDescriptorParser::MetaDescriptorParser(const QString &path) : DescriptorParser(path, false) {}

void MetaDescriptorParser::parse()
{
    DescriptorParser::parse();
    metaDescriptor.entries.clear();

    const YAML::Node &document = root();
    try {
        if (!document.IsMap())
            throwInvalid(QStringLiteral("the document is not a map"));
        const YAML::Node packages = document["packages"];
        if (!packages.IsDefined())
            throwInvalid(QStringLiteral("\"packages\" is missing"));
        if (!packages.IsSequence())
            throwInvalid(QStringLiteral("\"packages\" is not a sequence"));

        QList<MetaDescriptorEntry> entries;
        int index = 0;
        for (const YAML::Node &entry : packages) {
            if (!entry.IsMap())
                throwInvalid(QStringLiteral("packages[%1] is not a map").arg(index));
            const YAML::Node engineId = entry["engine_id"];
            if (!engineId.IsDefined() || engineId.IsNull())
                throwInvalid(QStringLiteral("packages[%1].engine_id is missing").arg(index));
            if (!engineId.IsScalar())
                throwInvalid(QStringLiteral("packages[%1].engine_id is not a scalar").arg(index));

            MetaDescriptorEntry parsed;
            parsed.engineId = text(engineId);
            parsed.enginePackageVersion = optionalText(entry, "engine_version", index);
            parsed.engineDescriptorUrl = optionalText(entry, "engine_descriptor_url", index);
            parsed.databasePackageVersion = optionalText(entry, "database_version", index);
            parsed.engineDescriptorHash = optionalText(entry, "engine_descriptor_hash", index);
            parsed.databaseDescriptorUrl = optionalText(entry, "database_descriptor_url", index);
            parsed.databaseDescriptorHash = optionalText(entry, "database_descriptor_hash", index);
            entries.append(parsed);
            ++index;
        }
        // All or nothing: a throw above leaves no half-read offer behind.
        metaDescriptor.entries = entries;
    } catch (const YAML::Exception &e) {
        throwInvalid(QString::fromStdString(e.what()));
    }
}

} // namespace vrk::update
