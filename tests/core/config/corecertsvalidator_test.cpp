// The core's certificate list check: the common answer first, then no
// certificate a workflow rule names may leave the list.
#include "core/config/corecertsvalidator.h"

#include "common/base/exception.h"
#include "rule_store.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using vrk::core::CoreCertsValidator;

// kUsed is the answer when a certificate that a rule names would leave the list. kInvalid is the
// common answer, and the rows show it wins before any rule is looked at: a duplicate name, an
// entry named "None", or no "certs" key at all.
const QString kUsed = QStringLiteral("CANNOT_REMOVE_USED_BY_RULE");
const QString kInvalid = QStringLiteral("INVALID_PARAMETERS");

// Entries carrying "secret_key" have no files checked.
QByteArray certs(std::initializer_list<const char *> names)
{
    // Builds the list as JSON text. For example, certs({"web", "api"}) gives {"certs": [{"name":
    // "web", ...}, {"name": "api", ...}]}, and certs({}) gives an empty array.
    QByteArray entries;
    for (const char *name : names) {
        // A comma goes only between entries, so a single entry or an empty list never gets a stray
        // separator.
        if (!entries.isEmpty())
            entries += ',';
        entries += QByteArray(R"({"name": ")") + name + R"(", "cert": "/c.crt", "key": "/c.key", "secret_key": "s"})";
    }
    return "{\"certs\": [" + entries + "]}";
}

// One table case: what names it, rules is a JSON array of rule items for the store, document is
// the certificate list to check, and answer is the expected result, where empty means accepted.
struct Row
{
    const char *what;
    const char *rules;
    QByteArray document;
    QString answer;
};

// gtest prints a failing parameter with this, so a row shows up by its name rather than as raw
// bytes.
void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.what;
}

class CoreCertsValidatorRows : public ::testing::TestWithParam<Row>
{
};

TEST_P(CoreCertsValidatorRows, Answers)
{
    // Each row builds its own rule store, so no row sees rules left over from another.
    test::RuleStore rules(GetParam().rules);
    const CoreCertsValidator validator(&rules.feature, nullptr);
    EXPECT_EQ(validator.validate(jsonMap(GetParam().document)), GetParam().answer);
}

// A single rule whose allow_cert.cert names "web"; most rows reuse it.
const char kNamesWeb[] = R"([{"allow_cert.cert": "web"}])";

// The empty prefix together with the name lambda makes each case's name exactly its row's what.
// The table pins down several rules. A rule naming "None" holds nothing. A rule with allow_cert
// false still holds its certificate. Names compare case sensitively. An empty name is only met by
// an entry whose name is also empty.
INSTANTIATE_TEST_SUITE_P(
    , CoreCertsValidatorRows,
    ::testing::Values(
        Row{"NoRulesEmptyList", "[]", certs({}), ""},
        Row{"NoRulesAnyList", "[]", certs({"web", "api"}), ""},
        Row{"RuleNamingNone", R"([{"allow_cert.cert": "None"}])", certs({}), ""},
        Row{"NamedCertificateKept", kNamesWeb, certs({"api", "web"}), ""},
        Row{"NamedCertificateRemoved", kNamesWeb, certs({"api"}), kUsed},
        Row{"NamedCertificateRemovedLeavingNone", kNamesWeb, certs({}), kUsed},
        Row{"NamedCertificateRenamed", kNamesWeb, certs({"web2"}), kUsed},
        Row{"NamesCompareCaseSensitively", kNamesWeb, certs({"Web"}), kUsed},
        Row{"SwitchedOffRuleStillHolds", R"([{"allow_cert": false, "allow_cert.cert": "web"}])", certs({"api"}),
            kUsed},
        Row{"EveryRuleCounts",
            R"([{"allow_cert.cert": "api"}, {"allow_cert.cert": "None"}, {"allow_cert.cert": "web"}])",
            certs({"api"}), kUsed},
        Row{"EveryRuleSatisfied",
            R"([{"allow_cert.cert": "api"}, {"allow_cert.cert": "None"}, {"allow_cert.cert": "web"}])",
            certs({"web", "api"}), ""},
        Row{"EmptyNameNeedsAnEmptyNamedEntry", R"([{"allow_cert.cert": ""}])", certs({"api"}), kUsed},
        Row{"EmptyNameSatisfiedByEmptyNamedEntry", R"([{"allow_cert.cert": ""}])", certs({"", "api"}), ""},
        // The common answer comes first although the rule would block too.
        Row{"CommonAnswerFirstNone", kNamesWeb, certs({"None"}), kInvalid},
        Row{"CommonAnswerFirstRepeated", kNamesWeb, certs({"api", "api"}), kInvalid},
        Row{"CommonAnswerFirstNoList", kNamesWeb, "{}", kInvalid}),
    [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.what); });

// Nothing else keeps a certificate: once the rule lets go of it, it can go.
TEST(CoreCertsValidator, FollowsTheRulesAsTheyStand)
{
    test::RuleStore rules(kNamesWeb);
    // The validator is built once, but its answers change after each modify. So the rules are read
    // on every validate call, not when the validator is constructed.
    const CoreCertsValidator validator(&rules.feature, nullptr);
    EXPECT_EQ(validator.validate(jsonMap(certs({"api"}))), kUsed);

    rules.modify(1, R"({"allow_cert.cert": "api"})");
    EXPECT_EQ(validator.validate(jsonMap(certs({"api"}))), "");
    EXPECT_EQ(validator.validate(jsonMap(certs({"web"}))), kUsed);

    rules.modify(1, R"({"allow_cert.cert": "None"})");
    EXPECT_EQ(validator.validate(jsonMap(certs({}))), "");
}

// Counts each rule item that the store passes through this preprocessor. The counter is mutable
// and atomic because preprocess is const.
class CountingRuleReads : public vrk::schemaconfig::SchemaConfig::PreProcessor
{
public:
    QVariantMap preprocess(const QVariantMap &item) const override
    {
        ++reads;
        return item;
    }
    mutable std::atomic<int> reads{0};
};

// A file the common check cannot read throws before any rule is read.
TEST(CoreCertsValidator, CommonExceptionPassesThroughBeforeTheRules)
{
    test::RuleStore rules(kNamesWeb);
    CountingRuleReads reads;
    rules.store.addPreProcessor(QStringLiteral("rule"), &reads);
    const CoreCertsValidator validator(&rules.feature, nullptr);
    // A valid list reads the single rule exactly once. That gives a baseline for the count checked
    // at the end.
    ASSERT_EQ(validator.validate(jsonMap(certs({"web"}))), "");
    ASSERT_EQ(reads.reads.load(), 1);

    try {
        // This entry has no secret_key, so its files are checked, and the relative cert path makes
        // the common check throw.
        validator.validate(jsonMap(R"({"certs": [{"name": "web", "cert": "relative.crt", "key": "/c.key"}]})"));
        ADD_FAILURE() << "no exception";
    } catch (const vrk::RestException &e) {
        EXPECT_EQ(e.code(), 500);
        EXPECT_EQ(e.message(), "The given path is not absolute or the file does not exist");
    }
    // The count is still 1, so the throw came before any rule was read.
    EXPECT_EQ(reads.reads.load(), 1);
}

} // namespace
