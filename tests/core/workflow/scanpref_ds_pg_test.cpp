// The sanitization ("ds") scan-preference conversion against the real
// configuration store on PostgreSQL and recording fake agents: which way the
// engine's stored configuration chooses, which tasks go out, what is stored
// afterwards and what is logged.
#include "core/workflow/handlescanprefblock.h"
#include "scanpref_fixture.h"

#include <gtest/gtest.h>

#include <QThread>

#include <memory>

namespace {

using vrk::core::HandleScanPrefBlock;

const QString kRules = QStringLiteral("policy.rule.rule");
const QString kWorkflows = QStringLiteral("policy.workflow.workflow");
const QString kDs = QStringLiteral("ds_1_linux");
const QString kCanary = QStringLiteral("CANARY-d5e1");

const QList<quint64> kDsIds{4376, 4377, 4378, 4379, 4380, 4381, 4382, 4383, 4384, 4385, 4386, 4387, 4388, 7240};
// Messages that name the policy they work on, not the task's "config".
const QList<quint64> kRealPolicyIds{4376, 4380, 4381};
const QList<quint64> kTaskIds{4385, 4386, 4387, 4388};

QVariant jsonValue(const char *json) { return QJsonDocument::fromJson(QByteArray(json)).toVariant(); }

// The agent's "config" answer written with "out": each entry a map (sent as
// its JSON text, as the engine does) or a text sent as it is.
QVariantMap configAnswer(const char *json)
{
    QVariantMap entry = jsonValue(json).toMap();
    if (entry.isEmpty())
        return {};
    if (entry.contains("out")) {
        QVariantMap out = entry.take("out").toMap();
        for (auto it = out.begin(); it != out.end(); ++it) {
            if (it.value().userType() == QMetaType::QVariantMap)
                *it = test::compactJson(it.value().toMap());
        }
        entry.insert("pref_out", test::compactJson(out));
    }
    return {{"config", entry}};
}

class DsPrefTest : public test::ScanPrefFixture
{
protected:
    DsPrefTest() : ScanPrefFixture(QStringLiteral("dspref")) {}

    std::unique_ptr<HandleScanPrefBlock> block(const QString &agent, const QString &engineConfig, int waitMs = 20000)
    {
        auto b = std::make_unique<HandleScanPrefBlock>(kDs, agent, QStringLiteral("0"), engineConfig, &context);
        b->waitMs = waitMs;
        return b;
    }

    // pref_in of each recorded task, parsed; every task id ends in "config".
    QVariantList sentPrefIns(const QString &agent) const
    {
        QVariantList out;
        for (const QVariantMap &task : recordedTasks()) {
            EXPECT_EQ(task.value("id").toString(), QStringLiteral("HandleScanPref_%1_%2_config").arg(agent, kDs));
            EXPECT_EQ(task.value("engine_id").toString(), kDs);
            out << QJsonDocument::fromJson(task.value("pref_in").toString().toUtf8()).toVariant();
        }
        return out;
    }

    // "R" or "W" for each message that names a real policy, in order.
    QString realPolicies() const
    {
        QString out;
        for (const test::LogEntry &e : capture.entries()) {
            if (kRealPolicyIds.contains(e.id))
                out += e.field("policyName") == kRules ? 'R' : e.field("policyName") == kWorkflows ? 'W' : '?';
            if (kTaskIds.contains(e.id)) {
                EXPECT_EQ(e.field("policyName"), "config") << e.id;
            }
        }
        return out;
    }
};

// The engine's stored configuration chooses the way: its own conversion for
// schema versions in (0, 1] or a text that is no JSON, else policy by
// policy. The engine answers UNCHANGED, so only the first task goes out.
struct WayRow
{
    const char *name;
    const char *engineConfig;
    const char *prefIn; // the one task's pref_in
};

void PrintTo(const WayRow &row, std::ostream *os) { *os << row.name; }

class DsWays : public DsPrefTest, public ::testing::WithParamInterface<WayRow>
{
};

TEST_P(DsWays, SchemaVersionChoosesWhatIsSent)
{
    const WayRow &row = GetParam();
    seedItems(R"([{"id": 1, "workflow_id": 2, "option_values": {"ds.advanced_setting.pdf": true, "ds.mode": 1}}])",
              R"([{"id": 2, "option_values": {"ds.advanced_setting.pdf": false}}])");
    const QString agent = startAgent(configAnswer(R"({"result": 2, "pref_out": ""})"));
    ASSERT_FALSE(agent.isEmpty());

    EXPECT_TRUE(block(agent, QString::fromUtf8(row.engineConfig))->handleScanPreferences());

    EXPECT_EQ(sentPrefIns(agent), (QVariantList{jsonValue(row.prefIn)}));
    EXPECT_EQ(loggedIds(kDsIds), (QList<quint64>{4385, 4388}));
    expectNothingSaved();
}

#define DS_PER_POLICY R"({"1": {"advanced_setting.pdf": true}})"
const WayRow kWayRows[] = {
    {"VersionOne", R"({"schema-version": 1, "pdf": "on"})", R"({"config": {"schema-version": 1, "pdf": "on"}})"},
    {"VersionHalf", R"({"schema-version": 0.5})", R"({"config": {"schema-version": 0.5}})"},
    {"VersionOneAndAHalf", R"({"schema-version": 1.5})", DS_PER_POLICY},
    {"VersionTwo", R"({"schema-version": 2})", DS_PER_POLICY},
    {"VersionZero", R"({"schema-version": 0})", DS_PER_POLICY},
    {"VersionNegative", R"({"schema-version": -1})", DS_PER_POLICY},
    {"VersionMissing", R"({"pdf": "on"})", DS_PER_POLICY},
    {"VersionAsText", R"({"schema-version": "1"})", DS_PER_POLICY},
    {"JsonArray", R"([{"schema-version": 1}])", DS_PER_POLICY},
    {"NoConfiguration", "", DS_PER_POLICY},
    {"Yaml", "schema-version: 1\npdf: on\n", R"({"config": "schema-version: 1\npdf: on\n"})"},
};
#undef DS_PER_POLICY

INSTANTIATE_TEST_SUITE_P(EngineConfiguration, DsWays, ::testing::ValuesIn(kWayRows),
                         [](const auto &info) { return std::string(info.param.name); });

// Whole conversions, both ways: the document and the agent's answer, the
// tasks sent, the result, what is stored and what is logged.
struct ConversionRow
{
    const char *name;
    const char *engineConfig;
    const char *rules;
    const char *workflows;
    const char *answer; // the "config" entry; "{}" answers without a result
    bool refuseSave;
    bool result;
    const char *prefIns; // [pref_in, ...]
    const char *stored;  // {policy: {id: option_values}}, or null: nothing saved
    QList<quint64> ids;
    const char *policies; // realPolicies()
    const char *error;    // 4387's error field
};

void PrintTo(const ConversionRow &row, std::ostream *os) { *os << row.name; }

class DsConversions : public DsPrefTest, public ::testing::WithParamInterface<ConversionRow>
{
};

TEST_P(DsConversions, SendAndStore)
{
    const ConversionRow &row = GetParam();
    seedItems(row.rules, row.workflows);
    const QString agent = startAgent(configAnswer(row.answer));
    ASSERT_FALSE(agent.isEmpty());
    if (row.refuseSave) {
        ASSERT_TRUE(refuseSaving());
    }
    const bool silent = jsonValue(row.answer).toMap().value("none").toBool();

    EXPECT_EQ(block(agent, QString::fromUtf8(row.engineConfig), silent ? 500 : 20000)->handleScanPreferences(),
              row.result);

    EXPECT_EQ(sentPrefIns(agent), jsonValue(row.prefIns).toList());
    EXPECT_EQ(loggedIds(kDsIds), row.ids);
    EXPECT_EQ(realPolicies(), QString::fromLatin1(row.policies));
    if (row.error) {
        ASSERT_TRUE(capture.contains(4387));
        EXPECT_EQ(capture.find(4387)->field("error"), row.error);
    }
    if (!row.stored) {
        expectNothingSaved();
        // The store still serves what was there before.
        for (const QVariant &item : test::itemsOf(seeded, kRules))
            EXPECT_EQ(store->getItem("rule", item.toMap().value("id").toULongLong()).value("option_values"),
                      item.toMap().value("option_values"));
        return;
    }
    expectSaved(row.stored);
}

// Rule 1 had ds preferences of its own and other options, rule 2 none, rule 3
// names a template that does not exist; template 10 holds what the engine
// answers for "a" and "b", template 11 a different "a".
const char *const kConfigRules = R"([
    {"id": 1, "workflow_id": 10, "option_values": {"ds.advanced_setting.old": 1, "ds.mode": "keep", "scan.depth": 4}},
    {"id": 2, "workflow_id": 11, "option_values": {}},
    {"id": 3, "workflow_id": 99, "option_values": {}}])";
const char *const kConfigWorkflows = R"([
    {"id": 10, "option_values": {"ds.advanced_setting.a": true, "ds.advanced_setting.b": 5}},
    {"id": 11, "option_values": {"ds.advanced_setting.a": false}}])";
const char *const kEngineConfig = R"({"schema-version": 1, "x": "y"})";
const char *const kConfigSent = R"([{"config": {"schema-version": 1, "x": "y"}}])";
const char *const kConfigConverted =
    R"({"result": 0, "out": {"config": {"advanced_setting.a": true, "advanced_setting.b": 5, "advanced_setting.c": "x"}}})";
// What kConfigRules and kConfigWorkflows store after rules lost their own.
const char *const kConfigRulesCleared = R"({
    "policy.rule.rule": {"1": {"ds.mode": "keep", "scan.depth": 4}, "2": {}, "3": {}},
    "policy.workflow.workflow": {"10": {"ds.advanced_setting.a": true, "ds.advanced_setting.b": 5},
                                 "11": {"ds.advanced_setting.a": false}}})";
const char *const kConfigMismatch =
    R"({"result": 3, "out": {"config": {"advanced_setting.a": true, "advanced_setting.b": 5, "advanced_setting.c": "x"}}})";

// Per policy: rule 1 sends its ds preferences, rule 2 has none; template 10
// is compared with itself, template 11's answer is no JSON object text and
// template 12 is missing from the answer.
const char *const kPolicyRules = R"([
    {"id": 1, "workflow_id": 10, "option_values": {"ds.advanced_setting.a": false, "ds.advanced_setting.old": 1,
                                                   "ds.mode": "keep"}},
    {"id": 2, "workflow_id": 10, "option_values": {"scan.depth": 1}}])";
const char *const kPolicyWorkflows = R"([
    {"id": 10, "option_values": {"ds.advanced_setting.a": true}},
    {"id": 11, "option_values": {"ds.advanced_setting.a": true, "scan.depth": 2}},
    {"id": 12, "option_values": {"ds.advanced_setting.z": 0}}])";
const char *const kPolicySent = R"([
    {"1": {"advanced_setting.a": false, "advanced_setting.old": 1}},
    {"10": {"advanced_setting.a": true}, "11": {"advanced_setting.a": true}, "12": {"advanced_setting.z": 0}}])";
const char *const kPolicyConverted = R"({"result": 0, "out": {
    "1": {"advanced_setting.a": true, "advanced_setting.n": 2},
    "10": {"advanced_setting.a": true, "advanced_setting.n": 3}, "11": "[1]"}})";

// One rule to send, no template preferences.
const char *const kOneRule = R"([{"id": 1, "workflow_id": 10, "option_values": {"ds.advanced_setting.a": false}}])";
const char *const kOneTemplate = R"([{"id": 10, "option_values": {}}])";
const char *const kOneRuleSent = R"([{"1": {"advanced_setting.a": false}}])";
const char *const kOneRuleConverted = R"({"result": 0, "out": {"1": {"advanced_setting.a": true}}})";

const ConversionRow kConversionRows[] = {
    // Every rule gets the same preferences minus its template's values and
    // loses its former ones; templates are left alone.
    {"EngineConfigurationToEveryRule", kEngineConfig, kConfigRules, kConfigWorkflows,
     kConfigConverted, false, true, kConfigSent,
     R"({"policy.rule.rule": {
           "1": {"ds.mode": "keep", "scan.depth": 4, "ds.advanced_setting.c": "x"},
           "2": {"ds.advanced_setting.a": true, "ds.advanced_setting.b": 5, "ds.advanced_setting.c": "x"},
           "3": {"ds.advanced_setting.a": true, "ds.advanced_setting.b": 5, "ds.advanced_setting.c": "x"}},
         "policy.workflow.workflow": {"10": {"ds.advanced_setting.a": true, "ds.advanced_setting.b": 5},
                                      "11": {"ds.advanced_setting.a": false}}})",
     {4385, 4376, 4376, 4376, 4378}, "RRR", nullptr},
    {"EngineConfigurationMismatchAsSuccess", kEngineConfig,
     R"([{"id": 1, "workflow_id": 10, "option_values": {}}])", kConfigWorkflows,
     kConfigMismatch, false, true, kConfigSent,
     R"({"policy.rule.rule": {"1": {"ds.advanced_setting.c": "x"}},
         "policy.workflow.workflow": {"10": {"ds.advanced_setting.a": true, "ds.advanced_setting.b": 5},
                                      "11": {"ds.advanced_setting.a": false}}})",
     {4385, 4376, 4378}, "R", nullptr},
    {"EngineConfigurationWithoutRules", kEngineConfig, "[]", kConfigWorkflows,
     kConfigConverted, false, true, kConfigSent, nullptr, {4385, 4377}, "", nullptr},
    // An answer object without a usable "config" entry leaves every rule
    // with its template's preferences only.
    {"EngineConfigurationAnswerNotAnObject", kEngineConfig, kConfigRules, kConfigWorkflows,
     R"({"result": 0, "out": {"config": "[1]"}})", false, true, kConfigSent, kConfigRulesCleared,
     {4385, 4376, 4376, 4376, 4378}, "RRR", nullptr},
    {"EngineConfigurationAnswerWithoutConfig", kEngineConfig, kConfigRules, kConfigWorkflows,
     kOneRuleConverted, false, true, kConfigSent, kConfigRulesCleared,
     {4385, 4376, 4376, 4376, 4378}, "RRR", nullptr},
    {"EngineConfigurationSaveFails", kEngineConfig, kConfigRules, kConfigWorkflows,
     kConfigConverted, true, false, kConfigSent, nullptr, {4385, 4376, 4376, 4376, 4378, 4379},
     "RRR", nullptr},

    // Rules keep what differs from their template, templates what differs
    // from themselves; an item without a usable answer loses its ds
    // preferences.
    {"PerPolicy", "", kPolicyRules, kPolicyWorkflows, kPolicyConverted, false, true, kPolicySent,
     R"({"policy.rule.rule": {"1": {"ds.mode": "keep", "ds.advanced_setting.n": 2}, "2": {"scan.depth": 1}},
         "policy.workflow.workflow": {"10": {"ds.advanced_setting.n": 3}, "11": {"scan.depth": 2}, "12": {}}})",
     {4385, 4381, 4381, 4385, 4381, 4381, 4381, 4383}, "RRWWW", nullptr},
    {"PerPolicyRulesWithoutPreferences", "", R"([{"id": 1, "workflow_id": 10, "option_values": {"ds.mode": 1}}])",
     R"([{"id": 10, "option_values": {"ds.advanced_setting.a": 1}}])",
     R"({"result": 0, "out": {"10": {"advanced_setting.a": 2}}})", false, true,
     R"([{"10": {"advanced_setting.a": 1}}])",
     R"({"policy.rule.rule": {"1": {"ds.mode": 1}}, "policy.workflow.workflow": {"10": {"ds.advanced_setting.a": 2}}})",
     {4380, 4385, 4381, 4383}, "RW", nullptr},
    {"NothingToSend", "", R"([{"id": 1, "workflow_id": 10, "option_values": {"ds.mode": 1}}])",
     R"([{"id": 10, "option_values": {"ds.advanced_setting": 1}}])", R"({"result": 0, "pref_out": "{}"})", false, true,
     "[]", nullptr, {4380, 4380, 4382}, "RW", nullptr},
    {"PerPolicySaveFails", "", kOneRule, kOneTemplate,
     kOneRuleConverted, true, false, kOneRuleSent, nullptr,
     {4385, 4381, 4380, 4383, 4384}, "RW", nullptr},

    // Answers that stop the conversion before anything is read or saved.
    {"Unchanged", "", kOneRule, kOneTemplate, R"({"result": 2, "pref_out": ""})", false, true, kOneRuleSent,
     nullptr, {4385, 4388}, "", nullptr},
    {"Failed", "", kOneRule, kOneTemplate,
     R"({"result": 1, "pref_out": "", "error_msg": "unknown schema"})", false, false, kOneRuleSent, nullptr,
     {4385, 4387}, "", "unknown schema"},
    {"NoAnswer", "", kOneRule, kOneTemplate, R"({"none": true})", false, false, kOneRuleSent, nullptr,
     {4385, 4386}, "", nullptr},
    // An engine without the feature answers an empty result.
    {"EmptyResult", "", kOneRule, kOneTemplate, "{}", false, false, kOneRuleSent, nullptr, {4385, 4387}, "",
     "pref_out is not a JSON object"},
    {"EngineConfigurationEmptyResult", kEngineConfig, kConfigRules, kConfigWorkflows, "{}",
     false, false, kConfigSent, nullptr, {4385, 4387}, "", "pref_out is not a JSON object"},
};

INSTANTIATE_TEST_SUITE_P(Ds, DsConversions, ::testing::ValuesIn(kConversionRows),
                         [](const auto &info) { return std::string(info.param.name); });

// Secrets in the document, the engine configuration and the answer never
// reach a log line, the message dumps of the channel included, either way.
TEST_F(DsPrefTest, SecretsAreMaskedInEveryLogLine)
{
    const QString rules = QStringLiteral(
        R"([{"id": 1, "workflow_id": 2, "option_values": {"ds.advanced_setting.cloud.api_key": "%1",
            "yvdotcom.hash_lookup.api_key": "%1"}}])").arg(kCanary);
    const QString workflows = QStringLiteral(
        R"([{"id": 2, "option_values": {"yvdotcom.hash_lookup.api_key": "%1"}}])").arg(kCanary);
    const QString engineConfigs[] = {QString(),
                                     QStringLiteral(R"({"schema-version": 1, "cloud": {"api_key": "%1"}})").arg(kCanary)};
    for (const QString &engineConfig : engineConfigs) {
        SCOPED_TRACE(engineConfig.toStdString());
        seedItems(rules.toUtf8().constData(), workflows.toUtf8().constData());
        const QString answer = QStringLiteral(R"({"result": 0, "out": {"1": {"advanced_setting.cloud.api_key": "%1"},
                                                  "config": {"advanced_setting.cloud.api_key": "%1"}}})")
                                   .arg(kCanary);
        const QString agent = startAgent(configAnswer(answer.toUtf8().constData()));
        ASSERT_FALSE(agent.isEmpty());

        EXPECT_TRUE(block(agent, engineConfig)->handleScanPreferences());

        // The secret did travel and was kept.
        EXPECT_TRUE(recordedTasks().last().value("pref_in").toString().contains(kCanary));
        EXPECT_TRUE(storedText().contains(kCanary));
        EXPECT_TRUE(capture.contains(4385));
        EXPECT_TRUE(capture.contains(engineConfig.isEmpty() ? 4381 : 4376));
        EXPECT_TRUE(capture.contains(engineConfig.isEmpty() ? 4383 : 4378));
        const QString logged = capture.joined();
        EXPECT_FALSE(logged.contains(kCanary)) << logged.toStdString();
        EXPECT_TRUE(logged.contains("***"));
    }
}

// An administrator's change made while the engine converted survives.
TEST_F(DsPrefTest, StoredChangeDuringTheWaitIsNotOverwritten)
{
    seedItems(kOneRule, kOneTemplate);
    const QString agent = startAgent(configAnswer(kOneRuleConverted), {},
                                     {"--answer-delay", "1500"});
    ASSERT_FALSE(agent.isEmpty());
    QVariantMap changed = seeded;
    changed.insert("config-serial", 2);
    const QString changedText = test::compactJson(changed);
    auto b = block(agent, QString());

    const bool result = runAside(*b, [&](QThread *) {
        EXPECT_TRUE(test::waitUntil([&] { return !recordedTasks().isEmpty(); }));
        EXPECT_TRUE(storeText(changedText));
    });

    EXPECT_FALSE(result);
    EXPECT_EQ(storedText(), changedText);
    EXPECT_EQ(historyRows(), 0);
    EXPECT_EQ(loggedIds(kDsIds), (QList<quint64>{4385, 4381, 4380, 7240, 4384}));
}

} // namespace
