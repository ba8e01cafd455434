// Import and export of the whole configuration against the scripted database
// module: answers, records in their order, log lines with secrets masked,
// and a store left exactly as it was by every failure.

#include "common/base/exception.h"
#include "common/schemaconfig/schemadb.h"
#include "common/sql/dbschemas.h"
#include "import_fixture.h"
#include "support/fake_dbpg_fixture.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <functional>

// Failures show texts as texts.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

using vrk::audit::valueText;
using vrk::schemaconfig::SchemaConfig;

namespace {

// Command names the fake database module records: a single audit record, a batch of records, and
// the save of the configuration text.
const QString kUser = QStringLiteral("admin");
const QString kInsert = QStringLiteral("audit.insertLog");
const QString kInsertMany = QStringLiteral("audit.insertLogs");
const QString kSave = QStringLiteral("setup.saveConfig");

// "subject|action|description" of each audit record a call wrote.
QStringList recordsOf(const test::FakeCall &call)
{
    // Argument layout, as these checks read it: position 1 is the category; a single insert holds
    // subject, action and description at 2 to 4 and the user at 7; a batch holds a list of
    // [subject, action, description] rows at 2 and the user at 4.
    const QVariantList v = call.arguments.toList();
    EXPECT_EQ(v.value(1).toString(), "config");
    if (call.command == kInsert) {
        EXPECT_EQ(v.value(7).toString(), kUser);
        return {QStringLiteral("%1|%2|%3").arg(v.value(2).toString(), v.value(3).toString(), v.value(4).toString())};
    }
    EXPECT_EQ(v.value(4).toString(), kUser);
    QStringList out;
    for (const QVariant &row : v.value(2).toList()) {
        const QVariantList r = row.toList();
        out << QStringLiteral("%1|%2|%3").arg(r.value(0).toString(), r.value(1).toString(), r.value(2).toString());
    }
    return out;
}

// Joins the items' names with commas in list order; an empty list gives an empty text.
QString names(const QVariantList &items)
{
    QStringList out;
    for (const QVariant &item : items)
        out << item.toMap().value("name").toString();
    return out.join(',');
}

class ImportTest : public test::FakeDbpgFixture
{
protected:
    // The default document can be replaced so BuiltInImportTest can start from defaults that hold
    // a built-in zone.
    explicit ImportTest(QVariantMap defaults = test::importDocument())
        : FakeDbpgFixture(6)
        , store(std::move(defaults))
    {
    }

    void SetUp() override
    {
        FakeDbpgFixture::SetUp();
        // Each module's setup reads the schema version, so the fake is given the version that
        // module expects just before its own setup.
        fake().setResults(QStringLiteral("utils.getSchemaVersion"),
                          QVariantList{QVariant(QVariantList{vrk::audit::AuditLog::kSchemaVersion})});
        audit.setup(&manager);
        fake().setResults(QStringLiteral("utils.getSchemaVersion"),
                          QVariantList{QVariant(QVariantList{vrk::sql::schemaVersion::setup})});
        db.setup(&manager);
        // prepare() loads the import document; reset() then drops the calls setup and loading
        // made, so each test sees only its own calls, and the answers below are set afresh.
        prepare(store);
        fake().reset();
        // Nothing stored yet: no history row is made.
        fake().setResults(QStringLiteral("setup.getLatestConfig"), QVariantList());
        // Every save gets a result row, so imports succeed unless a test sets another answer for
        // kSave.
        fake().setResults(kSave, QVariantList{QVariant(QVariantList{1})});
    }

    void prepare(test::ImportStore &target)
    {
        // An ASSERT in this helper ends only the helper, not the calling test; callers go on with
        // a store that may not have loaded.
        vrk::schemaconfig::connectStoreToDatabase(target, db);
        target.setAuditLog(&audit);
        target.setUpgrader(chain.get());
        ASSERT_TRUE(target.loadNewConfigurationVariant_slot(test::importDocument()));
    }

    QStringList records() const
    {
        // Records from all audit calls in call order, a batch contributing one entry per row.
        QStringList out;
        for (const test::FakeCall &call : fake().calls()) {
            if (call.command == kInsert || call.command == kInsertMany)
                out << recordsOf(call);
        }
        return out;
    }

    // The calls that wrote audit records.
    int auditCalls() const { return fake().calls(kInsert).size() + fake().calls(kInsertMany).size(); }

    // The text each save was asked to store, in call order; an empty list means nothing was saved.
    QStringList storedTexts() const
    {
        QStringList out;
        for (const test::FakeCall &call : fake().calls(kSave))
            out << call.arguments.toList().value(0).toString();
        return out;
    }

    // Everything an import may change.
    QString state() const { return test::compactJson(store.stored()) + QString::number(store.loadedSerial()); }

    void expectNoSecret(const QString &text) const
    {
        for (const QString &secret : test::importSecrets())
            EXPECT_FALSE(text.contains(secret)) << secret.toStdString() << " in " << text.toStdString();
    }

    // These three are declared before the store, so the store, which keeps pointers to them, is
    // destroyed first.
    std::unique_ptr<test::SchemaConfigUpgrader> chain = test::renameChain();
    vrk::audit::AuditLog audit;
    vrk::schemaconfig::SchemaDB db;
    test::ImportStore store;
};

// The default document holds zone 3 immutable: a built-in. What the store
// loads holds it mutable, as every document may: that decides nothing.
QVariantMap builtInDefaults()
{
    // Item index 2 of the zone type is zone 3; only the default document marks it immutable.
    QVariantMap defaults = test::importDocument();
    test::setPath(defaults, {"config", "policy.zone.zone", "items", "2", "mutable"}, false);
    return defaults;
}

class BuiltInImportTest : public ImportTest
{
protected:
    BuiltInImportTest() : ImportTest(builtInDefaults()) {}
};

// The zone as the store holds it; empty when there is none.
QVariantMap zoneOf(const test::ImportStore &store, quint64 id)
{
    // Looks the zone up by id rather than by position, since imports can reorder or drop items.
    for (const QVariant &item : test::valueAt(store.stored(), {"config", "policy.zone.zone", "items"}).toList()) {
        if (item.toMap().value("id").toULongLong() == id)
            return item.toMap();
    }
    return {};
}

// "deleted", or the store's answer to the delete.
QString deleteZone(test::ImportStore &store, quint64 id)
{
    // Starts as false so a delete that never sets the flag reads as refused and the error text is
    // returned.
    bool result = false;
    QString error;
    store.deleteItem("zone", id, kUser, &result, &error);
    return result ? QStringLiteral("deleted") : error;
}

TEST_F(ImportTest, ChangedDocumentIsPublishedAndRecordedItemByItem)
{
    const QVariantMap before = store.stored();
    test::LogCapture capture;
    // A stale value proves that a successful import clears the error to an empty text.
    QString error = QStringLiteral("stale");

    EXPECT_TRUE(store.importConfig(test::importNextDocument(), kUser, &error));

    EXPECT_EQ(error, "");
    EXPECT_EQ(store.loadedSerial(), 8);
    const QVariantMap after = store.stored();
    EXPECT_EQ(test::valueAt(after, {"config", "policy.rule.rule", "order"}), QVariantList({3, 1, 4}));
    // Exactly one save, holding the compact JSON of the new stored document.
    EXPECT_EQ(storedTexts(), QStringList{test::compactJson(after)});

    // Each item record holds [field, old, new] triples: a created field has null as its old value,
    // a deleted item empty texts for both.
    const QStringList expected{
        "config|import|" + test::maskedJson(QVariantList{QVariant(QVariantList{"configuration", before, after})}),
        R"(rule|modify|[["R1 priority",1,10]])",
        R"(rule|delete|[["R2","",""]])",
        R"(rule|create|[["R4 name",null,"R4"],["R4 priority",null,4]])",
        // Z1 turned inactive: a modification that shows it, never a deletion.
        R"(zone|modify|[["Z1 active",true,false]])",
        R"(zone|create|[["Z4 name",null,"Z4"]])",
    };
    EXPECT_EQ(records(), expected);
    // One round trip for all of them, before the import answers.
    EXPECT_EQ(auditCalls(), 1);
    for (const QString &written : records())
        expectNoSecret(written);

    // The success line carries the user; the debug line below carries the old and new documents,
    // both masked.
    const auto successful = capture.find(1773);
    ASSERT_TRUE(successful);
    EXPECT_EQ(successful->level, Log::LevelInfo);
    EXPECT_EQ(successful->category, "audit.config");
    EXPECT_EQ(successful->message, "Importing configuration successful");
    EXPECT_EQ(successful->field("user"), kUser);
    const auto importing = capture.find(1774);
    ASSERT_TRUE(importing);
    EXPECT_EQ(importing->level, Log::LevelDebug);
    EXPECT_EQ(importing->message, "Importing configuration");
    EXPECT_EQ(importing->field("old"), test::maskedJson(before));
    EXPECT_EQ(importing->field("new"), test::maskedJson(after));
    EXPECT_EQ(importing->field("user"), kUser);
    expectNoSecret(capture.joined());
    EXPECT_FALSE(capture.contains(1811));
}

TEST_F(ImportTest, TheCurrentDocumentAgainIsSameAndTouchesNothing)
{
    const QString before = state();
    test::LogCapture capture;
    QString error;

    // The stored document itself is no change, so the import answers false with "SAME".
    EXPECT_FALSE(store.importConfig(store.stored(), kUser, &error));

    EXPECT_EQ(error, "SAME");
    EXPECT_EQ(state(), before);
    // No database call at all: neither a save nor an audit record.
    EXPECT_TRUE(fake().calls().isEmpty());
    const QVector<test::LogEntry> entries = capture.entries();
    // Exactly one log line, and it carries no fields.
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].id, 2649u);
    EXPECT_EQ(entries[0].level, Log::LevelDebug);
    EXPECT_EQ(entries[0].category, "audit.config");
    EXPECT_EQ(entries[0].message, "No change in imported configuration");
    EXPECT_TRUE(entries[0].fields.isEmpty());
}

// "SAME" is decided on JSON values: QVariant's comparison takes 1, true and
// "1" for one another.
struct SameRow
{
    const char *name;
    QVariant stored;
    QVariant imported;
    bool same;
};

// Each row pairs a stored and an imported value for one page field and says whether JSON counts
// them equal.
const SameRow kSameRows[] = {
    {"NumberAndBool", 1, true, false},
    {"NumberAndText", 1, QStringLiteral("1"), false},
    {"EmptyTextAndNull", QStringLiteral(""), QVariant(), false},
    {"IntegerAndDouble", 1, 1.0, true},
    {"IntegerWidths", qlonglong(7), 7u, true},
    {"NestedNumberAsDouble", test::jsonMap(R"({"a": [1, {"b": 2}]})"), test::jsonMap(R"({"a": [1, {"b": 2.0}]})"),
     true},
    {"NestedNumberAsText", test::jsonMap(R"({"a": [1, {"b": 2}]})"), test::jsonMap(R"({"a": [1, {"b": "2"}]})"),
     false},
    {"ListOrder", QVariantList{1, 2}, QVariantList{2, 1}, false},
    {"TextListAndList", QVariantList{"a"}, QStringList{"a"}, true},
    {"HashAndMap", QVariantMap{{"x", 1}}, QVariantHash{{"x", 1}}, true},
    {"UrlAndText", QStringLiteral("http://h/"), QUrl(QStringLiteral("http://h/")), true},
    {"NullAndNullptr", QVariant(), QVariant::fromValue(nullptr), true},
};

void PrintTo(const SameRow &row, std::ostream *out)
{
    *out << row.name;
}

class SameAsJson : public ImportTest, public ::testing::WithParamInterface<SameRow>
{
};

TEST_P(SameAsJson, SameOnlyWhenTheJsonValuesAre)
{
    const SameRow &row = GetParam();
    // Checks the table against Qt's own JSON equality first, so a wrong row fails here rather than
    // as an import result.
    ASSERT_EQ(row.same, QJsonObject::fromVariantMap({{"x", row.stored}}) ==
                            QJsonObject::fromVariantMap({{"x", row.imported}}));
    QVariantMap document = test::importDocument();
    // The stored value is loaded directly; the same document with only the imported value changed
    // is then imported.
    test::setPath(document, {"config", "page.general", "values", "flag"}, row.stored);
    ASSERT_TRUE(store.loadNewConfigurationVariant_slot(document));
    test::setPath(document, {"config", "page.general", "values", "flag"}, row.imported);
    const QString before = state();

    QString error;
    const bool imported = store.importConfig(document, kUser, &error);

    // An equal value gives "SAME" and leaves state untouched; a different one is imported with
    // exactly one save.
    EXPECT_EQ(imported, !row.same);
    EXPECT_EQ(error, row.same ? "SAME" : "");
    if (row.same)
        EXPECT_EQ(state(), before);
    else
        EXPECT_EQ(storedTexts().size(), 1);
}

// The row's name becomes the test name, so it must be a valid gtest identifier.
INSTANTIATE_TEST_SUITE_P(Import, SameAsJson, ::testing::ValuesIn(kSameRows),
                         [](const ::testing::TestParamInfo<SameRow> &info) { return std::string(info.param.name); });

// Throws from the store-time pass with an empty message.
class SilentFailure : public SchemaConfig::PreProcessor
{
public:
    // Lets a test reach the store-time pass and fail there with no message of its own.
    QVariantMap preprocess(const QVariantMap &) const override { throw vrk::Exception(QString()); }
};

struct RefusedRow
{
    const char *name;
    std::function<void(QVariantMap &)> edit;
    QString message;
    // Set only on the row whose failure comes from the store-time pre-processor rather than from a
    // check on the document.
    bool throwsAtStore = false;
};

// Each row edits the default document in one way; the expected refusal text is what importConfig
// answers and what the failure record and log line hold.
const RefusedRow kRefusedRows[] = {
    {"NoVersion", [](QVariantMap &d) { d.remove("schema-version"); }, "Schema version is missing"},
    {"TooNew", [](QVariantMap &d) { d.insert("schema-version", 10); },
     "Configuration version is too new, max supported version: 9"},
    {"TooNewAsText", [](QVariantMap &d) { d.insert("schema-version", "10"); },
     "Configuration version is too new, max supported version: 9"},
    {"NoUpgradePath", [](QVariantMap &d) { d.insert("schema-version", 5.3); },
     "No upgrader available for version 5.3"},
    // The default document holds a valid Z3: an import repairs nothing.
    {"InvalidItem", [](QVariantMap &d) { test::setPath(d, {"config", "policy.zone.zone", "items", "2", "name"}, 5); },
     "Invalid item for type: zone, error: Failed to validate field: name"},
    {"BadOrder", [](QVariantMap &d) { test::setPath(d, {"config", "policy.rule.rule", "order"}, QVariantList{2, 1}); },
     "Invalid item order for type: rule"},
    {"UnknownKey",
     [](QVariantMap &d) { test::setPath(d, {"config", "policy.other.other"}, QVariantMap{{"items", QVariantList()}}); },
     "Unknown configuration found: policy.other.other"},
    {"ItemNotAMap",
     [](QVariantMap &d) { test::setPath(d, {"config", "policy.zone.zone", "items"}, QVariantList{"zone"}); },
     "Invalid item for type: zone, error: Item is not an object"},
    // Read leniently, each of these would empty the type or page.
    {"ConfigNotAnObject", [](QVariantMap &d) { d.insert("config", 5); },
     "Invalid configuration: config is not an object"},
    {"EntryNotAnObject", [](QVariantMap &d) { test::setPath(d, {"config", "policy.zone.zone"}, "zones"); },
     "Invalid configuration: policy.zone.zone: entry is not an object"},
    {"ItemsNotAList", [](QVariantMap &d) { test::setPath(d, {"config", "policy.zone.zone", "items"}, "x"); },
     "Invalid configuration: policy.zone.zone: items is not a list"},
    {"ItemsAnObject",
     [](QVariantMap &d) { test::setPath(d, {"config", "policy.zone.zone", "items"}, QVariantMap{{"id", 1}}); },
     "Invalid configuration: policy.zone.zone: items is not a list"},
    {"OrderNotAList", [](QVariantMap &d) { test::setPath(d, {"config", "policy.rule.rule", "order"}, 213); },
     "Invalid configuration: policy.rule.rule: order is not a list of ids"},
    {"OrderHoldsAWord",
     [](QVariantMap &d) { test::setPath(d, {"config", "policy.rule.rule", "order"}, QVariantList{2, "one", 3}); },
     "Invalid configuration: policy.rule.rule: order is not a list of ids"},
    {"OrderHoldsANegativeId",
     [](QVariantMap &d) { test::setPath(d, {"config", "policy.rule.rule", "order"}, QVariantList{2, -1, 3}); },
     "Invalid configuration: policy.rule.rule: order is not a list of ids"},
    {"OrderHoldsAFraction",
     [](QVariantMap &d) { test::setPath(d, {"config", "policy.rule.rule", "order"}, QVariantList{2, 1.5, 3}); },
     "Invalid configuration: policy.rule.rule: order is not a list of ids"},
    {"PageValuesNotAnObject",
     [](QVariantMap &d) { test::setPath(d, {"config", "page.general", "values"}, QVariantList{5}); },
     "Invalid configuration: page.general: values is not an object"},
    {"NulInAnItem",
     [](QVariantMap &d) {
         // A NUL character inside a zone name; the refusal names the field.
         test::setPath(d, {"config", "policy.zone.zone", "items", "2", "name"}, QString("Z") + QChar(0) + "x");
     },
     "Invalid configuration: policy.zone.zone: name holds U+0000"},
    {"NulInAPage",
     [](QVariantMap &d) {
         test::setPath(d, {"config", "page.general", "values", "flag"}, QVariantList{QString(QChar(0))});
     },
     "Invalid configuration: page.general: flag holds U+0000"},
    {"RuleFails",
     [](QVariantMap &d) { test::removePath(d, {"config", "policy.zone.zone", "items", "2", "name"}); },
     "Every item needs a name"},
    {"RuleFailsWithoutMessage",
     [](QVariantMap &d) { test::setPath(d, {"config", "page.general", "values", "level"}, 13); }, ""},
    {"ExceptionWithoutMessage",
     [](QVariantMap &d) { test::setPath(d, {"config", "page.general", "values", "level"}, 6); }, "", true},
};

void PrintTo(const RefusedRow &row, std::ostream *out)
{
    *out << row.name;
}

class Refused : public ImportTest, public ::testing::WithParamInterface<RefusedRow>
{
};

TEST_P(Refused, AnswersTheReasonRecordsItMaskedAndChangesNothing)
{
    const RefusedRow &row = GetParam();
    SilentFailure failure;
    // The pre-processor lives on the stack for the whole test and is registered only for the row
    // that needs it; the store keeps only its address.
    if (row.throwsAtStore)
        store.addStorePreProcessor("zone", &failure);
    QVariantMap document = test::importDocument();
    row.edit(document);
    // Taken before the import so the failure record can be compared with [old, document] as they
    // were.
    const QVariantMap old = store.stored();
    const QString before = state();
    test::LogCapture capture;
    // A stale value shows the error is overwritten, even with the empty message some rows expect.
    QString error = QStringLiteral("stale");

    EXPECT_FALSE(store.importConfig(document, kUser, &error));

    EXPECT_EQ(error, row.message);
    EXPECT_EQ(state(), before);
    EXPECT_TRUE(fake().calls(kSave).isEmpty());
    // A refusal leaves exactly one record, "import failed", holding the configuration triple and
    // the error triple, masked.
    EXPECT_EQ(records(), QStringList{"config|import failed|" +
                                     test::maskedJson(QVariantList{QVariant(QVariantList{"configuration", old, document}),
                                                                   QVariant(QVariantList{"error", "", row.message})})});
    expectNoSecret(records().join('\n'));

    const auto failed = capture.find(1775);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->level, Log::LevelInfo);
    EXPECT_EQ(failed->category, "audit.config");
    EXPECT_EQ(failed->message, "Failed to import config");
    EXPECT_EQ(failed->field("error"), row.message);
    EXPECT_EQ(failed->field("user"), kUser);
    // The dump-level line carries both documents masked, so even that level shows no secret.
    const auto texts = capture.find(1776);
    ASSERT_TRUE(texts);
    EXPECT_EQ(texts->level, Log::LevelDump);
    EXPECT_EQ(texts->field("old"), test::maskedJson(old));
    EXPECT_EQ(texts->field("new"), test::maskedJson(document));
    EXPECT_EQ(texts->field("user"), kUser);
    expectNoSecret(capture.joined());
}

INSTANTIATE_TEST_SUITE_P(Import, Refused, ::testing::ValuesIn(kRefusedRows),
                         [](const ::testing::TestParamInfo<RefusedRow> &info) { return std::string(info.param.name); });

TEST_F(ImportTest, UnsavedDocumentAnswersDbAndChangesNothing)
{
    // The save fails, so the import is refused after the document has passed every check.
    fake().setFailure(kSave, -1, QStringLiteral("disk full"));
    const QVariantMap old = store.stored();
    const QString before = state();
    const QVariantMap document = test::importNextDocument();
    test::LogCapture capture;
    QString error;

    EXPECT_FALSE(store.importConfig(document, kUser, &error));

    // The caller gets "DB" while the record and the logs give the longer reason.
    EXPECT_EQ(error, "DB");
    EXPECT_EQ(state(), before);
    EXPECT_EQ(records(), QStringList{"config|import failed|" +
                                     test::maskedJson(QVariantList{
                                         QVariant(QVariantList{"configuration", old, document}),
                                         QVariant(QVariantList{"error", "", "Unable to save configuration"})})});
    QVector<quint64> ids;
    for (const test::LogEntry &e : capture.entries()) {
        if (e.category == "audit.config")
            ids << e.id;
    }
    // Exactly three lines in this category, in this order: the save error, the failed import, then
    // the debug line with both texts.
    EXPECT_EQ(ids, (QVector<quint64>{1777, 1778, 1779}));
    const auto unsaved = capture.find(1777);
    EXPECT_EQ(unsaved->level, Log::LevelError);
    EXPECT_EQ(unsaved->message, "Unable to save new configuration");
    EXPECT_TRUE(unsaved->fields.isEmpty());
    const auto failed = capture.find(1778);
    EXPECT_EQ(failed->level, Log::LevelInfo);
    EXPECT_EQ(failed->message, "Failed to import config");
    EXPECT_EQ(failed->field("error"), "DB");
    EXPECT_EQ(failed->field("user"), kUser);
    const auto texts = capture.find(1779);
    EXPECT_EQ(texts->level, Log::LevelDebug);
    EXPECT_EQ(texts->field("old"), test::maskedJson(old));
    EXPECT_EQ(texts->field("new"), test::maskedJson(document));
    expectNoSecret(capture.joined());
}

// An import whose save the stop cancelled and the database never answered
// may be stored: it answers "UNKNOWN" and records no failure, which would
// say that it was not stored. The store keeps what it had.
TEST_F(ImportTest, AnImportWhoseSaveHasAnUnknownOutcomeSaysSoAndRecordsNoFailure)
{
    // A save answer marked unknown: the request may or may not have taken effect.
    fake().queueAnswer(kSave, {{QStringLiteral("rc"), -3},
                               {QStringLiteral("error"), QStringLiteral("no answer: whether it took effect is unknown")},
                               {QStringLiteral("unknown"), true}});
    const QString before = state();
    test::LogCapture capture;
    QString error;

    EXPECT_FALSE(store.importConfig(test::importNextDocument(), kUser, &error));

    EXPECT_EQ(error, "UNKNOWN");
    EXPECT_EQ(state(), before);
    // The save was asked for once, yet nothing was recorded and the store kept its state.
    EXPECT_EQ(storedTexts().size(), 1);
    EXPECT_EQ(auditCalls(), 0);
    EXPECT_FALSE(capture.contains(1777));
    // A warning naming the user is logged instead of the failure line.
    const auto line = capture.find(7375);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, Log::LevelWarning);
    EXPECT_EQ(line->field("user"), kUser);
}

// Once the change stop has come an import begins nothing: no save, no
// record, "STOPPED".
TEST_F(ImportTest, AnImportAskedAfterTheChangeStopBeginsNothing)
{
    // The flag is already set when the import starts.
    std::atomic<bool> stopped{true};
    store.setChangeStop(&stopped);
    const QString before = state();
    QString error;

    EXPECT_FALSE(store.importConfig(test::importNextDocument(), kUser, &error));

    EXPECT_EQ(error, "STOPPED");
    EXPECT_EQ(state(), before);
    // No save was attempted, as well as no audit record.
    EXPECT_TRUE(storedTexts().isEmpty());
    EXPECT_EQ(auditCalls(), 0);
}

TEST_F(ImportTest, OlderDocumentIsUpgradedBeforeItIsChecked)
{
    // Without the upgrade, the zone would have no name and fail the rule.
    QVariantMap document = test::importDocument();
    // Version 8 with "old_name" in place of "name"; the rename chain has to turn it into "name"
    // before the rule runs.
    document.insert("schema-version", 8);
    test::removePath(document, {"config", "policy.zone.zone", "items", "2", "name"});
    test::setPath(document, {"config", "policy.zone.zone", "items", "2", "old_name"}, "Z3 renamed");
    QString error;

    EXPECT_TRUE(store.importConfig(document, kUser, &error)) << error.toStdString();

    const QVariantMap stored = store.stored();
    // The stored document carries the current version 9, not the imported 8.
    EXPECT_EQ(stored.value("schema-version"), 9.0);
    EXPECT_EQ(test::valueAt(stored, {"config", "policy.zone.zone", "items", "2", "name"}), "Z3 renamed");
    EXPECT_FALSE(test::valueAt(stored, {"config", "policy.zone.zone", "items", "2"}).toMap().contains("old_name"));
    EXPECT_EQ(storedTexts(), QStringList{test::compactJson(stored)});
}

TEST_F(ImportTest, OlderPartialDocumentChangesOnlyWhatItHolds)
{
    const QVariantMap before = store.stored();
    // A document holding only the zone type: the other type and the page keep what was stored.
    QVariantMap partial{{"schema-version", 8}, {"config-serial", 3}};
    test::setPath(partial, {"config", "policy.zone.zone"},
                  test::jsonMap(R"({"items": [{"id": 1, "old_name": "Only", "active": true, "last_modified": 1}]})"));
    QString error;

    EXPECT_TRUE(store.importConfig(partial, kUser, &error)) << error.toStdString();

    const QVariantMap after = store.stored();
    // The zone type is replaced by what the document holds, with "mutable" filled in as true for
    // the item.
    EXPECT_EQ(valueText(test::valueAt(after, {"config", "policy.zone.zone"})),
              R"({"items":[{"active":true,"id":1,"last_modified":1,"mutable":true,"name":"Only"}]})");
    EXPECT_EQ(valueText(test::valueAt(after, {"config", "policy.rule.rule"})),
              valueText(test::valueAt(before, {"config", "policy.rule.rule"})));
    EXPECT_EQ(valueText(test::valueAt(after, {"config", "page.general"})),
              valueText(test::valueAt(before, {"config", "page.general"})));

    // Without "config" nothing changes; a "config" that is no object is
    // refused rather than read as an empty one.
    for (const QVariant &config : {QVariant(), QVariant("text"), QVariant(QVariantList{1})}) {
        // Without "config" the document matches what is stored and answers "SAME"; a text or a
        // list as "config" is refused.
        QVariantMap empty{{"schema-version", 8}, {"config-serial", 3}};
        if (config.isValid())
            empty.insert("config", config);
        const QString unchanged = state();
        EXPECT_FALSE(store.importConfig(empty, kUser, &error));
        EXPECT_EQ(error, config.isValid() ? "Invalid configuration: config is not an object" : "SAME");
        EXPECT_EQ(state(), unchanged);
    }
}

// What a delete refuses, an import may not do either: a built-in item stays.
TEST_F(BuiltInImportTest, BuiltInItemsCannotBeImportedAway)
{
    const QVariantMap builtIn = test::importDocument();
    // The store took the immutable flag from the defaults, not from the loaded document, which
    // holds it mutable.
    ASSERT_EQ(zoneOf(store, 3).value("mutable"), false);

    // Held inactive: refused, naming the item, and nothing changes.
    for (const double version : {9.0, 8.0}) {
        SCOPED_TRACE(version);
        QVariantMap document = builtIn;
        document.insert("schema-version", version);
        // Z3 turned inactive, and Z1 renamed as well so the document differs from what is stored
        // and the built-in check is what refuses it.
        test::setPath(document, {"config", "policy.zone.zone", "items", "2", "active"}, false);
        test::setPath(document, {"config", "policy.zone.zone", "items", "0", "name"}, "Z1 renamed");
        const QString unchanged = state();
        // Each pass counts only its own saves and records.
        fake().reset();
        QString error;
        EXPECT_FALSE(store.importConfig(document, kUser, &error));
        EXPECT_EQ(error, R"(Invalid configuration: policy.zone.zone: built-in item 3 "Z3" cannot be removed)");
        EXPECT_EQ(state(), unchanged);
        EXPECT_TRUE(storedTexts().isEmpty());
        EXPECT_EQ(records().size(), 1);
        EXPECT_TRUE(records().value(0).startsWith("config|import failed|"));
    }

    // Not held at all (an export from before it, or a type left empty): kept.
    fake().setResults(kSave, QVariantList{QVariant(QVariantList{2})});
    // A document without Z3 keeps it, so it matches what is stored and answers "SAME".
    QVariantMap leftOut = builtIn;
    test::removePath(leftOut, {"config", "policy.zone.zone", "items", "2"});
    QString error;
    EXPECT_FALSE(store.importConfig(leftOut, kUser, &error));
    EXPECT_EQ(error, "SAME");
    // An empty zone entry drops every other zone but keeps the built-in one.
    QVariantMap emptied = builtIn;
    test::setPath(emptied, {"config", "policy.zone.zone"}, QVariantMap());
    EXPECT_TRUE(store.importConfig(emptied, kUser, &error)) << error.toStdString();
    EXPECT_EQ(names(store.listItems("zone")), "Z3");

    // Changed but kept, it imports.
    QVariantMap renamed = builtIn;
    // The store now holds only Z3; this document brings Z1 back and renames Z3, which is kept
    // under its new name.
    test::setPath(renamed, {"config", "policy.zone.zone", "items", "2", "name"}, "Z3 renamed");
    EXPECT_TRUE(store.importConfig(renamed, kUser, &error)) << error.toStdString();
    EXPECT_EQ(names(store.listItems("zone")), "Z1,Z3 renamed");
}

// One case of a client's document and what the store holds after it.
struct ImportCase
{
    const char *name;
    std::function<void(QVariantMap &)> change;    // applied to test::importDocument()
    // Empty means the import must succeed; any other text is the exact refusal expected.
    QString refusal;                               // empty: imported; "SAME": nothing to change
    std::function<void(test::ImportStore &)> check = {};
};

void PrintTo(const ImportCase &row, std::ostream *os)
{
    *os << row.name;
}

std::function<void(QVariantMap &)> setZone(const char *index, const char *key, const QVariant &value)
{
    // Captures by value because the lambda is kept in a static table and called long after these
    // arguments are gone.
    return [=](QVariantMap &document) {
        test::setPath(document, {"config", "policy.zone.zone", "items", index, key}, value);
    };
}

std::function<void(QVariantMap &)> removeZoneKey(const char *index, const char *key)
{
    return [=](QVariantMap &document) {
        test::removePath(document, {"config", "policy.zone.zone", "items", index, key});
    };
}

// The refusal of the first zone's id, as written in the document.
QString idRefusal(const char *id)
{
    // The upper bound is 2^53 - 1, the largest integer a double holds exactly.
    return QStringLiteral(R"(Invalid configuration: policy.zone.zone: item "Z1" has id %1, not a whole number from )"
                          "1 to 9007199254740991")
        .arg(QLatin1String(id));
}

// An id as a JSON number in a client's document: what QJsonDocument reads.
QVariant jsonNumber(const char *text)
{
    // The value has whatever type QJsonDocument gives that number, the same as a client's document
    // read through it.
    return test::jsonMap(QByteArray("{\"n\": ") + text + "}").value("n");
}

class ImportCases : public BuiltInImportTest, public ::testing::WithParamInterface<ImportCase>
{
};

// Whether an item is built in comes from the default document, and its id
// is one every reader keeps; whatever the document, its export imports back
// to the same configuration.
TEST_P(ImportCases, ExportReimportsToTheSameConfiguration)
{
    const ImportCase &row = GetParam();
    // Every save in these cases answers with a result row, so imports are not refused by the
    // database.
    fake().setResults(kSave, QVariantList{QVariant(QVariantList{2})});
    QVariantMap document = test::importDocument();
    row.change(document);
    const QString before = state();
    QString error;
    const bool imported = store.importConfig(document, kUser, &error);
    // A refused case must leave state as it was before the export round trip begins.
    if (!row.refusal.isEmpty()) {
        EXPECT_FALSE(imported);
        EXPECT_EQ(error.toStdString(), row.refusal.toStdString());
        EXPECT_EQ(state(), before);
    } else {
        ASSERT_TRUE(imported) << error.toStdString();
    }

    QVariantMap exported;
    store.exportConfig(&exported);
    // As a client reads and sends it back.
    const QVariantMap sent = test::jsonMap(test::compactJson(exported).toUtf8());
    const bool again = store.importConfig(sent, kUser, &error);
    // The export may already equal what is stored, so "SAME" counts as well as a successful
    // import.
    EXPECT_TRUE(again || error == "SAME") << error.toStdString();
    QVariantMap reexported;
    store.exportConfig(&reexported);
    EXPECT_EQ(test::compactJson(reexported), test::compactJson(exported));
    const QString settled = state();
    // Once settled, the re-export is "SAME" and changes nothing, so export and import reach a
    // fixed point.
    EXPECT_FALSE(store.importConfig(reexported, kUser, &error));
    EXPECT_EQ(error, "SAME");
    EXPECT_EQ(state(), settled);

    if (row.check)
        row.check(store);
}

const ImportCase kImportCases[] = {
    // "mutable" as the document says it decides nothing.
    {"BuiltInSentMutable", setZone("2", "mutable", true), "SAME",
     [](test::ImportStore &store) {
         // The document's "mutable" was ignored: the built-in stays immutable and a delete answers
         // "IMMUTABLE".
         EXPECT_EQ(zoneOf(store, 3).value("mutable"), false);
         EXPECT_EQ(deleteZone(store, 3), "IMMUTABLE");
     }},
    {"BuiltInSentMutableAsANumber", setZone("2", "mutable", 1.5), "SAME",
     [](test::ImportStore &store) { EXPECT_EQ(deleteZone(store, 3), "IMMUTABLE"); }},
    {"ItemSentImmutable", setZone("0", "mutable", false), "SAME",
     [](test::ImportStore &store) {
         // Sent immutable, Z1 is still stored mutable and can be deleted.
         EXPECT_EQ(zoneOf(store, 1).value("mutable"), true);
         EXPECT_EQ(deleteZone(store, 1), "deleted");
     }},
    {"ItemSentWithoutMutable", removeZoneKey("0", "mutable"), "SAME",
     [](test::ImportStore &store) { EXPECT_EQ(deleteZone(store, 1), "deleted"); }},
    {"ItemSentWithMutableEmpty", setZone("0", "mutable", ""), "SAME",
     [](test::ImportStore &store) { EXPECT_EQ(deleteZone(store, 1), "deleted"); }},
    {"ItemSentWithMutableNull", setZone("0", "mutable", QVariant::fromValue(nullptr)), "SAME",
     [](test::ImportStore &store) {
         // Nor does a later import keep it as if it were built in.
         QVariantMap without = test::importDocument();
         // A document without Z1 drops it, so Z1 was not made built-in by the earlier null.
         test::removePath(without, {"config", "policy.zone.zone", "items", "0"});
         QString error;
         EXPECT_TRUE(store.importConfig(without, kUser, &error)) << error.toStdString();
         EXPECT_EQ(names(store.listItems("zone")), "Z3");
     }},
    // A built-in keeps its id.
    {"BuiltInUnderAnotherId", setZone("2", "id", 99),
     R"(Invalid configuration: policy.zone.zone: built-in item 3 "Z3" cannot take id 99)"},
    {"BuiltInWithoutId", removeZoneKey("2", "id"), R"(Invalid configuration: policy.zone.zone: item "Z3" has no id)"},
    {"ItemWithoutId", removeZoneKey("0", "id"), R"(Invalid configuration: policy.zone.zone: item "Z1" has no id)"},
    // Ids a route or a re-import could not find again.
    {"IdAnObject", setZone("0", "id", test::jsonMap(R"({"a": 1})")),
     idRefusal(R"({"a":1})")},
    {"IdEmptyText", setZone("0", "id", ""),
     idRefusal(R"("")")},
    {"IdHuge", setZone("0", "id", jsonNumber("1e300")),
     idRefusal(R"(1e+300)")},
    {"IdRoundedByEveryReader", setZone("0", "id", jsonNumber("18446744073709551615")),
     idRefusal(R"(18446744073709552000)")},
    {"IdJustOutOfRange", setZone("0", "id", jsonNumber("9007199254740992")),
     idRefusal(R"(9007199254740992)")},
    {"IdAsText", setZone("0", "id", "1"),
     idRefusal(R"("1")")},
    // The largest id is served, and leaves no id to hand out.
    {"IdTheLargest", setZone("0", "id", jsonNumber("9007199254740991")), {},
     [](test::ImportStore &store) {
         // Z1 is found under the largest allowed id.
         EXPECT_EQ(store.getItem("zone", 9007199254740991ull).value("name"), "Z1");
         quint64 id = 0;
         bool result = true;
         QString error;
         // Creating another zone finds no id above the taken largest one, so it is refused and the
         // list stays Z1, Z3.
         store.createItem("zone", {{"name", "Z5"}}, kUser, &id, &result, &error);
         EXPECT_FALSE(result);
         EXPECT_EQ(error.toStdString(), "No item id left for type zone: the largest, 9007199254740991, is taken");
         EXPECT_EQ(names(store.listItems("zone")), "Z1,Z3");
     }},
};

INSTANTIATE_TEST_SUITE_P(Documents, ImportCases, ::testing::ValuesIn(kImportCases),
                         [](const ::testing::TestParamInfo<ImportCase> &info) { return std::string(info.param.name); });

TEST_F(ImportTest, WithoutAuditTrailNothingIsRecordedButLinesAreLogged)
{
    // With no audit log nothing is written to the database as a record, while the log lines still
    // appear.
    store.setAuditLog(nullptr);
    test::LogCapture capture;

    // A null error pointer is accepted.
    EXPECT_TRUE(store.importConfig(test::importNextDocument(), kUser, nullptr));

    EXPECT_EQ(auditCalls(), 0);
    EXPECT_TRUE(capture.contains(1773));
    EXPECT_TRUE(capture.contains(1774));
    EXPECT_EQ(store.loadedSerial(), 8);

    // The refusal's lines too.
    EXPECT_FALSE(store.importConfig(QVariantMap(), kUser, nullptr));
    // The refusal of an empty document records nothing as well.
    EXPECT_EQ(auditCalls(), 0);
    EXPECT_TRUE(capture.contains(1775));
    EXPECT_TRUE(capture.contains(1776));
}

TEST_F(ImportTest, NullOutputsAreAllowed)
{
    // Null result and error pointers on the slot; the import still applies, and the refused empty
    // document afterwards leaves the serial as it was.
    store.importConfig_slot(test::importNextDocument(), kUser, nullptr, nullptr);
    EXPECT_EQ(store.loadedSerial(), 8);
    store.importConfig_slot(QVariantMap(), kUser, nullptr, nullptr);
    store.exportConfig(nullptr);
    EXPECT_EQ(store.loadedSerial(), 8);
}

// --- export ---------------------------------------------------------------

class Tracing : public SchemaConfig::PreProcessor
{
public:
    QVariantMap preprocess(const QVariantMap &item) const override
    {
        QVariantMap processed = item;
        // Overwrites the trace with a fixed text so the export shows the pre-processor ran.
        processed.insert("trace", "read");
        return processed;
    }
};

TEST_F(ImportTest, ExportHoldsActiveItemsPreprocessedWithSecretsMasked)
{
    Tracing tracing;
    // The pre-processor lives for the test; it is registered for the zone type only.
    store.addPreProcessor("zone", &tracing);
    QVariantMap document = test::importDocument();
    // Secrets at the top level, nested in an object, inside a list of objects and as a list of
    // texts, beside empty values and a non-secret key.
    test::setPath(document, {"config", "policy.zone.zone", "items", "0", "option_values"}, test::jsonMap(R"({
        "lookup.api_key": "key-1", "empty_token": "", "pattern": "*.exe",
        "proxy": {"user": "u", "password": "pw-2"}, "servers": [{"host": "h", "password": "pw-2"}],
        "passwords": ["pw-1", ""]})"));
    test::setPath(document, {"config", "policy.zone.zone", "items", "0", "workflow"},
                  QVariantMap{{"password", "wf-1"}});
    ASSERT_TRUE(store.loadNewConfigurationVariant_slot(document));

    QVariantMap exported;
    store.exportConfig(&exported);

    // The order is kept and the rule items follow it.
    EXPECT_EQ(test::valueAt(exported, {"config", "policy.rule.rule", "order"}), QVariantList({2, 1, 3}));
    QStringList rules;
    for (const QVariant &item : test::valueAt(exported, {"config", "policy.rule.rule", "items"}).toList())
        rules << item.toMap().value("name").toString();
    EXPECT_EQ(rules, QStringList({"R2", "R1", "R3"}));

    const QVariantList zones = test::valueAt(exported, {"config", "policy.zone.zone", "items"}).toList();
    // The inactive zone is left out, so two of the three remain.
    ASSERT_EQ(zones.size(), 2);
    const QVariantMap z1 = zones[0].toMap();
    EXPECT_EQ(z1.value("name"), "Z1");
    EXPECT_EQ(z1.value("trace"), "read");
    EXPECT_EQ(z1.value("active").userType(), QMetaType::Bool);
    // Non-empty secrets become "***"; empty secrets and non-secret keys stay as they are.
    EXPECT_EQ(test::compactJson(z1.value("option_values").toMap()),
              test::compactJson(test::jsonMap(R"({"lookup.api_key": "***", "empty_token": "", "pattern": "*.exe", "proxy": {"user": "u", "password": "***"},
                  "servers": [{"host": "h", "password": "***"}], "passwords": ["***", ""]})")));
    // A password outside "option_values" is not masked.
    EXPECT_EQ(z1.value("workflow"), QVariantMap({{"password", "wf-1"}}));
    EXPECT_EQ(zones[1].toMap().value("name"), "Z3");
    // Pages are not item option values.
    EXPECT_EQ(test::valueAt(exported, {"config", "page.general", "values", "proxy_password"}), "pw-1");
}

TEST_F(ImportTest, ExportOfOnlyInactiveItemsHasEmptyItemLists)
{
    QVariantMap document = test::importDocument();
    for (const char *index : {"0", "1", "2"}) {
        test::setPath(document, {"config", "policy.rule.rule", "items", index, "active"}, false);
        test::setPath(document, {"config", "policy.zone.zone", "items", index, "active"}, false);
    }
    // No active rule remains, so the order is emptied to match.
    test::setPath(document, {"config", "policy.rule.rule", "order"}, QVariantList());
    ASSERT_TRUE(store.loadNewConfigurationVariant_slot(document));

    QVariantMap exported;
    store.exportConfig(&exported);

    // Types with no active items export empty lists; the page is exported whole.
    EXPECT_EQ(test::compactJson(exported.value("config").toMap()),
              R"({"page.general":{"values":{"flag":1,"level":5,"proxy_password":"pw-1"}},)"
              R"("policy.rule.rule":{"items":[],"order":[]},"policy.zone.zone":{"items":[]}})");
}

TEST_F(ImportTest, ExportImportedAgainKeepsTheStoredSecrets)
{
    QVariantMap exported;
    store.exportConfig(&exported);
    ASSERT_EQ(test::valueAt(exported, {"config", "policy.zone.zone", "items", "0", "option_values", "lookup.api_key"}),
              "***");
    // A new zone with a placeholder but no stored counterpart, and a
    // placeholder under a key that is no secret.
    QVariantList zones = test::valueAt(exported, {"config", "policy.zone.zone", "items"}).toList();
    // A new zone whose placeholders have no stored counterpart, including one under a key that is
    // not a secret.
    zones << test::jsonMap(R"({"id": 9, "name": "Z9", "active": true, "last_modified": 9,
        "option_values": {"lookup.api_key": "*****", "proxy": {"password": "***"}, "pattern": "***"}})");
    test::setPath(exported, {"config", "policy.zone.zone", "items"}, zones);
    // Z1's proxy user changes, so the stored password next to it must still be restored.
    test::setPath(exported, {"config", "policy.zone.zone", "items", "0", "option_values", "proxy", "user"}, "v");

    QString error;
    ASSERT_TRUE(store.importConfig(exported, kUser, &error)) << error.toStdString();

    const QVariantMap stored = store.stored();
    const QVariantList items = test::valueAt(stored, {"config", "policy.zone.zone", "items"}).toList();
    ASSERT_EQ(items.size(), 3);
    // Z1 gets its stored secrets back and keeps a stored key the export had left out.
    EXPECT_EQ(test::compactJson(items[0].toMap().value("option_values").toMap()),
              R"({"lookup.api_key":"key-1","lookup.enabled":true,"proxy":{"password":"pw-2","user":"v"}})");
    // Secret placeholders with no stored counterpart are dropped; "***" under a non-secret key is
    // kept as a literal.
    EXPECT_EQ(test::compactJson(items[2].toMap().value("option_values").toMap()),
              R"({"pattern":"***","proxy":{}})");
    ASSERT_EQ(storedTexts().size(), 1);
    EXPECT_TRUE(storedTexts()[0].contains("key-1"));
    // The record shows the change masked.
    expectNoSecret(records().join('\n'));
}

// --- threads ----------------------------------------------------------------

TEST_F(ImportTest, FromAnotherThreadTheAnswerIsTheDirectOne)
{
    QVariantMap refused = test::importDocument();
    refused.insert("schema-version", 10);
    const QVariantMap documents[] = {test::importNextDocument(), test::importDocument(), refused};
    for (const QVariantMap &document : documents) {
        // The same import done on the test thread gives the answers the threaded store must match.
        test::ImportStore direct(test::importDocument());
        prepare(direct);
        QString directError;
        const bool directResult = direct.importConfig(document, kUser, &directError);
        QVariantMap directExport;
        direct.exportConfig(&directExport);

        // Allocated on the heap because deleteLater deletes it in its owner thread once that
        // thread finishes.
        auto *threaded = new test::ImportStore(test::importDocument());
        prepare(*threaded);
        QThread owner;
        threaded->moveToThread(&owner);
        QObject::connect(&owner, &QThread::finished, threaded, &QObject::deleteLater);
        owner.start();
        QString error = QStringLiteral("stale");
        // Called from the test thread while the store lives in another thread; the answer and the
        // error must match the direct call.
        const bool result = threaded->importConfig(document, kUser, &error);
        QVariantMap exported;
        threaded->exportConfig(&exported);
        owner.quit();
        // Waits up to ten seconds so the store is deleted before the next document.
        ASSERT_TRUE(owner.wait(10000));

        EXPECT_EQ(result, directResult);
        EXPECT_EQ(error, directError);
        EXPECT_EQ(test::compactJson(exported), test::compactJson(directExport));
    }
}

} // namespace
