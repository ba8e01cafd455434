// The chain walk over test steps that record their runs: the order it takes,
// the version it reads and stamps, the fuzzy version test, and how it fails.
#include "common/schemaconfig/schemaconfigupgrader.h"

#include "common/base/exception.h"
#include "common/log/qstring_printer.h"
#include "support/json_text.h"

#include <QJsonArray>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

using vrk::schemaconfig::SchemaConfigUpgrader;

// Appends "from>to" to the shared log and to the document's "ran" list; may
// write a "schema-version" of its own or throw.
class RecordingStep : public SchemaConfigUpgrader::Upgrader
{
public:
    RecordingStep(double from, double to, QStringList *log, const QVariant &ownVersion = QVariant())
        : m_from(from)
        , m_to(to)
        , m_log(log)
        , m_ownVersion(ownVersion)
    {
    }
    double fromVersion() const override { return m_from; }
    double toVersion() const override { return m_to; }
    QVariantMap upgrade(QVariantMap configuration) const override
    {
        // QString::arg on a double uses its shortest general form, so the steps 5.1 and 5.2 record
        // "5.1>5.2" and the steps 1 and 2 record "1>2"; the tests compare logs against exactly
        // these strings.
        const QString run = QStringLiteral("%1>%2").arg(m_from).arg(m_to);
        m_log->append(run);
        // A document without "ran" yields an invalid variant whose list is empty, so the first
        // step starts a fresh list and each later step appends to it, giving the walk's order
        // inside the document itself.
        QVariantList ran = configuration.value(QStringLiteral("ran")).toList();
        ran.append(run);
        configuration.insert(QStringLiteral("ran"), ran);
        // An invalid m_ownVersion, the default, leaves the version alone; a set one lets a test
        // check that the chain stamps its own version over whatever the step wrote.
        if (m_ownVersion.isValid())
            configuration.insert(QStringLiteral("schema-version"), m_ownVersion);
        return configuration;
    }

private:
    double m_from;
    double m_to;
    // Borrowed, not owned: each test keeps its QStringList alive for as long as the chain holding
    // the step.
    QStringList *m_log;
    QVariant m_ownVersion;
};

// Always throws instead of returning, with the fixed message "step failed", to show how the walk
// reacts when a step fails.
class ThrowingStep : public SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 1; }
    double toVersion() const override { return 2; }
    QVariantMap upgrade(QVariantMap) const override { throw vrk::Exception(QStringLiteral("step failed")); }
};

// Only vrk::Exception is caught and turned into its message; a walk that returns normally gives
// "no failure", and any other exception escapes and fails the test.
QString failureOf(const SchemaConfigUpgrader &chain, double target, const QVariantMap &document)
{
    try {
        chain.upgradeConfiguration(target, document);
    } catch (const vrk::Exception &e) {
        return e.message();
    }
    return QStringLiteral("no failure");
}

TEST(SchemaConfigUpgrader, WalksStepByStepFromTheDocumentVersionWhateverTheListOrder)
{
    QStringList log;
    // The steps are listed out of order, 3>4 before 1>2, so the walk must pick each step by the
    // version the document holds, not by its place in the list.
    SchemaConfigUpgrader chain({new RecordingStep(3, 4, &log), new RecordingStep(1, 2, &log),
                                new RecordingStep(2, 3, &log)});
    const QVariantMap document = jsonMap(R"({"schema-version": 1, "config": {"page": {"values": {"a": 1}}}})");

    const QVariantMap upgraded = chain.upgradeConfiguration(4, document);

    EXPECT_EQ(log, QStringList({"1>2", "2>3", "3>4"}));
    EXPECT_EQ(jsonText(upgraded), jsonText(jsonMap(R"({"schema-version": 4, "ran": ["1>2", "2>3", "3>4"],
                                                      "config": {"page": {"values": {"a": 1}}}})")));
    // The input was passed as a const reference, and it still reads version 1 with no "ran" list
    // after the walk.
    EXPECT_EQ(jsonText(document), jsonText(jsonMap(R"({"schema-version": 1, "config": {"page": {"values": {"a": 1}}}})")));
}

TEST(SchemaConfigUpgrader, DocumentAtTheTargetComesBackAsItCame)
{
    QStringList log;
    SchemaConfigUpgrader chain({new RecordingStep(1, 2, &log), new RecordingStep(2, 3, &log)});
    // Both the number 3 and the text "3" equal the target, so the document comes back untouched,
    // the text version included, and no step runs.
    for (const char *text : {R"({"schema-version": 3, "x": 1})", R"({"schema-version": "3", "x": 1})"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(jsonText(chain.upgradeConfiguration(3, jsonMap(text))), jsonText(jsonMap(text)));
    }
    EXPECT_TRUE(log.isEmpty());
}

TEST(SchemaConfigUpgrader, StampsEachStepsVersionOverWhatTheStepWrote)
{
    QStringList log;
    // The first step writes 77 and the second writes "x" as "schema-version", and both writes must
    // be overwritten by the steps' own target versions.
    SchemaConfigUpgrader chain({new RecordingStep(1, 2, &log, 77), new RecordingStep(2, 3, &log, QStringLiteral("x"))});

    // apply on its own stamps the step's toVersion, 2, over the 77 the step wrote.
    EXPECT_EQ(jsonText(chain.findUpgrader(1)->apply(jsonMap(R"({"schema-version": 1})"))),
              jsonText(jsonMap(R"({"schema-version": 2, "ran": ["1>2"]})")));
    // The apply call above already logged "1>2", so the log is emptied before the walk is checked.
    log.clear();
    EXPECT_EQ(jsonText(chain.upgradeConfiguration(3, jsonMap(R"({"schema-version": 1})"))),
              jsonText(jsonMap(R"({"schema-version": 3, "ran": ["1>2", "2>3"]})")));
    EXPECT_EQ(log, QStringList({"1>2", "2>3"}));
}

TEST(SchemaConfigUpgrader, FirstStepOfAVersionWins)
{
    QStringList log;
    // Two steps start from 1; the one listed first, 1>3, is chosen, so the walk jumps straight to
    // 3 and 1>2 and 2>3 never run.
    SchemaConfigUpgrader chain({new RecordingStep(1, 3, &log), new RecordingStep(1, 2, &log),
                                new RecordingStep(2, 3, &log)});
    EXPECT_EQ(chain.findUpgrader(1)->toVersion(), 3);
    // No step starts from 4, so the lookup answers a null pointer rather than throwing.
    EXPECT_EQ(chain.findUpgrader(4), nullptr);
    chain.upgradeConfiguration(3, jsonMap(R"({"schema-version": 1})"));
    EXPECT_EQ(log, QStringList({"1>3"}));
}

TEST(SchemaConfigUpgrader, VersionsMatchWithinOnePartInTenToTheTwelfth)
{
    QStringList log;
    // The step from 0 is there so that a tiny version such as 1e-300 could match it if the
    // comparison were absolute; it must not.
    SchemaConfigUpgrader chain({new RecordingStep(5.1, 5.2, &log), new RecordingStep(0, 5.2, &log)});

    // 5.1 written out as JSON text and read back, and a hair beside it.
    const QByteArray stored = QJsonDocument(QJsonObject{{"schema-version", 5.1}}).toJson(QJsonDocument::Compact);
    const QVariantMap readBack = QJsonDocument::fromJson(stored).object().toVariantMap();
    // 5.1000000000001 lies 1e-13 from 5.1, about 2e-14 relative, and matches; 5.10001 lies 1e-5
    // away and is rejected below.
    for (const QVariantMap &document : {readBack, jsonMap(R"({"schema-version": 5.1000000000001})"),
                                        jsonMap(R"({"schema-version": 5.0999999999999})")}) {
        log.clear();
        EXPECT_EQ(jsonText(chain.upgradeConfiguration(5.2, document)),
                  jsonText(jsonMap(R"({"schema-version": 5.2, "ran": ["5.1>5.2"]})")));
        EXPECT_EQ(log, QStringList({"5.1>5.2"}));
    }
    EXPECT_EQ(failureOf(chain, 5.2, jsonMap(R"({"schema-version": 5.10001})")),
              QStringLiteral("No upgrader available for version 5.10001"));
    // 0 equals only 0.
    EXPECT_EQ(failureOf(chain, 5.2, jsonMap(R"({"schema-version": 1e-300})")),
              QStringLiteral("No upgrader available for version 1e-300"));
}

TEST(SchemaConfigUpgrader, ReadsAVersionTextAsItsNumber)
{
    QStringList log;
    SchemaConfigUpgrader chain({new RecordingStep(1, 2, &log), new RecordingStep(2, 3, &log)});
    // The text " 2 " is read as the number 2 despite its spaces, so only the step 2>3 runs and the
    // version becomes 3.
    EXPECT_EQ(jsonText(chain.upgradeConfiguration(3, jsonMap(R"({"schema-version": " 2 "})"))),
              jsonText(jsonMap(R"({"schema-version": 3, "ran": ["2>3"]})")));
}

TEST(SchemaConfigUpgrader, FailsWhereNoStepAcceptsTheVersion)
{
    struct Case
    {
        const char *document;
        const char *message;
    };
    // A missing, null, non-numeric, boolean, array or object version is read as 0, and no step
    // starts from 0. The 1e20 case is printed as "1e+20".
    const Case cases[] = {
        {R"({"schema-version": 5.3})", "No upgrader available for version 5.3"},
        {R"({"config": {}})", "No upgrader available for version 0"},
        {R"({"schema-version": null})", "No upgrader available for version 0"},
        {R"({"schema-version": "abc"})", "No upgrader available for version 0"},
        // Qt would read true as 1 and run the first step.
        {R"({"schema-version": true})", "No upgrader available for version 0"},
        {R"({"schema-version": [1]})", "No upgrader available for version 0"},
        {R"({"schema-version": {"v": 1}})", "No upgrader available for version 0"},
        {R"({"schema-version": 10})", "No upgrader available for version 10"},
        {R"({"schema-version": 1e20})", "No upgrader available for version 1e+20"},
        // Above the target the walk goes on while a step fits, then fails.
        {R"({"schema-version": 3})", "No upgrader available for version 4"},
    };
    QStringList log;
    // The target is 2 while the steps reach 4. The case at version 3 runs 3>4 and then fails
    // looking for a step from 4, so its message names 4.
    SchemaConfigUpgrader chain({new RecordingStep(1, 2, &log), new RecordingStep(2, 3, &log),
                                new RecordingStep(3, 4, &log)});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.document);
        EXPECT_EQ(failureOf(chain, 2, jsonMap(c.document)), QString::fromUtf8(c.message));
    }
}

TEST(SchemaConfigUpgrader, ChainLeadingBackThrowsInsteadOfLooping)
{
    QStringList log;
    // 1>2 and then 2>1 lead back to a version already passed; both steps run before the walk
    // throws, so it cannot loop forever toward the unreachable target 3.
    SchemaConfigUpgrader chain({new RecordingStep(1, 2, &log), new RecordingStep(2, 1, &log)});
    EXPECT_EQ(failureOf(chain, 3, jsonMap(R"({"schema-version": 1})")),
              QStringLiteral("Upgrade chain leads back to version 1"));
    EXPECT_EQ(log, QStringList({"1>2", "2>1"}));
}

TEST(SchemaConfigUpgrader, StepFailureEndsTheWalkUnchanged)
{
    SchemaConfigUpgrader chain({new ThrowingStep});
    // The step's own message passes out of upgradeConfiguration unchanged.
    EXPECT_EQ(failureOf(chain, 2, jsonMap(R"({"schema-version": 1})")), QStringLiteral("step failed"));
}

TEST(SchemaConfigUpgrader, EmptyStepOnlyMovesTheVersion)
{
    // An EmptyUpgrader from 5 to 5.1 copies the configuration as given, nested arrays and nulls
    // included, and only replaces "schema-version".
    SchemaConfigUpgrader::EmptyUpgrader step(5, 5.1);
    EXPECT_EQ(step.fromVersion(), 5);
    EXPECT_EQ(step.toVersion(), 5.1);
    EXPECT_EQ(jsonText(step.apply(jsonMap(R"({"schema-version": 5, "config": {"a": [1, {"b": null}]}})"))),
              jsonText(jsonMap(R"({"schema-version": 5.1, "config": {"a": [1, {"b": null}]}})")));
}

} // namespace
