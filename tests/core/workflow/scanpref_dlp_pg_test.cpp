// The scan-preference conversion block and its DLP conversion against the
// real configuration store on PostgreSQL and recording fake agents: which
// tasks go out, what is stored afterwards and what is logged.
#include "core/workflow/handlescanprefblock.h"
#include "scanpref_fixture.h"

#include "common/base/exception.h"

#include <gtest/gtest.h>

#include <QThread>

#include <memory>

namespace {

using vrk::core::HandleScanPrefBlock;

// The two policy names the DLP conversion sends tasks for. They are the keys of the agent answers
// and of the stored document, and the last part of each task id.
const QString kRules = QStringLiteral("policy.rule.rule");
const QString kWorkflows = QStringLiteral("policy.workflow.workflow");
// Lower-case "dlp" engine id. The Dispatch rows show that only this spelling leads to the DLP
// conversion.
const QString kDlp = QStringLiteral("dlp_1_linux");
// Marker placed in every secret field, so a search of the joined log for it shows whether any
// unmasked value got through.
const QString kCanary = QStringLiteral("CANARY-9f3b");

// Ids of interest for the order checks.
const QList<quint64> kBlockIds{3741, 3743, 3744, 3745, 3746, 3747, 3748, 3749, 3750, 3751, 3752, 3765, 7240};

// pref_out as the engine writes it: each item's preferences as a JSON text.
QString prefOutOf(const QVariantMap &byId)
{
    // Each item's map becomes its own JSON text, and then the whole map is encoded again. For
    // example, {"1": {"scan.ccn": true}} turns into a JSON object whose "1" value is itself the
    // string form of {"scan.ccn":true}.
    QVariantMap out;
    for (auto it = byId.cbegin(); it != byId.cend(); ++it)
        out.insert(it.key(), test::compactJson(it.value().toMap()));
    return test::compactJson(out);
}

// Answers written with "out" (items' preferences as maps) instead of the
// doubly encoded pref_out.
QVariantMap agentAnswers(const char *json)
{
    // Entries without "out" pass through untouched. This lets rows give a raw pref_out such as
    // "[1]" or "garbage", or only a result code.
    QVariantMap answers = test::jsonMap(json);
    for (auto it = answers.begin(); it != answers.end(); ++it) {
        QVariantMap entry = it.value().toMap();
        // "out" is removed with take, so the recorded answer carries pref_out alone and not both
        // forms.
        if (entry.contains("out"))
            entry.insert("pref_out", prefOutOf(entry.take("out").toMap()));
        *it = entry;
    }
    return answers;
}

// Text that does not parse as JSON gives an empty list, so a mistyped expected-tasks row fails the
// comparison instead of crashing.
QVariantList listOf(const char *json) { return QJsonDocument::fromJson(QByteArray(json)).toVariant().toList(); }

// Adds a block factory and a decoder of recorded tasks to the shared fixture. Each test seeds
// items, starts a recording agent, runs the block and then inspects tasks, logs and the store.
class DlpPrefTest : public test::ScanPrefFixture
{
protected:
    DlpPrefTest() : ScanPrefFixture(QStringLiteral("dlppref")) {}

    // The third constructor argument is the pref schema version that Dispatch expects to see as
    // "0" in each task. waitMs bounds the wait for each answer, and rows with a silent agent
    // shorten it to 500 ms so they do not sit out the 20 s limit.
    std::unique_ptr<HandleScanPrefBlock> block(const QString &engine, const QString &agent, int waitMs = 20000)
    {
        auto b = std::make_unique<HandleScanPrefBlock>(engine, agent, QStringLiteral("0"), QString(), &context);
        b->waitMs = waitMs;
        return b;
    }

    // [policy, pref_in] of each recorded task.
    QVariantList sentTasks(const QString &agent, const QString &engine) const
    {
        QVariantList out;
        // Task ids are "HandleScanPref_<agent>_<engine>_<policy>". Stripping the head leaves the
        // policy name, which is what the rows' expected task lists use.
        const QString head = QStringLiteral("HandleScanPref_%1_%2_").arg(agent, engine);
        for (const QVariantMap &task : recordedTasks()) {
            const QString id = task.value("id").toString();
            // An id without the expected head is kept whole, so a wrong agent or engine shows up
            // in the comparison instead of being hidden.
            out << QVariant(QVariantList{id.startsWith(head) ? id.mid(head.size()) : id,
                                         test::jsonMap(task.value("pref_in").toString().toUtf8())});
        }
        return out;
    }

};

// Engine ids pick the conversion; only "dlp" and "ds" (case-sensitive) lead
// anywhere.
struct DispatchRow
{
    const char *name;
    const char *engine;
    const char *taskPolicy; // last part of the one task sent, or null
    bool skipped;           // 3741
};

// gtest calls this to print a parameter in failure messages, so a failing case shows its row name
// instead of a byte dump of the struct.
void PrintTo(const DispatchRow &row, std::ostream *os) { *os << row.name; }

class Dispatch : public DlpPrefTest, public ::testing::WithParamInterface<DispatchRow>
{
};

TEST_P(Dispatch, EngineIdChoosesTheConversion)
{
    const DispatchRow &row = GetParam();
    // The single rule holds both a DLP and a DS option, so either conversion finds something to
    // send whichever engine id the row picks.
    seedItems(R"([{"id": 1, "workflow_id": 2, "option_values": {"dlp.filescan.ccn": true,
                                                                "ds.advanced_setting.pdf": true}}])",
              R"([{"id": 2, "option_values": {}}])");
    // Result 2 is the "unchanged" answer for both the DLP rules policy and the DS "config" policy.
    // The first task therefore ends the conversion and nothing is saved, which is why a single
    // task is expected.
    const QString agent = startAgent(agentAnswers(R"({"policy.rule.rule": {"result": 2},
                                                      "config": {"result": 2}})"));
    ASSERT_FALSE(agent.isEmpty());

    // The block succeeds even for an engine it does not recognise; that case is only logged under
    // 3741.
    EXPECT_TRUE(block(row.engine, agent)->handleScanPreferences());

    const QVector<QVariantMap> tasks = recordedTasks();
    if (row.taskPolicy) {
        ASSERT_EQ(tasks.size(), 1);
        EXPECT_EQ(tasks[0].value("id").toString(),
                  QStringLiteral("HandleScanPref_%1_%2_%3").arg(agent, row.engine, row.taskPolicy));
        EXPECT_EQ(tasks[0].value("engine_id").toString(), row.engine);
        EXPECT_EQ(tasks[0].value("pref_schema_version").toString(), "0");
    } else {
        EXPECT_TRUE(tasks.isEmpty());
    }
    // 3741 is logged once, carrying the unmatched engine id, and only for the rows that lead
    // nowhere. "DLP_1_linux" shows that the match is case-sensitive.
    EXPECT_EQ(count(3741), row.skipped ? 1 : 0);
    if (row.skipped) {
        EXPECT_EQ(capture.find(3741)->field("engineId"), row.engine);
    }
    expectNothingSaved();
}

const DispatchRow kDispatchRows[] = {
    {"Dlp", "dlp_1_linux", "policy.rule.rule", false},
    {"Ds", "ds_1_linux", "config", false},
    {"CapitalDlp", "DLP_1_linux", nullptr, true},
    {"OtherEngine", "avx_1_linux", nullptr, true},
};

// The row name becomes the test-name suffix, so names must stay unique and use only letters,
// digits or underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Engines, Dispatch, ::testing::ValuesIn(kDispatchRows),
                         [](const auto &info) { return std::string(info.param.name); });

// What the rules policy's answer does; the templates' answer is always a
// good one, so a second task shows that the conversion went on.
struct AnswerRow
{
    const char *name;
    const char *ruleAnswer;
    bool result;
    int tasks;
    QList<quint64> ids;
    const char *error; // 3747's error field
};

void PrintTo(const AnswerRow &row, std::ostream *os) { *os << row.name; }

class Answers : public DlpPrefTest, public ::testing::WithParamInterface<AnswerRow>
{
};

TEST_P(Answers, DecideWhetherAnythingIsSaved)
{
    const AnswerRow &row = GetParam();
    // Both items hold an own DLP option, so each policy gets a task unless the rules answer stops
    // the conversion first.
    seedItems(R"([{"id": 1, "workflow_id": 2, "option_values": {"dlp.filescan.ccn": true}}])",
              R"([{"id": 2, "option_values": {"dlp.filescan.ccn": false}}])");
    QVariantMap answers = agentAnswers(R"({"policy.workflow.workflow": {"result": 0, "out": {"2": {"scan.ccn": false}}}})");
    // Rows wrap the rules answer under "a" so that agentAnswers encodes its "out". The "{}" row
    // leaves the rules policy without any entry, which the row comment calls an engine answering
    // an empty result.
    const QVariantMap rule = agentAnswers(row.ruleAnswer);
    if (!rule.isEmpty())
        answers.insert(kRules, rule.value("a"));
    const QString agent = startAgent(answers);
    ASSERT_FALSE(agent.isEmpty());
    // A "none" answer means the agent never replies. The wait is cut to 500 ms because the failure
    // result is the same either way.
    const bool silent = rule.value("a").toMap().value("none").toBool();

    EXPECT_EQ(block(kDlp, agent, silent ? 500 : 20000)->handleScanPreferences(), row.result);

    // An unanswered task may still be on its way to the agent's record.
    test::waitUntil([&] { return recordedTasks().size() >= row.tasks; });
    EXPECT_EQ(recordedTasks().size(), row.tasks);
    // loggedIds keeps only the ids of interest, in logging order, so repeats such as 3745 once per
    // task are compared exactly.
    EXPECT_EQ(loggedIds(kBlockIds), row.ids);
    if (row.error) {
        ASSERT_TRUE(capture.contains(3747));
        EXPECT_EQ(capture.find(3747)->field("error"), row.error);
        EXPECT_EQ(capture.find(3747)->field("policyName"), kRules);
        EXPECT_EQ(capture.find(3747)->level, Log::LevelError);
    }
    // 3749 marks the rows that save. One history row is written, and the template's answer
    // "scan.ccn": false is stored as "dlp.filescan.scan.ccn": false, replacing the old
    // "dlp.filescan.ccn" key in both the document and the item store.
    if (row.ids.contains(3749)) {
        EXPECT_EQ(historyRows(), 1);
        EXPECT_EQ(test::optionValuesOf(storedDocument(), kWorkflows, 2),
                  (QVariantMap{{"dlp.filescan.scan.ccn", false}}));
        EXPECT_EQ(store->getItem("workflow", 2).value("option_values").toMap(),
                  (QVariantMap{{"dlp.filescan.scan.ccn", false}}));
    } else {
        expectNothingSaved();
        // When nothing is saved, the rule keeps its original unconverted key.
        EXPECT_EQ(store->getItem("rule", 1).value("option_values").toMap(),
                  (QVariantMap{{"dlp.filescan.ccn", true}}));
    }
}

// Every row except "Unchanged" that does not convert the rules returns false, sends only the rules
// task and leaves the store alone. An empty, non-object or non-JSON pref_out gives the same 3747
// error text, while a failed result reports its error_msg. An answer that never comes logs 3746
// instead of 3747.
const AnswerRow kAnswerRows[] = {
    {"Converted", R"({"a": {"result": 0, "out": {"1": {"scan.ccn": true}}}})", true, 2,
     {3743, 3745, 3751, 3745, 3751, 3749}, nullptr},
    // An engine without the feature answers an empty result.
    {"ResultWithoutAnswer", "{}", false, 1, {3743, 3745, 3747}, "pref_out is not a JSON object"},
    {"PrefOutNotAnObject", R"({"a": {"result": 0, "pref_out": "[1]"}})", false, 1, {3743, 3745, 3747},
     "pref_out is not a JSON object"},
    {"PrefOutNotJson", R"({"a": {"result": 0, "pref_out": "ccn: true"}})", false, 1, {3743, 3745, 3747},
     "pref_out is not a JSON object"},
    {"Failed", R"({"a": {"result": 1, "pref_out": "", "error_msg": "schema 7 unknown"}})", false, 1,
     {3743, 3745, 3747}, "schema 7 unknown"},
    {"Unchanged", R"({"a": {"result": 2, "pref_out": ""}})", true, 1, {3743, 3745, 3748}, nullptr},
    {"NoAnswer", R"({"a": {"none": true}})", false, 1, {3743, 3745, 3746}, nullptr},
};

// Suffixes such as "RulesAnswer/Answers.DecideWhetherAnythingIsSaved/Failed" come from the row
// names.
INSTANTIATE_TEST_SUITE_P(RulesAnswer, Answers, ::testing::ValuesIn(kAnswerRows),
                         [](const auto &info) { return std::string(info.param.name); });

// Whole conversions: the document and the answers, the tasks sent and the
// option values stored.
struct ConversionRow
{
    const char *name;
    const char *rules;
    const char *workflows;
    const char *answers;
    const char *tasks;  // [[policy, pref_in], ...]
    const char *stored; // {policy: {id: option_values}}, or null: nothing saved
    QList<quint64> ids;
};

void PrintTo(const ConversionRow &row, std::ostream *os) { *os << row.name; }

class Conversions : public DlpPrefTest, public ::testing::WithParamInterface<ConversionRow>
{
};

TEST_P(Conversions, SendAndStore)
{
    const ConversionRow &row = GetParam();
    seedItems(row.rules, row.workflows);
    const QString agent = startAgent(agentAnswers(row.answers));
    ASSERT_FALSE(agent.isEmpty());

    EXPECT_TRUE(block(kDlp, agent)->handleScanPreferences());

    // Tasks are compared as [policy, pref_in] pairs, with pref_in parsed back into a map so key
    // order and spacing do not matter.
    EXPECT_EQ(sentTasks(agent, kDlp), listOf(row.tasks));
    EXPECT_EQ(loggedIds(kBlockIds), row.ids);
    // A null stored column means the store must be exactly as seeded: no history row and the same
    // document text.
    if (!row.stored) {
        expectNothingSaved();
        return;
    }
    expectSaved(row.stored);
}

// Keys are sent without their "dlp.filescan." prefix and answered keys come back with it. For
// example, rule 1's "dlp.filescan.ccn": true is sent as "ccn": true, answered as "scan.ccn": true
// and stored as "dlp.filescan.scan.ccn": true. Keys outside the prefix, such as "scan.depth", are
// never sent and are stored as they were. A rules result of 3 logs 3750 and 3752, strips the sent
// DLP keys and keeps the others. "NothingToSend" sends no task, logs 3744 for each policy and then
// 3765.
const ConversionRow kConversionRows[] = {
    // The rule's own value wins, its own engine-level key stays out, the
    // template's engine-level key comes in; the template's own timeout is
    // neither sent for it nor removed.
    {"RuleCompletedFromTemplate",
     R"([{"id": 1, "workflow_id": 2, "option_values": {"dlp.filescan.ccn": true, "dlp.filescan.timeout": 30}},
         {"id": 3, "workflow_id": 2, "option_values": {"scan.depth": 4}}])",
     R"([{"id": 2, "option_values": {"dlp.filescan.ccn": false, "dlp.filescan.nameformat": "%n",
                                     "dlp.filescan.timeout": 9}}])",
     R"({"policy.rule.rule": {"result": 0, "out": {"1": {"scan.ccn": true}}},
         "policy.workflow.workflow": {"result": 0, "out": {"2": {"scan.ccn": false}}}})",
     R"([["policy.rule.rule", {"1": {"ccn": true, "nameformat": "%n", "timeout": 9}}],
         ["policy.workflow.workflow", {"2": {"ccn": false}}]])",
     R"({"policy.rule.rule": {"1": {"dlp.filescan.scan.ccn": true, "dlp.filescan.timeout": 30},
                              "3": {"scan.depth": 4}},
         "policy.workflow.workflow": {"2": {"dlp.filescan.scan.ccn": false, "dlp.filescan.nameformat": "%n",
                                            "dlp.filescan.timeout": 9}}})",
     {3743, 3745, 3751, 3751, 3745, 3751, 3749}},
    // Not sent without an own DLP option, whatever its template holds; an
    // item the answer lacks keeps only its engine-level keys.
    {"AnswerLacksAnItem",
     R"([{"id": 1, "workflow_id": 2, "option_values": {"scan.depth": 4, "dlp.filescan.nameformat": "x"}}])",
     R"([{"id": 2, "option_values": {"dlp.filescan.ccn": true, "dlp.filescan.certainty_threshold": 60}},
         {"id": 4, "option_values": {"dlp.filescan.ssn": true}}])",
     R"({"policy.workflow.workflow": {"result": 0, "out": {"4": {"scan.ssn": true}}}})",
     R"([["policy.workflow.workflow", {"2": {"ccn": true}, "4": {"ssn": true}}]])",
     R"({"policy.rule.rule": {"1": {"scan.depth": 4, "dlp.filescan.nameformat": "x"}},
         "policy.workflow.workflow": {"2": {"dlp.filescan.certainty_threshold": 60},
                                      "4": {"dlp.filescan.scan.ssn": true}}})",
     {3744, 3745, 3751, 3751, 3749}},
    // An empty watermark is dropped; empty regular-expression names are
    // numbered in list order, the others kept.
    {"WatermarkAndRegexNames", R"([])",
     R"([{"id": 2, "option_values": {"dlp.filescan.regex": true}}])",
     R"({"policy.workflow.workflow": {"result": 0, "out": {"2": {
         "watermark.text": "", "scan.watermark.enabled": false,
         "scan.regex.regexlist": [{"name": "", "regex": "a+"}, {"name": "keep", "regex": "b"},
                                  {"regex": "c"}, {"name": "", "regex": "d"}]}}}})",
     R"([["policy.workflow.workflow", {"2": {"regex": true}}]])",
     R"({"policy.workflow.workflow": {"2": {"dlp.filescan.scan.watermark.enabled": false,
         "dlp.filescan.scan.regex.regexlist": [{"name": "regex_1", "regex": "a+"}, {"name": "keep", "regex": "b"},
                                               {"regex": "c"}, {"name": "regex_2", "regex": "d"}]}}})",
     {3744, 3745, 3751, 3749}},
    // MISMATCH cleans the rules up, the templates take their answer, and one
    // write-back saves both.
    {"MismatchThenSuccess",
     R"([{"id": 1, "workflow_id": 2, "option_values": {
         "dlp.filescan.ccn": true, "dlp.filescan.ccn.redact": true, "dlp.filescan.ssn": true,
         "dlp.filescan.ssn.redact": false, "dlp.filescan.context": 1, "dlp.filescan.metadata_removal.jpg": true,
         "dlp.filescan.metadata_removal.png": true, "dlp.filescan.metadata_removal.tiff": true,
         "dlp.filescan.metadata_removal.gif": true, "dlp.filescan.regex": true, "dlp.filescan.regex.regexlist": [],
         "dlp.filescan.watermark.text": "", "dlp.filescan.scan.ccn": true, "dlp.filescan.timeout": 30,
         "scan.depth": 4}}])",
     R"([{"id": 2, "option_values": {"dlp.filescan.ccn": false}}])",
     R"({"policy.rule.rule": {"result": 3, "pref_out": ""},
         "policy.workflow.workflow": {"result": 0, "out": {"2": {"scan.ccn": false}}}})",
     R"([["policy.rule.rule", {"1": {"ccn": true, "ccn.redact": true, "ssn": true, "ssn.redact": false,
                                     "context": 1, "metadata_removal.jpg": true, "metadata_removal.png": true,
                                     "metadata_removal.tiff": true, "metadata_removal.gif": true, "regex": true,
                                     "regex.regexlist": [], "watermark.text": "", "scan.ccn": true}}],
         ["policy.workflow.workflow", {"2": {"ccn": false}}]])",
     R"({"policy.rule.rule": {"1": {"dlp.filescan.scan.ccn": true, "dlp.filescan.timeout": 30, "scan.depth": 4}},
         "policy.workflow.workflow": {"2": {"dlp.filescan.scan.ccn": false}}})",
     {3743, 3745, 3750, 3752, 3745, 3751, 3749}},
    // UNCHANGED for the templates drops the rules' conversion too.
    {"UnchangedAfterAConversion",
     R"([{"id": 1, "workflow_id": 2, "option_values": {"dlp.filescan.ccn": true}}])",
     R"([{"id": 2, "option_values": {"dlp.filescan.ccn": false}}])",
     R"({"policy.rule.rule": {"result": 0, "out": {"1": {"scan.ccn": true}}},
         "policy.workflow.workflow": {"result": 2, "pref_out": ""}})",
     R"([["policy.rule.rule", {"1": {"ccn": true}}], ["policy.workflow.workflow", {"2": {"ccn": false}}]])",
     nullptr, {3743, 3745, 3751, 3745, 3748}},
    {"NothingToSend", R"([{"id": 1, "workflow_id": 2, "option_values": {"dlp.filescan.timeout": 30}}])",
     R"([{"id": 2, "option_values": {"dlp.filescan.nameformat": "x", "scan.depth": 2}}])", "{}", "[]", nullptr,
     {3744, 3744, 3765}},
    // A non-empty watermark kept after MISMATCH; nothing else to change.
    {"MismatchKeepsAWatermark", R"([])",
     R"([{"id": 2, "option_values": {"dlp.filescan.watermark.text": "secret doc", "dlp.filescan.ccn": true}}])",
     R"({"policy.workflow.workflow": {"result": 3, "pref_out": "garbage"}})",
     R"([["policy.workflow.workflow", {"2": {"watermark.text": "secret doc", "ccn": true}}]])",
     R"({"policy.workflow.workflow": {"2": {"dlp.filescan.watermark.text": "secret doc"}}})",
     {3744, 3745, 3750, 3752, 3749}},
};

// Instantiated as "Dlp", one test per conversion row.
INSTANTIATE_TEST_SUITE_P(Dlp, Conversions, ::testing::ValuesIn(kConversionRows),
                         [](const auto &info) { return std::string(info.param.name); });

// Secrets in the document and the answer never reach a log line, the
// message dumps of the channel included, on either way through the
// conversion.
TEST_F(DlpPrefTest, SecretsAreMaskedInEveryLogLine)
{
    // The rule holds one secret outside the DLP prefix. The template holds one inside it, which is
    // sent, and one outside it, which is not.
    const QString rules = QStringLiteral(
        R"([{"id": 1, "workflow_id": 2, "option_values": {"dlp.filescan.ccn": true,
            "yvdotcom.hash_lookup.api_key": "%1"}}])").arg(kCanary);
    const QString workflows = QStringLiteral(
        R"([{"id": 2, "option_values": {"dlp.filescan.ccn": true, "dlp.filescan.upload.api_key": "%1",
            "yvdotcom.hash_lookup.api_key": "%1"}}])").arg(kCanary);
    // Result 0 covers the converted path, and result 3 covers the clean-up path, which logs 3752.
    // The items are reseeded on each pass so the second pass starts from the same document.
    for (const char *ruleResult : {"0", "3"}) {
        SCOPED_TRACE(ruleResult);
        seedItems(rules.toUtf8().constData(), workflows.toUtf8().constData());
        const QString answers = QStringLiteral(
            R"({"policy.rule.rule": {"result": %1, "out": {"1": {"scan.ccn": true}}},
                "policy.workflow.workflow": {"result": 0, "out": {"2": {"upload.api_key": "%2"}}}})")
                                    .arg(ruleResult, kCanary);
        const QString agent = startAgent(agentAnswers(answers.toUtf8().constData()));
        ASSERT_FALSE(agent.isEmpty());

        EXPECT_TRUE(block(kDlp, agent)->handleScanPreferences());

        // The secret did travel and was kept.
        EXPECT_TRUE(recordedTasks().last().value("pref_in").toString().contains(kCanary));
        EXPECT_TRUE(storedText().contains(kCanary));
        // The template's secret outside the DLP prefix survives the write-back unchanged.
        EXPECT_EQ(store->getItem("workflow", 2).value("option_values").toMap().value("yvdotcom.hash_lookup.api_key"),
                  kCanary);
        for (quint64 id : {3743, 3745, 3749, 3751})
            EXPECT_TRUE(capture.contains(id)) << id;
        if (ruleResult[0] == '3') {
            EXPECT_TRUE(capture.contains(3752));
        }
        const QString logged = capture.joined();
        EXPECT_FALSE(logged.contains(kCanary)) << logged.toStdString();
        // "***" shows that the secrets were replaced rather than the lines carrying them being
        // dropped.
        EXPECT_TRUE(logged.contains("***"));
    }
}

TEST_F(DlpPrefTest, FailedSaveLeavesTheStoreAsItWas)
{
    seedItems(R"([{"id": 1, "workflow_id": 2, "option_values": {"dlp.filescan.ccn": true}}])", "[]");
    const QString agent = startAgent(agentAnswers(R"({"policy.rule.rule": {"result": 0, "out": {"1": {"scan.ccn": true}}}})"));
    ASSERT_FALSE(agent.isEmpty());
    // With saving refused, the block still reaches the save step, which logs 3749, but it reports
    // failure and the seeded document stays as it was.
    ASSERT_TRUE(refuseSaving());

    EXPECT_FALSE(block(kDlp, agent)->handleScanPreferences());

    EXPECT_TRUE(capture.contains(3749));
    expectNothingSaved();
    EXPECT_EQ(store->getItem("rule", 1).value("option_values").toMap(), (QVariantMap{{"dlp.filescan.ccn", true}}));
}

// An administrator's change made while the engine converted survives.
TEST_F(DlpPrefTest, StoredChangeDuringTheWaitIsNotOverwritten)
{
    seedItems(R"([{"id": 1, "workflow_id": 2, "option_values": {"dlp.filescan.ccn": true}}])", "[]");
    // The 1.5 s answer delay leaves a window between the task going out and its answer coming
    // back.
    const QString agent = startAgent(agentAnswers(R"({"policy.rule.rule": {"result": 0, "out": {"1": {"scan.ccn": true}}}})"),
                                     {}, {"--answer-delay", "1500"});
    ASSERT_FALSE(agent.isEmpty());
    // The change is a copy of the seeded document with config-serial raised to 2, standing in for
    // an edit made during the conversion.
    QVariantMap changed = seeded;
    changed.insert("config-serial", 2);
    const QString changedText = test::compactJson(changed);
    auto b = block(kDlp, agent);

    // The block runs while the lambda waits for the task to be recorded and then writes the
    // changed document into the store behind the block's back.
    const bool result = runAside(*b, [&](QThread *) {
        ASSERT_TRUE(test::waitUntil([&] { return !recordedTasks().isEmpty(); }));
        ASSERT_TRUE(storeText(changedText));
    });

    // The block reports failure, the changed text stays byte for byte, and a 7240 warning naming
    // the engine replaces the save log 3749.
    EXPECT_FALSE(result);
    EXPECT_EQ(storedText(), changedText);
    EXPECT_EQ(historyRows(), 0);
    ASSERT_TRUE(capture.contains(7240));
    EXPECT_EQ(capture.find(7240)->level, Log::LevelWarning);
    EXPECT_EQ(capture.find(7240)->field("engineId"), kDlp);
    EXPECT_FALSE(capture.contains(3749));
}

// A lost agent or an interruption ends the wait long before its limit.
TEST_F(DlpPrefTest, WaitEndsWhenTheAgentGoesOrTheThreadIsInterrupted)
{
    for (const bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt ? "interrupted" : "agent gone");
        seedItems(R"([{"id": 1, "workflow_id": 2, "option_values": {"dlp.filescan.ccn": true}}])", "[]");
        const QString agent = startAgent(agentAnswers(R"({"policy.rule.rule": {"none": true}})"));
        ASSERT_FALSE(agent.isEmpty());
        QProcess *process = agentProcess(int(agents.size()) - 1);
        // With the default, long wait limit, only the agent's loss or the interruption can end the
        // wait within the test's time.
        auto b = block(kDlp, agent, HandleScanPrefBlock::kDefaultWaitMs);
        // count accumulates across both passes, so each pass checks for exactly one new 3746
        // relative to its own starting count.
        const int before = count(3746);

        const bool result = runAside(*b, [&](QThread *worker) {
            // The lambda acts only once the rules task is recorded, so the block is already
            // waiting when the agent is killed or the thread is interrupted.
            ASSERT_TRUE(test::waitUntil([&] { return recordedTasks().size() == 1; }));
            if (interrupt)
                worker->requestInterruption();
            else
                process->kill();
        });

        EXPECT_FALSE(result);
        EXPECT_EQ(count(3746), before + 1);
        expectNothingSaved();
        // Cleared so that the second pass, which waits for exactly one recorded task, does not
        // also count the first pass's task.
        recordPaths.clear();
    }
}

TEST_F(DlpPrefTest, ExecuteTakesItsValuesFromOptions)
{
    seedItems(R"([{"id": 1, "workflow_id": 2, "option_values": {"dlp.filescan.ccn": true}}])", "[]");
    const QString agent = startAgent(agentAnswers(R"({"policy.rule.rule": {"result": 2}})"));
    ASSERT_FALSE(agent.isEmpty());
    // "&agentName" in the options below is resolved through context.values, and the task id then
    // carries the real agent name.
    context.values.insert("agentName", agent);
    HandleScanPrefBlock b(QString(), QString(), QString(), QString(), &context);
    // The prefschemaversion option "7" reaches the task as pref_schema_version. An empty
    // engineconfig is accepted, as long as the key is present.
    b.values = {{"engine", kDlp}, {"agent", "&agentName"}, {"prefschemaversion", "7"}, {"engineconfig", ""}};

    EXPECT_TRUE(b.execute());

    ASSERT_EQ(recordedTasks().size(), 1);
    EXPECT_EQ(recordedTasks()[0].value("id").toString(), QStringLiteral("HandleScanPref_%1_%2_policy.rule.rule").arg(agent, kDlp));
    EXPECT_EQ(recordedTasks()[0].value("pref_schema_version").toString(), "7");

    HandleScanPrefBlock missing(QString(), QString(), QString(), QString(), &context);
    missing.values = {{"engine", kDlp}, {"agent", agent}, {"prefschemaversion", "0"}};
    // Without an "engineconfig" entry, execute throws instead of returning false.
    EXPECT_THROW(missing.execute(), vrk::Exception);
}

} // namespace
