#pragma once
// The real "auth" module (the build folder's extensions/libauth.so) loaded
// and set up for each test, and filed in the asset map the connectors are
// built with.
//
//   class SignInTest : public test::AuthModuleTest {};
//   TEST_F(SignInTest, WantsItsInput)
//   {
//       const QVariantMap input{{"idp", test::overlaid(idp, {{"issuer", QVariant()}})}};
//       EXPECT_EQ(call(2014, input).value("rc").toInt(), -2);
//   }

#include "common/base/assetregistry.h"
#include "common/extension/extensionmanager.h"
#include "support/json_text.h"

#include <gtest/gtest.h>

#include <QString>
#include <QVariantMap>

namespace test {

// The map with the changes laid over it; an invalid value removes its key.
inline QVariantMap overlaid(QVariantMap map, const QVariantMap &changes)
{
    for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
        if (it.value().isValid())
            map.insert(it.key(), it.value());
        else
            map.remove(it.key());
    }
    return map;
}

class AuthModuleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        manager.setInstallationFolder(QStringLiteral(VRK_INSTALL_ROOT));
        manager.load(QStringLiteral("auth"));
        manager.setup({});
        vrk::registerAsset(assets, &manager);
    }

    // The module's whole answer to one request.
    QVariantMap call(int mid, const QVariantMap &input)
    {
        QVariantMap answer;
        manager.invoke({{"module", "auth"}, {"mid", mid}, {"input", input}}, answer);
        return answer;
    }

    // An answer as compact JSON, to look for what must not be in it.
    static QString text(const QVariantMap &map) { return QString::fromStdString(jsonText(map)); }

    vrk::Extension::ExtensionManager manager;
    vrk::AssetMap assets;
};

} // namespace test
