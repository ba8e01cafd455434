// The rule check and publishing of the configuration store.
#include "common/schemaconfig/schemaconfig.h"

#include "common/base/exception.h"
#include "schemaconfig_fixture.h"

#include <gtest/gtest.h>

#include <QJSEngine>

#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

using vrk::schemaconfig::SchemaConfig;
using Configuration = SchemaConfig::Configuration;

namespace {

// Garbage whose end a test can see: the engine holds it as an opaque value.
struct GcProbe
{
    std::shared_ptr<int> token;
};

} // namespace

Q_DECLARE_METATYPE(GcProbe)

namespace {

Configuration withRules(const SchemaConfig::Configuration &base, const QList<SchemaConfig::ConfigRule> &rules)
{
    Configuration configuration = base;
    configuration.rules = rules;
    // Overwrites the page values and the zone items on every call, so the cases below can count on
    // a level of 3 and exactly one zone, whatever the base held.
    configuration.pages["general"].values = {{"level", 3}};
    // A QVariantMap orders its keys, which is why a whole conversion lists this item as active,
    // id, name.
    configuration.itemTypes["zone"].items = {QVariantMap{{"id", 1}, {"active", true}, {"name", "z"}}};
    return configuration;
}

struct RuleCase
{
    const char *name;
    QList<SchemaConfig::ConfigRule> rules;
    bool passes;
    QString error;   // what the error text holds afterwards; it starts as "untouched"
};

TEST(SchemaConfigRules, EvaluatesEveryRuleAgainstTheConfiguration)
{
    const RuleCase cases[] = {
        {"no rules", {}, true, "untouched"},
        {"a rule reading the page", {{"r", "level", R"(config["page.general"].values.level === 3)"}}, true,
         "untouched"},
        {"a rule reading the items",
         {{"r", "zones", R"(config["policy.zone.zone"].items.length === 1 && config["policy.rule.rule"].order.length === 0)"}},
         true, "untouched"},
        {"false", {{"r", "it is false", "false"}}, false, "it is false"},
        {"the number 1 is not true", {{"r", "a number", "1"}}, false, "a number"},
        {"the text true is not true", {{"r", "a text", "'true'"}}, false, "a text"},
        {"a script error", {{"r", "broken", "nosuchname.field"}}, false, "broken"},
        {"a syntax error", {{"r", "unparsable", "(("}}, false, "unparsable"},
        {"a thrown error", {{"r", "thrown", "(function () { throw new Error('x') })()"}}, false, "thrown"},
        {"two failing rules give the second message",
         {{"a", "first", "false"}, {"b", "between", "true"}, {"c", "second", "0"}}, false, "second"},
        {"a failure before a passing rule stays",
         {{"a", "first", "false"}, {"b", "passes", "true"}}, false, "first"},
        {"a rule writing into config does not reach the next",
         {{"a", "writer", R"((config["page.general"].values.level = 4, delete config["policy.zone.zone"], true))"},
          {"b", "reader", R"(config["page.general"].values.level === 3 && config["policy.zone.zone"] !== undefined)"}},
         true, "untouched"},
        // Entries are converted when a rule first reads them: what it sees
        // must be what a whole conversion gives, however it gets there.
        {"a rule sees the whole configuration",
         {{"r", "whole",
           R"(JSON.stringify(config) === '{"page.general":{"values":{"level":3}},"policy.rule.rule":{"items":[],"order":[]},)"
           R"("policy.zone.zone":{"items":[{"active":true,"id":1,"name":"z"}]}}')"}},
         true, "untouched"},
        {"every entry is listed in order, read or not",
         {{"r", "keys",
           R"((function () { var k = []; for (var x in config) k.push(x); return k.join() === Object.keys(config).join())"
           R"( && k.join() === "page.general,policy.rule.rule,policy.zone.zone"; })())"}},
         true, "untouched"},
        {"an entry read twice is the same object",
         {{"r", "same", R"(config["policy.zone.zone"] === config["policy.zone.zone"])"}}, true, "untouched"},
        {"an entry written or deleted before it is read",
         {{"r", "written", R"((config["page.general"] = 1, delete config["policy.zone.zone"],)"
                           R"( config["page.general"] === 1 && !("policy.zone.zone" in config)))"}},
         true, "untouched"},
        {"a rule replacing what the conversion could use does not reach the next",
         {{"a", "replacer", "(Object.defineProperty = null, Object.keys = null, true)"},
          {"b", "reader", R"(config["page.general"].values.level === 3)"}},
         true, "untouched"},
        {"config is a fresh global for each rule",
         {{"a", "writer", "(config = 5, true)"}, {"b", "reader", "typeof config === 'object'"}}, true,
         "untouched"},
    };

    // One store serves every case, so cases such as "config = 5" also show that nothing a rule
    // does carries into a later check.
    test::TestStore store(test::fixtureSchema(), test::ScriptedValidators::factory());
    for (const RuleCase &c : cases) {
        // The base's own rules are replaced by the case's rules, so only these rules are
        // evaluated.
        const Configuration configuration = withRules(store.currentConfiguration(), c.rules);
        // Preset so that a passing check can be seen to leave the error text alone.
        QString error = "untouched";
        // Only a boolean true passes: the cases with 1 and 'true' fail. A script or syntax error,
        // or a thrown error, also fails. The message of the last failing rule is the one kept.
        EXPECT_EQ(store.checkRules(configuration, error), c.passes) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST(SchemaConfigRules, TakesTheRulesOfTheSchema)
{
    // The schema's rule list becomes the rules of the configuration the store hands out.
    test::TestStore store(test::fixtureSchema(R"([{"name": "r", "message": "no zones allowed",
                                                   "expression": "config[\"policy.zone.zone\"].items.length === 0"}])"),
                          test::ScriptedValidators::factory());
    Configuration configuration = store.currentConfiguration();
    QString error;
    // The fixture's configuration holds no zone items here, so the rule holds.
    EXPECT_TRUE(store.checkRules(configuration, error));
    // One item makes the length 1, so the rule fails and its message becomes the error.
    configuration.itemTypes["zone"].items = {QVariantMap{{"id", 1}}};
    EXPECT_FALSE(store.checkRules(configuration, error));
    EXPECT_EQ(error, "no zones allowed");
}

// What a rule saw before entries were converted on first read: the whole
// configuration converted anew for each rule, collected after each check.
class WholeConversion
{
public:
    // All rules are evaluated even after one fails. Passing is a running AND, so a later rule's
    // side effects still happen, for example the clean-up rule of the Object.prototype row.
    bool check(const QVariantMap &config, const QStringList &rules)
    {
        bool passed = true;
        QJSValue global = m_engine.globalObject();
        for (const QString &rule : rules) {
            // The map is set anew before each rule, so whatever an earlier rule did to "config" is
            // gone.
            global.setProperty(QStringLiteral("config"), m_engine.toScriptValue(config));
            const QJSValue result = m_engine.evaluate(rule, QString(), 1);
            // Uses the same test as the store: only a boolean true counts, so 1 or 'true' gives
            // false.
            passed = passed && result.isBool() && result.toBool();
        }
        // The global is dropped before collecting, so that the engine no longer reaches the
        // converted map.
        global.deleteProperty(QStringLiteral("config"));
        m_engine.collectGarbage();
        return passed;
    }

private:
    // Lives as long as this object, so globals a rule sets, such as this.kept, reach later calls
    // to check.
    QJSEngine m_engine;
};

struct ViewCase
{
    const char *name;
    QStringList rules;
};

// However a rule treats "config", it gets what a whole conversion gives,
// through two checks of two configurations (level 3 with one zone, then
// level 4 with none), each rule given a fresh object. Every text holds for a
// plain object.
TEST(SchemaConfigRules, EachRuleSeesWhatAWholeConversionGives)
{
    // Each text must hold for both configurations of a round. That is why the rows test level > 2
    // and items.length < 2 rather than exact values.
    const ViewCase cases[] = {
        {"frozen, then read",
         {R"(Object.freeze(config) === config && Object.isFrozen(config) && config["page.general"].values.level > 2)"}},
        {"sealed, then read",
         {R"(Object.seal(config) === config && Object.isSealed(config) && config["policy.zone.zone"].items.length < 2)"}},
        {"an entry made not configurable, then read",
         {R"((Object.defineProperty(config, "page.general", {configurable: false}), config["page.general"].values.level > 2))"}},
        {"the same through Reflect",
         {R"(Reflect.defineProperty(config, "page.general", {configurable: false}) && config["page.general"].values.level > 2)"}},
        {"defined in bulk, then written",
         {R"((Object.defineProperties(config, {"page.general": {writable: false}}), config["page.general"] = 1,)"
          R"( config["page.general"].values.level > 2))"}},
        {"frozen, then written in strict code",
         {R"((function () { "use strict"; Object.freeze(config);)"
          R"( try { config["page.general"] = 1; return false; } catch (e) { return e instanceof TypeError; } })())"}},
        {"an entry deleted, then frozen",
         {R"((delete config["page.general"], Object.freeze(config), Object.keys(JSON.parse(JSON.stringify(config))).join() === "policy.rule.rule,policy.zone.zone"))"}},
        {"made not extensible, then read",
         {R"((Object.preventExtensions(config), !Object.isExtensible(config) && config["page.general"].values.level > 2))"}},
        {"an entry's descriptor holds its value",
         {R"((function () { var d = Object.getOwnPropertyDescriptor(config, "page.general");)"
          R"( return "value" in d && !("get" in d) && !("set" in d) && d.writable && d.enumerable && d.configurable)"
          R"( && d.value === config["page.general"] && d.value.values.level > 2; })())"}},
        {"the same through Reflect, for an entry not read",
         {R"((function () { var d = Reflect.getOwnPropertyDescriptor(config, "policy.zone.zone");)"
          R"( return "value" in d && !("get" in d) && Array.isArray(d.value.items); })())"}},
        {"every entry's descriptor at once",
         {R"((function () { var all = Object.getOwnPropertyDescriptors(config), keys = Object.keys(all);)"
          R"( return keys.length === 3 && keys.every(function (k) { return "value" in all[k] && all[k].writable; }); })())"}},
        {"a getter defined over an entry, then written",
         {R"((config.__defineGetter__("page.general", function () { return 9; }), config["page.general"] = 5,)"
          R"( config["page.general"] === 9 && Object.getOwnPropertyDescriptor(config, "page.general").set === undefined))"}},
        {"an accessor defined over an entry",
         {R"((Object.defineProperty(config, "policy.zone.zone", {get: function () { return 9; }}), config["policy.zone.zone"] = 5,)"
          R"( config["policy.zone.zone"] === 9))"}},
        {"config kept by a rule and read in the next check",
         {R"(this.kept === undefined ? (this.kept = config, true))"
          R"( : kept["page.general"].values.level === 3 && kept["policy.zone.zone"].items.length === 1)"}},
        {"an object inheriting from config, written",
         {R"((function () { var c = Object.create(config); c["page.general"] = 7;)"
          R"( return c["page.general"] === 7 && config["page.general"].values.level > 2 && Object.keys(c).join() === "page.general"; })())"}},
        {"a rule changing Object.prototype before the next reads",
         {"(Object.prototype.get = function () { return 1; }, Object.prototype.value = 2, true)",
          R"(config["page.general"].values.level > 2 && Object.keys(config).length === 3)",
          "(delete Object.prototype.get, delete Object.prototype.value, true)"}},
        {"the builtins a rule calls look as they always do",
         {R"(Object.freeze.name === "freeze" && Object.freeze.length === 1 && Object.defineProperty.length === 3)"
          R"( && Reflect.getOwnPropertyDescriptor.length === 2 && !("prototype" in Object.seal))"
          R"( && !Object.getOwnPropertyDescriptor(Object, "freeze").enumerable)"
          R"( && (function () { try { new Object.freeze({}); return false; } catch (e) { return e instanceof TypeError; } })())"}},
    };

    for (const ViewCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh store for each row, because rows change engine state that would otherwise reach
        // the next row: prototypes, kept globals.
        test::TestStore store(test::fixtureSchema(), test::ScriptedValidators::factory());
        WholeConversion whole;
        QList<SchemaConfig::ConfigRule> rules;
        for (const QString &text : c.rules)
            rules.append({QStringLiteral("r"), QStringLiteral("failed"), text});

        Configuration first = withRules(store.currentConfiguration(), rules);
        // The second configuration is the first one with a level of 4 and no zones. It differs
        // only in the values the rows read.
        Configuration second = first;
        second.pages["general"].values = {{"level", 4}};
        second.itemTypes["zone"].items.clear();
        int round = 0;
        // Both rounds run on the same store and reference engine. A config kept in round 1 is
        // therefore read in round 2 and must still show level 3 with one zone.
        for (const Configuration *configuration : {&first, &second}) {
            SCOPED_TRACE(++round);
            // The "config" entry of the stored map is what the reference hands to rules whole, to
            // compare against the store's entry-by-entry conversion.
            const QVariantMap config =
                store.configurationToMap(*configuration, SchemaConfig::MapForm::Stored).value("config").toMap();
            const bool expected = whole.check(config, c.rules);
            // Guards the table itself: a row that fails even for a whole conversion would prove
            // nothing about the store.
            EXPECT_TRUE(expected) << "the row must hold for a whole conversion";
            QString error;
            // On a mismatch the store's error text is printed to show which rule disagreed.
            EXPECT_EQ(store.checkRules(*configuration, error), expected) << error.toStdString();
        }
    }
}

// Every check ends with a collection, rules or none: what the engine no
// longer reaches is freed then, not whenever the engine next decides.
TEST(SchemaConfigRules, EveryCheckEndsWithACollection)
{
    test::TestStore store(test::fixtureSchema(), test::ScriptedValidators::factory());
    // The store's engine is a child of the store.
    QJSEngine *engine = store.findChild<QJSEngine *>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_NE(engine, nullptr);

    // Reads a page so that a check converts an entry, unlike the empty rule list.
    const QList<SchemaConfig::ConfigRule> reading = {{"r", "level", R"(config["page.general"].values.level === 3)"}};
    // Alternates empty and non-empty rule lists. A collection is required both after a check that
    // evaluates nothing and after one that converts entries.
    for (const auto &rules : {QList<SchemaConfig::ConfigRule>(), reading, QList<SchemaConfig::ConfigRule>(), reading}) {
        SCOPED_TRACE(rules.size());
        std::weak_ptr<int> probe;
        {
            // Inside a block, so that once it closes the wrapped copy held by the engine is the
            // only owner of the token.
            const auto token = std::make_shared<int>(0);
            probe = token;
            // The script value is thrown away at once, leaving the probe as unreachable garbage
            // inside the engine.
            ASSERT_TRUE(engine->toScriptValue(QVariant::fromValue(GcProbe{token})).isVariant());
        }
        // The engine must not have freed the probe on its own yet, or the check below would prove
        // nothing.
        ASSERT_FALSE(probe.expired());
        QString error;
        EXPECT_TRUE(store.checkRules(withRules(store.currentConfiguration(), rules), error));
        // Expires only if the check ran a collection, since nothing else here prompts the engine
        // to free.
        EXPECT_TRUE(probe.expired());
    }
}

// A check keeps what its last rule saw until the next check ends, and no
// longer; a rule that keeps "config" keeps it until a rule lets go of it.
TEST(SchemaConfigRules, ACheckLetsGoOfTheConfigurationByTheNextCheckUnlessARuleKeepsIt)
{
    struct Step
    {
        const char *name;
        QStringList rules;
        // Compared with the index of earlier configurations: only that configuration may still be
        // held after this step's check.
        int keptStep;   // the step whose configuration a rule keeps afterwards; -1: none
    };
    // Step 5 keeps its config and holds it through steps 6 and 7; step 8 lets go. Step 5's second
    // rule means the last rule it ran is not the one that kept config.
    const Step steps[] = {
        {"a rule reading", {R"(config["page.general"].values.level === 3)"}, -1},
        {"a rule writing", {R"((config["page.general"].values.level = 4, delete config["policy.zone.zone"], true))"}, -1},
        {"a rule freezing", {"Object.freeze(config) === config"}, -1},
        {"no rules", {}, -1},
        {"no rules after none", {}, -1},
        {"a rule keeping config", {"(this.kept = config, true)", "true"}, 5},
        {"a rule reading what it keeps", {R"(kept["policy.zone.zone"].items.length === 1)"}, 5},
        {"a rule leaving it kept", {"true"}, 5},
        {"a rule letting go", {"(this.kept = undefined, true)"}, -1},
        {"a rule reading again", {R"(config["page.general"].values.level === 3)"}, -1},
        {"no rules again", {}, -1},
    };

    test::TestStore store(test::fixtureSchema(), test::ScriptedValidators::factory());
    // A configuration of its own for each step, whose values nothing holds
    // but it and what a check converts from.
    std::vector<Configuration> configurations;
    // A page's values that are not detached share their data with another copy, here something a
    // check converted. std::as_const keeps the lookup from detaching the containers and changing
    // what is measured.
    const auto held = [&configurations](std::size_t i) {
        return !std::as_const(configurations[i].pages).find("general")->values.isDetached();
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step &step = steps[i];
        SCOPED_TRACE(step.name);
        QList<SchemaConfig::ConfigRule> rules;
        for (const QString &text : step.rules)
            rules.append({"r", "failed", text});
        // withRules builds the page values anew, so at first only this configuration holds them.
        configurations.push_back(withRules(store.currentConfiguration(), rules));
        // A freshly built configuration must not be shared yet, or the later checks of it would
        // mean nothing.
        ASSERT_FALSE(held(i));
        QString error;
        // The configuration just checked, and the one before it, may still be held; only older
        // ones are asserted on.
        EXPECT_TRUE(store.checkRules(configurations.back(), error)) << error.toStdString();
        // Every configuration before the previous one is let go, but the one
        // a rule keeps.
        for (std::size_t before = 0; before + 1 < i; ++before)
            EXPECT_EQ(held(before), int(before) == step.keptStep) << "step " << before;
    }
}

// --- publishing ----------------------------------------------------------------

TEST(SchemaConfigPublish, FailsWithoutAReceiver)
{
    test::TestStore store(test::fixtureSchema(), test::ScriptedValidators::factory());
    Configuration configuration = store.currentConfiguration();
    // With no receiver attached, publishing reports failure.
    EXPECT_FALSE(store.publishConfiguration(configuration));
}

TEST(SchemaConfigPublish, AnswersWhatTheReceiverAnswered)
{
    for (const bool answer : {true, false}) {
        test::TestStore store(test::fixtureSchema(), test::ScriptedValidators::factory());
        // The receiver answers with the given value and records each text it is sent.
        test::PublishReceiver receiver(store, answer);
        Configuration configuration = store.currentConfiguration();
        EXPECT_EQ(store.publishConfiguration(configuration), answer);
        // A text is sent once, even when the receiver answers false.
        EXPECT_EQ(receiver.texts.size(), 1);
    }
}

TEST(SchemaConfigPublish, SendsTheCompactStoredDocumentAfterStorePreProcessing)
{
    test::TestStore store(test::fixtureSchema(), test::ScriptedValidators::factory());
    // Two tracing processors: the expected document shows only "stored" in the trace, so reading
    // preprocessors are not applied when publishing.
    test::TracingPreProcessor storeZone("stored"), readZone("read");
    store.addStorePreProcessor("zone", &storeZone);
    store.addPreProcessor("zone", &readZone);
    test::PublishReceiver receiver(store);

    Configuration configuration = store.currentConfiguration();
    // Sent as "config-serial" next to the schema's "schema-version" of 9.
    configuration.configSerial = 7;
    // Given as z then a, but sent as a then z. The é is sent as UTF-8, not escaped, and the
    // document has no whitespace.
    configuration.pages["general"].values = {{"z", "é"}, {"a", 1.5}};
    configuration.itemTypes["zone"].items = {
        QVariantMap{{"name", "off"}, {"id", 2}, {"active", false}, {"last_modified", 5}}};
    // Both items already carry last_modified, so none is prepared (see prepared below).
    configuration.itemTypes["rule"].items = {QVariantMap{{"name", "r"}, {"id", 1}, {"active", true}, {"last_modified", 6}}};
    configuration.itemTypes["rule"].order = {1};

    ASSERT_TRUE(store.publishConfiguration(configuration));
    ASSERT_EQ(receiver.texts.size(), 1);
    // Pages map to "page.<name>" and item types to "policy.<type>.<type>". Only the rule type,
    // which was given an order, sends one.
    EXPECT_EQ(receiver.texts[0],
              QString::fromUtf8(R"({"config":{"page.general":{"values":{"a":1.5,"z":"é"}},)"
                                R"("policy.rule.rule":{"items":[{"active":true,"id":1,"last_modified":6,"name":"r"}],"order":[1]},)"
                                R"("policy.zone.zone":{"items":[{"active":false,"id":2,"last_modified":5,"name":"off","trace":["stored"]}]}},)"
                                R"("config-serial":7,"schema-version":9})"));
    // The processed items stay in the configuration that was published.
    EXPECT_EQ(configuration.itemTypes["zone"].items[0].value("trace").toStringList(), QStringList({"stored"}));
    // Nothing was prepared, because every item had last_modified.
    EXPECT_TRUE(store.prepared.isEmpty());
}

TEST(SchemaConfigPublish, PreparesItemsWithoutLastModifiedBeforeSending)
{
    test::TestStore store(test::fixtureSchema(), test::ScriptedValidators::factory());
    test::PublishReceiver receiver(store);
    Configuration configuration = store.currentConfiguration();
    // No last_modified, so this item is prepared, and it is listed by its name.
    configuration.itemTypes["zone"].items = {QVariantMap{{"name", "new"}, {"id", 1}, {"active", true}}};

    ASSERT_TRUE(store.publishConfiguration(configuration));
    EXPECT_EQ(store.prepared, QStringList({"new"}));
    // The stamp is written back into the caller's configuration, not only into the sent text.
    const qint64 stamp = configuration.itemTypes["zone"].items[0].value("last_modified").toLongLong();
    EXPECT_GT(stamp, 0);
    // The sent document carries the very stamp left in the configuration.
    EXPECT_TRUE(receiver.texts[0].contains(QStringLiteral("\"last_modified\":%1").arg(stamp)));
}

class ThrowingPreProcessor : public SchemaConfig::PreProcessor
{
public:
    // Throws for every item, so any item of its type makes publishing fail.
    QVariantMap preprocess(const QVariantMap &) const override { throw std::runtime_error("plug-in failed"); }
};

TEST(SchemaConfigPublish, APreProcessorsExceptionReachesTheCallerAndNothingIsSent)
{
    test::TestStore store(test::fixtureSchema(), test::ScriptedValidators::factory());
    ThrowingPreProcessor throwing;
    store.addStorePreProcessor("zone", &throwing);
    test::PublishReceiver receiver(store);
    Configuration configuration = store.currentConfiguration();
    // One zone item, so that the zone's store preprocessor runs.
    configuration.itemTypes["zone"].items = {QVariantMap{{"id", 1}}};

    // The exception is passed to the caller rather than turned into a false result.
    EXPECT_THROW(store.publishConfiguration(configuration), std::runtime_error);
    EXPECT_TRUE(receiver.texts.isEmpty());
    // The lock was given back: registration still works.
    test::TracingPreProcessor later("later");
    // This registration must return for the test to finish.
    store.addStorePreProcessor("rule", &later);
}

} // namespace
