// The certificate and asymmetric-key stores: maps rebuilt whole, their
// selectors, and readers on other threads while the maps are replaced.

#include "common/rest/config/asymmetrickeymanager.h"
#include "common/rest/config/certmanager.h"
#include "support/json_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using vrk::rest::AsymmetricKeyManager;
using vrk::rest::CertManager;

namespace {

const QString kCerts = QStringLiteral("/admin/config/certs");

TEST(CertManagerTest, MirrorsTheLastDocument)
{
    CertManager certificates;
    EXPECT_EQ(certificates.watchedPaths(), QStringList{kCerts});
    EXPECT_TRUE(certificates.certificateNames().isEmpty());

    certificates.configurationChanged(kCerts, jsonMap(R"({"certs": [
        {"name": "web", "cert": "/etc/web.crt", "key": "/etc/web.key"},
        {"name": "api", "cert": "/etc/api.crt", "key": "/etc/api.key"},
        {"name": "mail", "cert": "", "key": "", "secret_key": "s"}]})"));
    EXPECT_EQ(certificates.certificateNames(), (QStringList{"api", "mail", "web"}));
    EXPECT_EQ(certificates.files("web").cert, "/etc/web.crt");
    EXPECT_EQ(certificates.files("web").key, "/etc/web.key");
    EXPECT_TRUE(certificates.files("Web").cert.isNull());

    // Another path's document is not the certificate list.
    certificates.configurationChanged(QStringLiteral("/admin/config/ssl"),
                                      jsonMap(R"({"enabled": true, "cert": "web"})"));
    EXPECT_EQ(certificates.certificateNames(), (QStringList{"api", "mail", "web"}));

    certificates.configurationChanged(kCerts, jsonMap(R"({"certs": [{"name": "b", "cert": "/b", "key": "/bk"}]})"));
    EXPECT_EQ(certificates.certificateNames(), QStringList{"b"});
    EXPECT_TRUE(certificates.files("web").cert.isEmpty());

    // What the settings store hands over when nothing is stored.
    certificates.configurationChanged(kCerts, {});
    EXPECT_TRUE(certificates.certificateNames().isEmpty());
}

TEST(AsymmetricKeyManagerTest, NoneFirstThenKeysByAscendingId)
{
    AsymmetricKeyManager keys;
    EXPECT_EQ(jsonText(keys.selectorValues()), R"({"labels":["None"],"values":[0]})");

    const quint64 large = (quint64(1) << 63) + 5;
    keys.setKeys({{7, "signing"}, {large, "archive"}, {3, "backup"}});
    const QVariantMap selector = keys.selectorValues();
    EXPECT_EQ(selector.value("labels").toList(), (QVariantList{"None", "backup", "signing", "archive"}));
    const QVariantList values = selector.value("values").toList();
    ASSERT_EQ(values.size(), 4);
    EXPECT_EQ(values[0].userType(), QMetaType::Int);
    EXPECT_EQ(values[0].toInt(), 0);
    for (const QVariant &id : values.mid(1))
        EXPECT_EQ(id.userType(), QMetaType::ULongLong);
    EXPECT_EQ(values[1].toULongLong(), 3u);
    EXPECT_EQ(values[2].toULongLong(), 7u);
    EXPECT_EQ(values[3].toULongLong(), large);

    keys.setKeys({{9, "only"}});
    EXPECT_EQ(keys.selectorValues().value("labels").toList(), (QVariantList{"None", "only"}));
    keys.setKeys({});
    EXPECT_EQ(jsonText(keys.selectorValues()), R"({"labels":["None"],"values":[0]})");
}

// Generation g stores g % 7 + 1 entries named "g<g>-<i>": a reader that saw
// half of one map and half of another would find mixed or missing names.
QStringList generationNames(int generation)
{
    QStringList names;
    for (int i = 0; i < generation % 7 + 1; ++i)
        names << QStringLiteral("g%1-%2").arg(generation).arg(i);
    names.sort();
    return names;
}

int generationOf(const QString &name)
{
    return name.mid(1, name.indexOf(QLatin1Char('-')) - 1).toInt();
}

TEST(CertManagerTest, ReadersOnEightThreadsSeeWholeMaps)
{
    CertManager certificates;
    AsymmetricKeyManager keys;
    constexpr int kGenerations = 400;
    constexpr int kReads = 3000;
    std::atomic<int> torn{0};

    std::thread writer([&] {
        for (int generation = 1; generation <= kGenerations; ++generation) {
            QVariantList entries;
            QMap<quint64, QString> stored;
            const QStringList names = generationNames(generation);
            for (int i = 0; i < names.size(); ++i) {
                entries << QVariantMap{{"name", names[i]}, {"cert", "/c/" + names[i]}, {"key", "/k/" + names[i]}};
                stored.insert(quint64(generation) * 100 + quint64(i), names[i]);
            }
            certificates.configurationChanged(kCerts, {{"certs", entries}});
            keys.setKeys(stored);
        }
    });

    std::vector<std::thread> readers;
    for (int r = 0; r < 8; ++r) {
        readers.emplace_back([&] {
            for (int i = 0; i < kReads; ++i) {
                const QStringList names = certificates.certificateNames();
                if (!names.isEmpty() && names != generationNames(generationOf(names.first())))
                    ++torn;
                const QVariantMap selector = keys.selectorValues();
                const QVariantList labels = selector.value("labels").toList();
                const QVariantList values = selector.value("values").toList();
                if (labels.size() != values.size() || labels.value(0) != "None" || values.value(0) != 0) {
                    ++torn;
                    continue;
                }
                QStringList keyNames;
                for (int k = 1; k < labels.size(); ++k) {
                    keyNames << labels[k].toString();
                    if (values[k].toULongLong() / 100 != quint64(generationOf(keyNames.last())))
                        ++torn;
                }
                if (!keyNames.isEmpty() && keyNames != generationNames(generationOf(keyNames.first())))
                    ++torn;
            }
        });
    }
    writer.join();
    for (std::thread &reader : readers)
        reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(certificates.certificateNames(), generationNames(kGenerations));
    EXPECT_EQ(keys.selectorValues().value("labels").toList().size(), generationNames(kGenerations).size() + 1);
}

} // namespace
