// Rules, zones and workflows read from configuration items and written as
// REST answers: which keys each side reads and writes, and what survives a
// round trip through the answer.
#include "common/rest/config/rule.h"
#include "common/rest/config/workflow.h"
#include "common/rest/config/zone.h"
#include "support/json_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>

namespace {

using vrk::rest::BaseEntity;
using vrk::rest::Rule;
using vrk::rest::Workflow;
using vrk::rest::Zone;

// A rule item as the store lists it: sub-options under dotted keys, the
// store's preference hashes, references by id.
const char kRuleItem[] = R"({
    "id": 5, "active": true, "mutable": true, "last_modified": 1700000000123,
    "name": "Uploads", "description": "Files from the portal",
    "option_values": {"scan.depth": 3, "scan.archives": true},
    "pref_hashes": {"ds": "ab12"},
    "user_agents": ["portal", "cli"],
    "allow_local_files": true,
    "allow_local_files.local_files_white_list": true,
    "allow_local_files.local_paths": ["/srv/in"],
    "scan_allowed": ["1", "7"],
    "result_allowed": [{"role": 7}],
    "allow_cert": true, "allow_cert.cert": "portal-ca", "allow_cert.cert_validity": 24,
    "include_webhook_signature": true, "include_webhook_signature.webhook_certificate_id": 9,
    "zone_id": 2, "workflow_id": 3})";

// The answers of an empty zone and an empty workflow; they also appear inside every rule's answer,
// since a rule's zone and workflow are not read from its item.
const char kDefaultZone[] = R"({"id": 0, "name": "", "description": "", "networks": [], "rule_count": 0})";
const char kDefaultWorkflow[] = R"({"id": 0, "name": "", "description": "", "workflow": {}, "workflow_ui": [],
    "option_values": {}, "rule_count": 0})";

// Every key of an empty rule with its default value: false flags, empty lists and maps, and the
// default zone and workflow.
QByteArray defaultRuleAnswer()
{
    return QByteArray(R"({"id": 0, "name": "", "description": "", "option_values": {}, "user_agents": [],
        "allow_local_files": false, "local_files_white_list": false, "local_paths": [], "scan_allowed": [],
        "result_allowed": [], "zone": )")
           + kDefaultZone + R"(, "workflow": )" + kDefaultWorkflow + "}";
}

// The answer of kRuleItem: short keys, and nothing of the certificate, the
// webhook, the hashes or the modification time. The rule's zone and
// workflow are not read from the item.
QByteArray fullRuleAnswer()
{
    return QByteArray(R"({"id": 5, "name": "Uploads", "description": "Files from the portal",
        "option_values": {"scan.depth": 3, "scan.archives": true}, "user_agents": ["portal", "cli"],
        "allow_local_files": true, "local_files_white_list": true, "local_paths": ["/srv/in"],
        "scan_allowed": ["1", "7"], "result_allowed": [{"role": 7}], "zone": )")
           + kDefaultZone + R"(, "workflow": )" + kDefaultWorkflow + "}";
}

// One entity kind, the item it reads and the answer it must write.
struct Case
{
    const char *name;
    std::function<std::unique_ptr<BaseEntity>()> make;
    QByteArray item;
    QByteArray answer;
};

// Factories, so the table can make a fresh entity of each kind for every case.
std::unique_ptr<BaseEntity> makeRule() { return std::make_unique<Rule>(); }
std::unique_ptr<BaseEntity> makeZone() { return std::make_unique<Zone>(); }
std::unique_ptr<BaseEntity> makeWorkflow() { return std::make_unique<Workflow>(); }

TEST(Entities, ItemMapsGiveTheirAnswers)
{
    // In the zone case the repeated network appears once and the networks come out sorted;
    // rule_count 4 answers 0 and last_modified is dropped; a workflow also drops workflow_ui.
    const Case cases[] = {
        {"full rule", makeRule, kRuleItem, fullRuleAnswer()},
        {"empty rule", makeRule, "{}", defaultRuleAnswer()},
        {"empty zone", makeZone, "{}", kDefaultZone},
        {"empty workflow", makeWorkflow, "{}", kDefaultWorkflow},
        {"zone with a repeated network, in ascending order",
         makeZone,
         R"({"id": 2, "name": "Office", "description": "LAN", "last_modified": 17, "rule_count": 4,
             "networks": ["10.1.0.0/16", "10.0.0.0/8", "10.1.0.0/16"]})",
         R"({"id": 2, "name": "Office", "description": "LAN", "networks": ["10.0.0.0/8", "10.1.0.0/16"],
             "rule_count": 0})"},
        {"workflow: its form and use count are not read",
         makeWorkflow,
         R"({"id": 3, "name": "Deep", "description": "All engines", "last_modified": 17, "rule_count": 4,
             "workflow": {"wf_options": [{"type": "bool", "id": "on"}]}, "workflow_ui": [{"id": "on"}],
             "option_values": {"on": true}})",
         R"({"id": 3, "name": "Deep", "description": "All engines",
             "workflow": {"wf_options": [{"type": "bool", "id": "on"}]}, "workflow_ui": [],
             "option_values": {"on": true}, "rule_count": 0})"},
        // The answer's short keys are not the item's dotted ones.
        {"a rule's answer read back loses its local files",
         makeRule,
         fullRuleAnswer(),
         QByteArray(R"({"id": 5, "name": "Uploads", "description": "Files from the portal",
             "option_values": {"scan.depth": 3, "scan.archives": true}, "user_agents": ["portal", "cli"],
             "allow_local_files": true, "local_files_white_list": false, "local_paths": [],
             "scan_allowed": ["1", "7"], "result_allowed": [{"role": 7}], "zone": )")
             + kDefaultZone + R"(, "workflow": )" + kDefaultWorkflow + "}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<BaseEntity> entity = c.make();
        // fromMap must accept every item, even "{}"; both sides go through jsonText, the expected
        // answer after parsing, so they are compared in the same form.
        ASSERT_TRUE(entity->fromMap(jsonMap(c.item)));
        EXPECT_EQ(jsonText(entity->toMap()), jsonText(jsonMap(c.answer)));
    }
}

TEST(Entities, RuleKeepsWhatItsAnswerLeavesOut)
{
    Rule rule;
    // Fields read from kRuleItem that no answer carries: the time, the hashes, and the certificate
    // and webhook settings, while zone_id 2 and workflow_id 3 leave the zone and workflow ids at
    // 0.
    ASSERT_TRUE(rule.fromMap(jsonMap(kRuleItem)));
    EXPECT_EQ(rule.id, 5u);
    EXPECT_EQ(rule.lastModified, 1700000000123);
    EXPECT_EQ(jsonText(rule.prefHashes), jsonText(jsonMap(R"({"ds": "ab12"})")));
    EXPECT_TRUE(rule.allowCert);
    EXPECT_EQ(rule.cert, "portal-ca");
    EXPECT_EQ(rule.certValidity, 24u);
    EXPECT_TRUE(rule.includeWebhookSignature);
    EXPECT_EQ(rule.webhookCertificateId, 9u);
    // The ids name items the feature resolves.
    EXPECT_EQ(rule.zone.id, 0u);
    EXPECT_EQ(rule.workflow.id, 0u);
}

// What an item read gives that no answer shows: the modification time, and
// the status of a fresh entity.
template <class Entity>
std::pair<qint64, qint32> timeAndStatus(const char *item)
{
    // The result of fromMap is not checked; only the two fields are returned.
    Entity entity;
    entity.fromMap(jsonMap(item));
    return {entity.lastModified, entity.status};
}

TEST(Entities, ItemsGiveTheirModificationTime)
{
    const struct
    {
        const char *name;
        std::function<std::pair<qint64, qint32>(const char *)> read;
        const char *item;
        qint64 lastModified;
    } rows[] = {
        {"rule", timeAndStatus<Rule>, kRuleItem, 1700000000123},
        {"zone", timeAndStatus<Zone>, R"({"id": 2, "last_modified": 1700000000456})", 1700000000456},
        {"workflow", timeAndStatus<Workflow>, R"({"id": 3, "last_modified": 1700000000789})", 1700000000789},
        {"zone without one", timeAndStatus<Zone>, R"({"id": 2})", 0},
        {"workflow without one", timeAndStatus<Workflow>, R"({"id": 3})", 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Every kind has status 1 after a read, and a last_modified of 0 when the item has none.
        EXPECT_EQ(row.read(row.item), std::make_pair(row.lastModified, qint32(1)));
    }
}

TEST(Entities, KindsCarryTheirTypeAndCopyTheirParts)
{
    // The type numbers match typeText: 3 is zone, 4 rule and 5 workflow; a bare BaseEntity writes
    // an empty map.
    EXPECT_EQ(Zone().type, 3);
    EXPECT_EQ(Rule().type, 4);
    EXPECT_EQ(Workflow().type, 5);
    EXPECT_EQ(BaseEntity().toMap(), QVariantMap());

    Rule rule;
    rule.fromMap(jsonMap(kRuleItem));
    rule.zone.fromMap(jsonMap(R"({"id": 2, "name": "Office", "networks": ["::1"]})"));
    rule.workflow.fromMap(jsonMap(R"({"id": 3, "name": "Deep"})"));
    Rule copy;
    copy = rule;
    // The original's networks are cleared after the assignment, yet the copy still holds "::1", so
    // the copy keeps its own zone networks.
    rule.zone.networks.clear();
    EXPECT_EQ(copy.status, 1);
    EXPECT_EQ(copy.zone.type, 3);
    EXPECT_EQ(copy.zone.networks, QSet<QString>{"::1"});
    EXPECT_EQ(copy.workflow.name, "Deep");
    // The copy's answer contains the zone and workflow read into the original, with ids 2 and 3.
    const QVariantMap answer = copy.toMap();
    EXPECT_EQ(answer.value("zone").toMap().value("id").toULongLong(), 2u);
    EXPECT_EQ(answer.value("workflow").toMap().value("id").toULongLong(), 3u);
}

} // namespace
