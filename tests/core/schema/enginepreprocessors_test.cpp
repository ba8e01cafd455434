// The four engine steps of the workflow template chain, each on a table of
// templates and agent-pool snapshots, and the four in chain order on many
// threads while the snapshots change.
#include "core/communication/agentpool.h"
#include "core/schema/schemaworkflowarchivepreprocessor.h"
#include "core/schema/schemaworkflowdlppreprocessor.h"
#include "core/schema/schemaworkflowdspreprocessor.h"
#include "core/schema/schemaworkflowvulnerabilitypreprocessor.h"

#include "support/json_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace vrk::core;
using PreProcessor = vrk::schemaconfig::SchemaConfig::PreProcessor;

// Sections of a template's form as the form step builds them. The "dlp" and
// "vul" sections carry an entry after their group, which the engine steps drop.
const char kScan[] = R"({"id":"scan","fields":[{"id":"scan.filescan"}]})";
// In the DLP section, the placeholder "unavailabletext" appears twice inside the group, around
// "dlp.filescan". "dlp.after" sits after the group at section level, where the DLP step drops it.
const char kDlp[] = R"({"id":"dlp","fields":[{"id":"dlp.group","fields":[{"id":"unavailabletext"},)"
                    R"({"id":"dlp.filescan"},{"id":"unavailabletext"},{"id":"dlp.filescan.timeout"}]},)"
                    R"({"id":"dlp.after"}]})";
// The vul group holds one field, and "vul.after" follows the group.
const char kVul[] = R"({"id":"vul","fields":[{"id":"vul.group","fields":[{"id":"vul.filescan"}]},{"id":"vul.after"}]})";
// "retain_password" holds one field, "old", which the archive step replaces and the DS step keeps.
// The DS engine fields go in before "ds.ds_toggle".
const char kDs[] = R"({"id":"ds","fields":[{"id":"ds.ds_toggle"},{"id":"retain_password","fields":[{"id":"old"}]},)"
                   R"({"id":"ds.retry"}]})";

// Joins JSON fragments with commas, for use inside a JSON array.
QByteArray joined(std::initializer_list<const char *> parts)
{
    QByteArray text;
    for (const char *part : parts) {
        if (!text.isEmpty())
            text += ',';
        text += part;
    }
    return text;
}

// A template with the given sections as its form and the given option values.
QByteArray templ(std::initializer_list<const char *> sections, const char *options = "{}")
{
    // Builds a template whose sections become the "workflow_ui" array. The id, name and workflow
    // are always the same, and the option values default to an empty object.
    return R"({"id":"t1","name":"Mine","workflow":{"default":true},"workflow_ui":[)" + joined(sections) +
           R"(],"option_values":)" + options + "}";
}

QVariantList jsonList(const QByteArray &text)
{
    // Wraps the text in an object under "list", which lets a JSON array be parsed through the
    // object-only `jsonMap`.
    return jsonMap(R"({"list":)" + text + "}").value(QStringLiteral("list")).toList();
}

// {"inUse": bool, "list": [...], "map": {...}}, missing keys empty.
EngineScanPref enginePref(const QByteArray &text)
{
    // Missing keys fall back to QVariant defaults: false, an empty list, an empty map. So "{}"
    // means not in use, with no fields and no values.
    const QVariantMap map = jsonMap(text);
    return {map.value(QStringLiteral("inUse")).toBool(), map.value(QStringLiteral("list")).toList(),
            map.value(QStringLiteral("map")).toMap()};
}

struct Case
{
    const char *name;
    QByteArray snapshot;
    QByteArray item;
    QByteArray expected;
};

// Runs each case with its snapshot set on a real pool; the step must return
// the expected item and leave its input as it was.
using SetSnapshot = void (*)(AgentPool &, const QByteArray &);

// For each case, the snapshot is set first and the step then runs on a fresh parse of the item.
// The second check compares the input after the call with a new parse, so any change the step
// makes to its argument fails the case.
void runCases(AgentPool &pool, SetSnapshot setSnapshot, const PreProcessor &step, const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setSnapshot(pool, c.snapshot);
        const QVariantMap input = jsonMap(c.item);
        EXPECT_EQ(jsonText(step.preprocess(input)), jsonText(jsonMap(c.expected)));
        EXPECT_EQ(jsonText(input), jsonText(jsonMap(c.item)));
    }
}

void setDlp(AgentPool &pool, const QByteArray &text)
{
    pool.setDlpScanPref(enginePref(text));
}

void setDs(AgentPool &pool, const QByteArray &text)
{
    pool.setDsScanPref(enginePref(text));
}

void setArchive(AgentPool &pool, const QByteArray &text)
{
    pool.setArchiveScanPref(jsonList(text));
}

// The vulnerability preference takes only the in-use flag and the field list. Any "map" in the
// text is dropped.
void setVulnerability(AgentPool &pool, const QByteArray &text)
{
    const EngineScanPref pref = enginePref(text);
    pool.setVulnerabilityScanPref({pref.inUse, pref.list});
}

// The DLP snapshot's map keys get the "dlp.filescan." prefix and are added only when absent. For
// example, map timeout 10 leaves the template's 3 in place, the string "High" does not replace
// false, and "rules" becomes "dlp.filescan.rules": "all". The first field of the section is
// treated as the group whatever its id ("g" in one case). Values are added even when there is no
// section, no form, or no option_values object at all.
TEST(EngineFormSteps, DlpFieldsGoIntoTheGroupAndItsValuesFillGaps)
{
    const char dlpWithEngine[] = R"({"id":"dlp","fields":[{"id":"dlp.group","fields":[{"id":"dlp.filescan"},)"
                                 R"({"id":"dlp.filescan.timeout"},{"id":"e1"},{"id":"e2"}]}]})";
    const QByteArray twoFields = R"({"inUse":true,"list":[{"id":"e1"},{"id":"e2"}]})";
    AgentPool pool;
    const SchemaWorkflowDLPPreProcessor step(&pool);
    runCases(pool, setDlp, step, {
            {"not in use", R"({"inUse":false,"list":[{"id":"e1"}],"map":{"rules":"all"}})", templ({kScan, kDlp}),
             templ({kScan, kDlp})},
            {"placeholder dropped, engine fields after the rest, later entries dropped", twoFields,
             templ({kScan, kDlp, kDs}), templ({kScan, dlpWithEngine, kDs})},
            {"values only where missing, whatever the type held",
             R"({"inUse":true,"map":{"timeout":10,"certainty_threshold":"High","rules":"all"}})",
             templ({kDlp}, R"({"dlp.filescan.timeout":3,"dlp.filescan.certainty_threshold":false,"a":1})"),
             templ({kDlp}, R"({"dlp.filescan.timeout":3,"dlp.filescan.certainty_threshold":false,"a":1,)"
                           R"("dlp.filescan.rules":"all"})")},
            {"only the first dlp section", twoFields, templ({kDlp, kDlp}), templ({dlpWithEngine, kDlp})},
            {"group without fields", twoFields, templ({R"({"id":"dlp","fields":[{"id":"g"},{"id":"x"}]})"}),
             templ({R"({"id":"dlp","fields":[{"id":"g","fields":[{"id":"e1"},{"id":"e2"}]}]})"})},
            {"section without fields left alone, values still added",
             R"({"inUse":true,"list":[{"id":"e1"}],"map":{"rules":"all"}})",
             templ({R"({"id":"dlp","fields":[]})", R"({"id":"dlp"})"}),
             templ({R"({"id":"dlp","fields":[]})", R"({"id":"dlp"})"}, R"({"dlp.filescan.rules":"all"})")},
            {"no section: form as it was, values still added",
             R"({"inUse":true,"list":[{"id":"e1"}],"map":{"rules":"all"}})", templ({kScan, kDs}),
             templ({kScan, kDs}, R"({"dlp.filescan.rules":"all"})")},
            {"no form and no values at all", R"({"inUse":true,"list":[{"id":"e1"}],"map":{"rules":"all"}})",
             R"({"id":"t1"})", R"({"id":"t1","option_values":{"dlp.filescan.rules":"all"}})"},
            {"in use without fields: values only", R"({"inUse":true,"map":{"rules":"all"}})", templ({kDlp}),
             templ({kDlp}, R"({"dlp.filescan.rules":"all"})")},
    });
}

// The archive snapshot is a plain list with no in-use flag. It becomes the "fields" of the first
// "retain_password" among the first "ds" section's own fields, replacing what was there. An empty
// list leaves an empty array.
TEST(EngineFormSteps, ArchiveFieldsReplaceWhatRetainPasswordHeld)
{
    const QByteArray twoFields = R"([{"id":"a1"},{"id":"a2"}])";
    const char dsWithArchives[] = R"({"id":"ds","fields":[{"id":"ds.ds_toggle"},)"
                                  R"({"id":"retain_password","fields":[{"id":"a1"},{"id":"a2"}]},{"id":"ds.retry"}]})";
    AgentPool pool;
    const SchemaWorkflowArchivePreProcessor step(&pool);
    runCases(pool, setArchive, step, {
        {"the section keeps its other fields", twoFields, templ({kScan, kDs}, R"({"ds.retry":3})"),
         templ({kScan, dsWithArchives}, R"({"ds.retry":3})")},
        {"an empty list empties the field", "[]", templ({kDs}),
         templ({R"({"id":"ds","fields":[{"id":"ds.ds_toggle"},{"id":"retain_password","fields":[]},)"
                R"({"id":"ds.retry"}]})"})},
        {"a field without fields of its own", twoFields,
         templ({R"({"id":"ds","fields":[{"id":"retain_password","label":"Keep"}]})"}),
         templ({R"({"id":"ds","fields":[{"id":"retain_password","label":"Keep","fields":[{"id":"a1"},{"id":"a2"}]}]})"})},
        {"only the first section and its first such field", twoFields,
         templ({R"({"id":"ds","fields":[{"id":"retain_password"},{"id":"retain_password"}]})", kDs}),
         templ({R"({"id":"ds","fields":[{"id":"retain_password","fields":[{"id":"a1"},{"id":"a2"}]},)"
                R"({"id":"retain_password"}]})",
                kDs})},
        {"a section without the field is left alone", twoFields,
         templ({R"({"id":"ds","fields":[{"id":"ds.ds_toggle"}]})"}),
         templ({R"({"id":"ds","fields":[{"id":"ds.ds_toggle"}]})"})},
        {"no section", twoFields, templ({kScan, kDlp}), templ({kScan, kDlp})},
        {"no form", twoFields, R"({"id":"t1"})", R"({"id":"t1"})"},
    });
}

// The vulnerability step replaces the group's fields rather than adding to them, and drops entries
// after the group. A snapshot that is in use but has no list leaves the form unchanged.
TEST(EngineFormSteps, VulnerabilityFieldsAreTheGroupsOnlyFields)
{
    const QByteArray twoFields = R"({"inUse":true,"list":[{"id":"v1"},{"id":"v2"}]})";
    const char vulWithEngine[] = R"({"id":"vul","fields":[{"id":"vul.group","fields":[{"id":"v1"},{"id":"v2"}]}]})";
    AgentPool pool;
    const SchemaWorkflowVulnerabilityPreProcessor step(&pool);
    runCases(pool, setVulnerability, step, {
        {"not in use", R"({"inUse":false,"list":[{"id":"v1"}]})", templ({kVul}), templ({kVul})},
        {"in use without fields", R"({"inUse":true})", templ({kVul}), templ({kVul})},
        {"engine fields replace the definition's, later entries dropped", twoFields, templ({kScan, kVul, kDs}),
         templ({kScan, vulWithEngine, kDs})},
        {"only the first vul section", twoFields, templ({kVul, kVul}), templ({vulWithEngine, kVul})},
        {"section without fields left alone", twoFields, templ({R"({"id":"vul","fields":[]})", R"({"id":"vul"})"}),
         templ({R"({"id":"vul","fields":[]})", R"({"id":"vul"})"})},
        {"no section", twoFields, templ({kScan, kDlp}), templ({kScan, kDlp})},
    });
}

// The DS engine fields are put in front of the section's own fields, and nothing is removed. Map
// keys get the "ds." prefix and fill only missing options, so "ds.timeout": "5" survives a
// snapshot timeout of 9.
TEST(EngineFormSteps, DsFieldsComeFirstAndItsValuesFillGaps)
{
    const QByteArray twoFields = R"({"inUse":true,"list":[{"id":"s1"},{"id":"s2"}]})";
    const char dsWithEngine[] = R"({"id":"ds","fields":[{"id":"s1"},{"id":"s2"},{"id":"ds.ds_toggle"},)"
                                R"({"id":"retain_password","fields":[{"id":"old"}]},{"id":"ds.retry"}]})";
    AgentPool pool;
    const SchemaWorkflowDSPreProcessor step(&pool);
    runCases(pool, setDs, step, {
        {"not in use", R"({"inUse":false,"list":[{"id":"s1"}],"map":{"retry":5}})", templ({kDs}), templ({kDs})},
        {"engine fields before the section's own, nothing removed", twoFields, templ({kScan, kDs, kDlp}),
         templ({kScan, dsWithEngine, kDlp})},
        {"values only where missing, whatever the type held",
         R"({"inUse":true,"map":{"retry":5,"timeout":9,"level":"high"}})",
         templ({kDs}, R"({"ds.retry":3,"ds.timeout":"5"})"),
         templ({kDs}, R"({"ds.retry":3,"ds.timeout":"5","ds.level":"high"})")},
        {"only the first ds section", twoFields, templ({kDs, kDs}), templ({dsWithEngine, kDs})},
        {"a section without fields gets the engine's", twoFields, templ({R"({"id":"ds"})"}),
         templ({R"({"id":"ds","fields":[{"id":"s1"},{"id":"s2"}]})"})},
        {"a section without retain_password still gets them", twoFields,
         templ({R"({"id":"ds","fields":[{"id":"ds.ds_toggle"}]})"}),
         templ({R"({"id":"ds","fields":[{"id":"s1"},{"id":"s2"},{"id":"ds.ds_toggle"}]})"})},
        {"no section: form as it was, values still added",
         R"({"inUse":true,"list":[{"id":"s1"}],"map":{"level":"high"}})", templ({kScan, kDlp}),
         templ({kScan, kDlp}, R"({"ds.level":"high"})")},
    });
}

// Two states per snapshot. Each engine's share of a chain's output must come
// from one state of its snapshot, however the snapshots change meanwhile.
struct Flip
{
    // The two snapshot texts for one engine, and the setter that applies one of them to the pool.
    QByteArray states[2];
    SetSnapshot set;
};

// The two DLP states differ in flag, fields and map, so each gives different DLP output.
const Flip kDlpFlip{{R"({"inUse":true,"list":[{"id":"d1"}],"map":{"timeout":10,"rules":"all"}})",
                     R"({"inUse":false,"list":[{"id":"d2"}],"map":{"mode":"x"}})"},
                    setDlp};
// The archive states are two fields versus none.
const Flip kArchiveFlip{{R"([{"id":"a1"},{"id":"a2"}])", "[]"}, setArchive};
const Flip kVulFlip{{R"({"inUse":true,"list":[{"id":"v1"}]})", R"({"inUse":true,"list":[{"id":"v2"},{"id":"v3"}]})"},
                    setVulnerability};
const Flip kDsFlip{{R"({"inUse":true,"list":[{"id":"s1"}],"map":{"retry":5,"level":"high"}})",
                    R"({"inUse":false,"list":[{"id":"s2"}],"map":{"mode":"y"}})"},
                   setDs};

// Returns the first "workflow_ui" section with the given id, or an empty map if there is none.
QVariantMap sectionOf(const QVariantMap &item, const QString &id)
{
    for (const QVariant &section : item.value(QStringLiteral("workflow_ui")).toList()) {
        if (section.toMap().value(QStringLiteral("id")).toString() == id)
            return section.toMap();
    }
    return {};
}

// Collects the option values whose keys start with the prefix, such as "dlp.".
QVariantMap optionsWithPrefix(const QVariantMap &item, const QString &prefix)
{
    QVariantMap options;
    const QVariantMap all = item.value(QStringLiteral("option_values")).toMap();
    for (auto it = all.constBegin(); it != all.constEnd(); ++it) {
        if (it.key().startsWith(prefix))
            options.insert(it.key(), it.value());
    }
    return options;
}

// The parts of a chain's output that each engine decides: the archive's is
// what retain_password holds, the ds part is the rest of the "ds" section.
struct Parts
{
    std::string dlp, archive, vul, ds;
};

// Moves "retain_password"'s fields out of the ds section into the archive part. This way, the ds
// part depends only on the DS snapshot and the archive part only on the archive list. Each part is
// turned into JSON text so parts can be compared as plain strings across threads.
Parts partsOf(const QVariantMap &output)
{
    QVariantMap ds = sectionOf(output, QStringLiteral("ds"));
    QVariantList dsFields = ds.value(QStringLiteral("fields")).toList();
    QVariantList archive;
    for (QVariant &field : dsFields) {
        QVariantMap map = field.toMap();
        if (map.value(QStringLiteral("id")).toString() == QLatin1String("retain_password")) {
            archive = map.take(QStringLiteral("fields")).toList();
            field = map;
        }
    }
    ds.insert(QStringLiteral("fields"), dsFields);
    return {jsonText({{QStringLiteral("section"), sectionOf(output, QStringLiteral("dlp"))},
                      {QStringLiteral("options"), optionsWithPrefix(output, QStringLiteral("dlp."))}}),
            jsonText({{QStringLiteral("fields"), archive}}),
            jsonText(sectionOf(output, QStringLiteral("vul"))),
            jsonText({{QStringLiteral("section"), ds},
                      {QStringLiteral("options"), optionsWithPrefix(output, QStringLiteral("ds."))}})};
}

TEST(EngineFormSteps, ChainOutputsMatchOneStateOfEachSnapshot)
{
    AgentPool pool;
    const SchemaWorkflowDLPPreProcessor dlp(&pool);
    const SchemaWorkflowArchivePreProcessor archive(&pool);
    const SchemaWorkflowVulnerabilityPreProcessor vulnerability(&pool);
    const SchemaWorkflowDSPreProcessor ds(&pool);
    // Chain order: each step takes the previous step's output.
    const PreProcessor *const chain[] = {&dlp, &archive, &vulnerability, &ds};
    const Flip *const flips[] = {&kDlpFlip, &kArchiveFlip, &kVulFlip, &kDsFlip};

    const QByteArray itemText = templ({kScan, kDlp, kVul, kDs}, R"({"dlp.filescan.timeout":3,"ds.retry":3})");
    const auto runChain = [&chain](const QVariantMap &item) {
        QVariantMap output = item;
        for (const PreProcessor *step : chain)
            output = step->preprocess(output);
        return output;
    };

    // The parts each state gives, from single-threaded runs with every
    // snapshot fixed.
    std::vector<std::string> allowed[4];
    // Bit f of `combination` chooses the state of flip f. For example, 5 (binary 0101) puts DLP
    // and vul in state 1, and archive and DS in state 0. The 16 values cover every mix of the four
    // engines.
    for (int combination = 0; combination < 16; ++combination) {
        for (int f = 0; f < 4; ++f)
            flips[f]->set(pool, flips[f]->states[(combination >> f) & 1]);
        const Parts parts = partsOf(runChain(jsonMap(itemText)));
        for (const auto &[index, text] : {std::pair{0, parts.dlp}, std::pair{1, parts.archive},
                                          std::pair{2, parts.vul}, std::pair{3, parts.ds}}) {
            // Records each distinct text per engine. With independent engines, this leaves two
            // texts per engine.
            if (std::find(allowed[index].begin(), allowed[index].end(), text) == allowed[index].end())
                allowed[index].push_back(text);
        }
    }
    // Each engine's two states must be told apart, or the check below proves nothing.
    for (const auto &texts : allowed)
        ASSERT_EQ(texts.size(), 2u);

    const QVariantMap input = jsonMap(itemText);
    const std::string inputText = jsonText(input);
    // Counts the readers still working. The writer stops when the count reaches zero, or after ten
    // million turns if readers stall.
    std::atomic<int> running{8};
    std::mutex failuresLock;
    std::vector<std::string> failures;
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        // The eight readers share `input` and `allowed` without a lock, since both are only read
        // here. Each reader runs 300 chains while the writer keeps changing snapshots.
        readers.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                const Parts parts = partsOf(runChain(input));
                const std::string *texts[] = {&parts.dlp, &parts.archive, &parts.vul, &parts.ds};
                for (int f = 0; f < 4; ++f) {
                    if (std::find(allowed[f].begin(), allowed[f].end(), *texts[f]) == allowed[f].end()) {
                        // Readers append to `failures` concurrently, so each append takes the
                        // mutex.
                        const std::lock_guard<std::mutex> lock(failuresLock);
                        failures.push_back(*texts[f]);
                    }
                }
            }
            --running;
        });
    }
    std::thread writer([&] {
        // `turn % 4` cycles through the engines, and `(turn / 4) % 2` switches state every full
        // round. Turns 0–3 set state 0 of each engine, turns 4–7 set state 1.
        for (int turn = 0; running > 0 && turn < 10000000; ++turn) {
            const Flip &flip = *flips[turn % 4];
            flip.set(pool, flip.states[(turn / 4) % 2]);
        }
    });
    for (std::thread &reader : readers)
        reader.join();
    writer.join();

    // The message after `<<` is built only when the check fails, so `front()` is read only when
    // `failures` is non-empty.
    EXPECT_TRUE(failures.empty()) << failures.size() << " mixed parts, first: " << failures.front();
    // The shared input must be unchanged after all the threaded runs.
    EXPECT_EQ(jsonText(input), inputText);
}

} // namespace
