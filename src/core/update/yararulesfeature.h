#pragma once
// The yara rule sources kept in the product database (schema "yara"), with
// the issues found in each and the time each was last used. The package
// generator reads the sources, clears and stores issues and stamps times
// through it; it finds the feature in the asset registry.
//
//   vrk::core::YaraRulesFeature rules;
//   rules.setup(&extensionManager);                 // schema "yara", version 1
//   for (const vrk::core::YaraSource &source : rules.getSources()) ...
//   rules.setIssues(source.source, issues);         // "" for the whole package
//
// A failed command is logged (category "core.yaragenerator") and answered
// with an empty list or false; nothing throws after set-up.
//
// Thread safety: no state of its own besides the set-up; commands run on
// the calling thread.

#include "common/sql/dbprivate.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>

namespace vrk::core {

struct YaraSource
{
    // The URL of an "http" source or the folder of a "local" one; also the
    // key of its issues and its time.
    QString source;
    QString type;
    // "enabled" when the source takes part in a build.
    QString state;
    int number = 0;
};

class YaraRulesFeature : public QObject, public sql::DbPrivate
{
    Q_OBJECT

public:
    explicit YaraRulesFeature(QObject *parent = nullptr);
    ~YaraRulesFeature() override;

    // The sources in the database's order; empty on failure.
    QList<YaraSource> getSources();
    // Deletes every stored issue.
    bool resetIssues();
    // Stores the issues of source as one compact JSON array text, replacing
    // earlier ones.
    bool setIssues(const QString &source, const QVariantList &issues);
    // Stamps the source's last use with the current time in seconds.
    bool updateTime(const YaraSource &source);
};

} // namespace vrk::core
