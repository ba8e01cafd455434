#pragma once
// A configuration store on the calling thread holding the given workflow
// rules, and a rule feature over it. Each rule is a JSON object of rule item
// keys; id, "active", "mutable" and a name are added.
//
//   test::RuleStore rules(R"([{"allow_cert.cert": "web"}, {"scan_allowed": ["7"]}])");
//   vrk::core::CoreCertsValidator validator(&rules.feature, nullptr);
//   rules.modify(1, R"({"allow_cert.cert": "None"})");

#include "common/rest/config/rulefeature.h"
#include "common/schemaconfig/scripted_store.h"
#include "support/json_text.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

namespace test {

class RuleStore
{
public:
    explicit RuleStore(const char *rules)
    {
        QVariantList items;
        QVariantList order;
        const QVariantList given = QJsonDocument::fromJson(QByteArray(rules)).array().toVariantList();
        for (int i = 0; i < given.size(); ++i) {
            QVariantMap item = given.at(i).toMap();
            item.insert(QStringLiteral("id"), i + 1);
            item.insert(QStringLiteral("active"), true);
            item.insert(QStringLiteral("mutable"), true);
            item.insert(QStringLiteral("name"), QStringLiteral("R%1").arg(i + 1));
            items.append(item);
            order.append(i + 1);
        }
        QVariantMap configuration = jsonMap(R"({"policy.zone.zone": {"items": []},
                                                "page.general": {"values": {}}})");
        configuration.insert(QStringLiteral("policy.rule.rule"), QVariantMap{{QStringLiteral("items"), items}, {QStringLiteral("order"), order}});
        store.loadNewConfigurationVariant(QVariantMap{{QStringLiteral("schema-version"), 9},
                                                      {QStringLiteral("config-serial"), 1},
                                                      {QStringLiteral("config"), configuration}});
        EXPECT_TRUE(store.waitForConfigurationLoaded(0)) << store.loadFailure().toStdString();
    }

    // Changes rule `id` (1-based) through the store's own item operation.
    void modify(quint64 id, const char *modification)
    {
        bool result = false;
        QString error;
        store.modifyItem(QStringLiteral("rule"), id, jsonMap(modification), QString(), &result, &error);
        EXPECT_TRUE(result) << error.toStdString();
    }

    Checks checks;
    ScriptedStore store{checks, fixtureSchema()};
    SwitchableReceiver receiver{store};
    vrk::rest::RuleFeature feature{nullptr, &store};
};

} // namespace test
