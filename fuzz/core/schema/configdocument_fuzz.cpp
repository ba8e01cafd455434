// Feeds arbitrary JSON to the core's configuration store, built as the core
// builds it (its schema, default configuration, field validators and upgrade
// chain) with the database side left out: a publish is taken as stored.
//
// Input: one byte that picks the road, then the text.
//   0  an imported document (POST /admin/import, its body read by the REST
//      body's parser): importConfig
//   1  the stored text of a load from the database: loadStoredConfiguration,
//      which repairs what it can
//   2  an item posted for "rule", 3 for "workflow", 4 for "zone": createItem
// Every road must answer without crashing, hanging or growing without bound;
// a refusal must say why; an accepted document or item must be published
// as a JSON object that loads back, and an accepted import's export must
// import back to the same configuration; a failed road must leave the
// configuration as it was. After a change the default is loaded again, so
// each input starts from the same store.
#include "support/qt_leak_suppressions.h"
#include "support/null_log_output.h"
#include "common/base/exception.h"
#include "common/base/jsonvalue.h"
#include "common/log/logger.h"
#include "common/log/logoutput.h"
#include "common/schemaconfig/schemaconfig.h"
#include "common/schemaconfig/schemaconfigupgrader.h"
#include "common/schemaconfig/schemafieldvalidator.h"
#include "core/schema/coreschemaconfigupgrader.h"
#include "common/json/jsonbodyparser.h"
#include "platform/system/cryptoatexit.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

// A resource in a static library registers only when asked, from outside
// any namespace.
static void registerCoreSchemaResources()
{
    Q_INIT_RESOURCE(coreschema);
}

namespace {

using vrk::schemaconfig::SchemaConfig;

using fuzz::NullOutput;

QVariantMap resource(const char *name)
{
    QFile file(QStringLiteral(":/schema/core/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        std::abort();
    return QJsonDocument::fromJson(file.readAll()).object().toVariantMap();
}

class Store : public SchemaConfig
{
public:
    Store()
        : SchemaConfig(resource("default.json"), resource("schema.json"),
                       &vrk::schemaconfig::SchemaFieldValidator::build)
    {
    }
    using SchemaConfig::currentConfiguration;
};

struct Fixture
{
    Fixture()
    {
        {
            QWriteLocker lock(&Log::loggerLock);
            Log::Logger::instance().addOutput(lock, new NullOutput, Log::LevelDebug, {});
        }
        registerCoreSchemaResources();
        defaults = resource("default.json");
        store = std::make_unique<Store>();
        store->setUpgrader(chain.get());
        QObject::connect(store.get(), &SchemaConfig::newConfiguration_signal, [this](const QString &text, bool *ok) {
            published = text;
            *ok = true;
        });
        store->loadDefaultConfig_slot();
        if (!store->waitForConfigurationLoaded(0))
            std::abort();
        // The start-up publish stamps the items; a reload of the default
        // does not, so the state every input starts from is the reloaded one.
        if (!store->loadNewConfigurationVariant_slot(defaults))
            std::abort();
        pristine = current();
    }

    QVariantMap current() const
    {
        return store->configurationToMap(store->currentConfiguration(), SchemaConfig::MapForm::Stored);
    }

    int argc = 1;
    char name[8] = "fuzz";
    char *argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
    std::unique_ptr<vrk::schemaconfig::SchemaConfigUpgrader> chain = vrk::core::newCoreSchemaConfigUpgrader();
    QVariantMap defaults;
    std::unique_ptr<Store> store;
    QVariantMap pristine;
    QString published;
};

Fixture &fixture()
{
    static Fixture *made = new Fixture;
    return *made;
}

// What was published must be a document the store loads back as it is.
void checkPublished(Fixture &f)
{
    const QJsonDocument document = QJsonDocument::fromJson(f.published.toUtf8());
    if (!document.isObject())
        std::abort();
    SchemaConfig::Configuration copy = f.store->currentConfiguration();
    try {
        f.store->validateConfiguration(document.object().toVariantMap(), copy);
    } catch (const vrk::Exception &e) {
        // Stored, but refused when read back.
        std::fprintf(stderr, "published document refused: %s\n%s\n", qPrintable(e.message()), qPrintable(f.published));
        std::abort();
    }
}

// The export, as a client reads it and sends it back, imports to a
// configuration whose export is the same, and that one holds nothing to
// change.
void checkExportReimports(Fixture &f)
{
    const auto exported = [&f] {
        QVariantMap document;
        f.store->exportConfig(&document);
        const QByteArray text = QJsonDocument(QJsonObject::fromVariantMap(document)).toJson(QJsonDocument::Compact);
        return vrk::JsonBodyParser::parse(text).value.toMap();
    };
    const QVariantMap first = exported();
    QString error;
    if (!f.store->importConfig(first, QStringLiteral("fuzz"), &error) && error != QLatin1String("SAME")) {
        std::fprintf(stderr, "export refused on import: %s\n", qPrintable(error));
        std::abort();
    }
    const QVariantMap second = exported();
    if (!vrk::jsonEqual(second, first))
        std::abort(); // the export changed on its way back
    error.clear();
    if (f.store->importConfig(second, QStringLiteral("fuzz"), &error) || error != QLatin1String("SAME"))
        std::abort(); // an export of the current configuration changes it
}

void restore(Fixture &f)
{
    if (!f.store->loadNewConfigurationVariant_slot(f.defaults))
        std::abort();
    if (!vrk::jsonEqual(f.current(), f.pristine))
        std::abort();
}

} // namespace

// Built before the first input, so that what the fixture keeps for good is
// not taken for a leak of that input.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vrk::platform::keepCryptoStateAtExit();
    fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fixture &f = fixture();
    if (size < 1)
        return 0;
    const unsigned road = data[0] % 5;
    const QByteArray text(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    f.published.clear();

    bool changed = false;
    if (road == 1) {
        changed = f.store->loadStoredConfiguration(QString::fromUtf8(text));
    } else {
        // As the REST body's parser reads it.
        const vrk::JsonBodyParser::Result parsed = vrk::JsonBodyParser::parse(text);
        if (parsed.outcome != vrk::JsonBodyParser::Parsed
            || parsed.value.userType() != QMetaType::QVariantMap)
            return 0;
        const QVariantMap map = parsed.value.toMap();
        QString error;
        if (road == 0) {
            changed = f.store->importConfig(map, QStringLiteral("fuzz"), &error);
            if (!changed && error.isEmpty())
                std::abort(); // refused without a reason
        } else {
            static const char *const types[] = {"rule", "workflow", "zone"};
            quint64 id = 0;
            bool done = false;
            f.store->createItem(QLatin1String(types[road - 2]), map, QStringLiteral("fuzz"), &id, &done, &error);
            changed = done;
            if (done && f.store->getItem(QLatin1String(types[road - 2]), id).isEmpty())
                std::abort(); // created, but not there
        }
    }
    if (changed) {
        if (!f.published.isEmpty())
            checkPublished(f);
        if (road == 0)
            checkExportReimports(f);
        restore(f);
    } else if (!vrk::jsonEqual(f.current(), f.pristine)) {
        std::abort(); // a refused change left something behind
    }
    return 0;
}
