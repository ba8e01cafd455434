#pragma once
// Brings a configuration document of an older schema version to the store's
// version by running versioned steps one after another. The chain knows
// nothing of a document's content: it matches versions and stamps
// "schema-version" after each step; the steps do the converting.
//
//   SchemaConfigUpgrader chain({new StepOneToTwo, new SchemaConfigUpgrader::EmptyUpgrader(2, 3)});
//   QVariantMap upgraded = chain.upgradeConfiguration(3, document);  // throws vrk::Exception
//
// The chain owns its steps and deletes them with itself. Its list never
// changes after construction and steps keep no state, so one chain may
// serve any number of upgrades, also from several threads at once.

#include <QVariantMap>
#include <QVector>

namespace vrk::schemaconfig {

class SchemaConfigUpgrader
{
public:
    // One conversion from fromVersion() to toVersion(). upgrade() gets its
    // own copy of the whole document and returns the converted one; it may
    // throw vrk::Exception, which ends the walk unchanged.
    class Upgrader
    {
    public:
        virtual ~Upgrader();
        virtual double fromVersion() const = 0;
        virtual double toVersion() const = 0;
        virtual QVariantMap upgrade(QVariantMap configuration) const = 0;

        // Runs upgrade() and stamps toVersion() over whatever it left under
        // "schema-version".
        QVariantMap apply(QVariantMap configuration) const;
    };

    // Bridges versions at which the content did not change.
    class EmptyUpgrader : public Upgrader
    {
    public:
        EmptyUpgrader(double from, double to);
        double fromVersion() const override { return m_from; }
        double toVersion() const override { return m_to; }
        QVariantMap upgrade(QVariantMap configuration) const override { return configuration; }

    private:
        double m_from;
        double m_to;
    };

    // Takes ownership of every step. When two steps accept the same version
    // the first one in the list wins.
    explicit SchemaConfigUpgrader(const QVector<Upgrader *> &upgraders);
    ~SchemaConfigUpgrader();
    SchemaConfigUpgrader(const SchemaConfigUpgrader &) = delete;
    SchemaConfigUpgrader &operator=(const SchemaConfigUpgrader &) = delete;

    // The first step whose fromVersion() equals the version, or null.
    Upgrader *findUpgrader(double version) const;

    // Walks from the document's version until it equals the target. A
    // document already at the target comes back as it came in. Throws
    // vrk::Exception when no step accepts a version on the way, or when a
    // step would run a second time (a chain leading back to a passed version).
    QVariantMap upgradeConfiguration(double targetVersion, const QVariantMap &configuration) const;

    // The one version test of the store: equal to within one part in 10^12
    // of the smaller magnitude, so 0 equals only 0.
    static bool sameVersion(double a, double b);

    // "schema-version" of a document: a number as it is, a text by its
    // numeric reading (0 when it is none), anything else (missing, null,
    // boolean, list, map) 0.
    static double documentVersion(const QVariantMap &configuration);

private:
    QVector<Upgrader *> m_upgraders;
};

} // namespace vrk::schemaconfig
