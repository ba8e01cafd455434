#pragma once
// The single sign-on directory validators' surroundings on the scripted
// module: loaded as "dbpg" and "auth", the settings store with a role
// feature in its assets, and a registry that finds the manager and the
// store. Roles 1, 2 and 3 exist and "auth" accepts every directory check
// until a test scripts otherwise.
//
//   class OidcTest : public test::SsoValidatorFixture {};
//   TEST_F(OidcTest, Refuses)
//   {
//       const QVariantMap payload = withChanges(jsonMap(kPayload), {{"sp.client_id", nullptr}});
//       EXPECT_EQ(vrk::rest::OidcDirectoryValidator(&registry).validateNew(payload), "MISSING");
//   }

#include "common/rest/config/configdb_fixture.h"
#include "common/rest/users/rolefeature.h"
#include "support/json_text.h"

#include <gtest/gtest.h>

#include <QList>
#include <QStringList>
#include <QVariantList>

#include <initializer_list>
#include <utility>

namespace test {

// A JSON value of any kind, not only an object.
inline QVariant jsonValue(const char *json)
{
    return jsonMap(QByteArray(R"({"v": )") + json + "}").value(QStringLiteral("v"));
}

// One change of a payload: the dotted path of a key and its new value as
// JSON; a null value removes the key.
struct PayloadChange
{
    const char *path;
    const char *json;
};

inline QVariantMap withChange(QVariantMap map, QStringList path, const char *json)
{
    const QString key = path.takeFirst();
    if (!path.isEmpty())
        map.insert(key, withChange(map.value(key).toMap(), path, json));
    else if (json)
        map.insert(key, jsonValue(json));
    else
        map.remove(key);
    return map;
}

template <class Changes>
QVariantMap withChanges(QVariantMap map, const Changes &changes)
{
    for (const PayloadChange &change : changes)
        map = withChange(map, QString::fromLatin1(change.path).split(QLatin1Char('.')), change.json);
    return map;
}

inline QVariantMap withChanges(QVariantMap map, std::initializer_list<PayloadChange> changes)
{
    return withChanges<std::initializer_list<PayloadChange>>(std::move(map), changes);
}

class SsoValidatorFixture : public ConfigDbFixture
{
protected:
    SsoValidatorFixture() : ConfigDbFixture(1) {}

    void SetUp() override
    {
        ConfigDbFixture::SetUp();
        install.add(QStringLiteral("auth"));
        manager.load(QStringLiteral("auth"));
        // The base set-up only: the role feature's own start-up writes are
        // not what these tests look at.
        roles.ConfigFeature::setup(&manager, &params, &db);
        vrk::registerAsset(assets, &roles);
        vrk::registerAsset(registry, &manager);
        vrk::registerAsset(registry, &db);
        rescript();
    }

    // Forgets the records; roles 1 to 3 and an accepting "auth" again.
    static void rescript()
    {
        fake().reset();
        setRoles({1, 2, 3});
        for (const char *mid : {"mid:2014", "mid:1015"})
            fake().setAnswer(QString::fromLatin1(mid), {{QStringLiteral("rc"), 0}});
    }

    // The roles the role feature reads from now on.
    static void setRoles(const QList<quint64> &ids)
    {
        QVariantList rows;
        for (quint64 id : ids)
            rows << QVariant(QVariantList{QVariant::fromValue(id), QStringLiteral("role%1").arg(id),
                                          QStringLiteral("Role %1").arg(id), id == 1 ? 2 : 1, QStringLiteral("{}")});
        fake().setResults(QStringLiteral("setup.getAllRoles"), rows);
    }

    // Requests that reached the "auth" module.
    static QVector<FakeCall> authCalls()
    {
        QVector<FakeCall> calls;
        for (const FakeCall &call : fake().calls())
            if (call.module == QLatin1String("auth"))
                calls << call;
        return calls;
    }

    vrk::rest::RoleFeature roles{nullptr, vrk::rest::PermissionDefaults{}};
    vrk::AssetMap registry;
};

} // namespace test
