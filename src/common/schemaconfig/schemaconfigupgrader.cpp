/*
 * Implements the upgrade chain. apply() runs one step and stamps its target version.
 * upgradeConfiguration() repeatedly finds the step whose source version matches the document's
 * current version, then re-reads that version from the result. documentVersion() and sameVersion()
 * give the reading and comparison that every lookup relies on.
 */
#include "common/schemaconfig/schemaconfigupgrader.h"

#include "common/base/exception.h"

#include <QtGlobal>

#include <utility>

namespace vrk::schemaconfig {

namespace {
const QString kSchemaVersionKey = QStringLiteral("schema-version");

QString versionText(double version)
{
    // Six significant digits in 'g' form, so 2.0 prints as "2" and 1.5 as "1.5" in error texts.
    return QString::number(version, 'g', 6);
}
} // namespace

SchemaConfigUpgrader::Upgrader::~Upgrader() = default;

QVariantMap SchemaConfigUpgrader::Upgrader::apply(QVariantMap configuration) const
{
    QVariantMap upgraded = upgrade(std::move(configuration));
    // Inserted after upgrade() so that the next lookup always reads toVersion(), even if the step
    // removed or changed the key.
    upgraded.insert(kSchemaVersionKey, toVersion());
    return upgraded;
}

SchemaConfigUpgrader::EmptyUpgrader::EmptyUpgrader(double from, double to)
    : m_from(from)
    , m_to(to)
{
}

SchemaConfigUpgrader::SchemaConfigUpgrader(const QVector<Upgrader *> &upgraders)
    : m_upgraders(upgraders)
{
}

SchemaConfigUpgrader::~SchemaConfigUpgrader()
{
    qDeleteAll(m_upgraders);
}

SchemaConfigUpgrader::Upgrader *SchemaConfigUpgrader::findUpgrader(double version) const
{
    for (Upgrader *upgrader : m_upgraders) {
        if (sameVersion(upgrader->fromVersion(), version))
            return upgrader;
    }
    return nullptr;
}

QVariantMap SchemaConfigUpgrader::upgradeConfiguration(double targetVersion, const QVariantMap &configuration) const
{
    QVariantMap document = configuration;
    double version = documentVersion(document);
    // A step list may lead back to a version it passed; without this the walk
    // would never end.
    QVector<const Upgrader *> ran;
    while (!sameVersion(version, targetVersion)) {
        const Upgrader *upgrader = findUpgrader(version);
        if (!upgrader)
            throw Exception(QStringLiteral("No upgrader available for version %1").arg(versionText(version)));
        // Tracked by step rather than by version. For example, with steps 1→2 and 2→1 and a target
        // of 3, the second visit to version 1 selects the 1→2 step again and throws here.
        if (ran.contains(upgrader))
            throw Exception(QStringLiteral("Upgrade chain leads back to version %1").arg(versionText(version)));
        ran.append(upgrader);
        document = upgrader->apply(std::move(document));
        version = documentVersion(document);
    }
    return document;
}

bool SchemaConfigUpgrader::sameVersion(double a, double b)
{
    // Worked example: 2.0 against 2.0000000000001 differs by 1e-13, which scaled by 1e12 gives
    // 0.1, not above 2, so the two count as equal.
    return qAbs(a - b) * 1000000000000.0 <= qMin(qAbs(a), qAbs(b));
}

double SchemaConfigUpgrader::documentVersion(const QVariantMap &configuration)
{
    const QVariant value = configuration.value(kSchemaVersionKey);
    switch (value.userType()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
        return value.toDouble();
    case QMetaType::QString: {
        bool ok = false;
        const double version = value.toString().toDouble(&ok);
        return ok ? version : 0.0;
    }
    default:
        return 0.0;
    }
}

} // namespace vrk::schemaconfig
