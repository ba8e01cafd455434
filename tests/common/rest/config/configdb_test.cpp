// The settings store against the scripted fake module: what a write is
// checked, stored, audited and announced with, and what never reaches the
// log or the audit trail.

#include "common/log/qstring_printer.h"
#include "common/rest/config/configdb_fixture.h"
#include "common/sql/dbschemas.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

using test::cell;
using vrk::rest::ConfigDb;

// Each test runs on ConfigDbFixture with a scripted fake database module. Commands are named
// strings, their results are set or queued per command, and every call is recorded so a test can
// check what was sent with which arguments. SetUp keeps the calls made by the fixture's init,
// registers an accepting validator for the scan path, clears the record and makes updates report
// one row. stored() stands in for the database row by dropping the parameter store's held copy and
// setting what the next fetch returns. Recorders append Notices to a shared journal, and
// LogCapture collects log entries by their numeric id.
const QString kScan = QStringLiteral("/admin/config/scan");
const QString kFetch = QStringLiteral("setup.fetchSharedParameter");
const QString kUpdate = QStringLiteral("setup.updateSharedParameter");
const QString kAdd = QStringLiteral("setup.addSharedParameter");
const QString kInsertLog = QStringLiteral("audit.insertLog");
const QString kUser = QStringLiteral("admin");

// Parses a JSON object into a map; text that is not an object gives an empty map.
QVariantMap json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object().toVariantMap();
}

// Gives the same answer for every document. An empty answer accepts; a non-empty one refuses and
// shows up as the "key" field of log 1304.
class FixedValidator : public ConfigDb::Validator
{
public:
    explicit FixedValidator(const QString &answer = QString()) : m_answer(answer) {}
    QString validate(const QVariantMap &) const override { return m_answer; }

private:
    QString m_answer;
};

// One configurationChanged call together with the listener's name. Equality covers all three
// fields, so whole journals can be compared with EXPECT_EQ.
struct Notice
{
    QString listener;
    QString path;
    QVariantMap document;
    bool operator==(const Notice &o) const
    {
        return listener == o.listener && path == o.path && document == o.document;
    }
};

// gtest prints Notices in failure messages through this, with the document as compact JSON.
void PrintTo(const Notice &n, std::ostream *os)
{
    *os << n.listener.toStdString() << " " << n.path.toStdString() << " "
        << QJsonDocument(QJsonObject::fromVariantMap(n.document)).toJson(QJsonDocument::Compact).toStdString();
}

// Several recorders may append to one journal, so the order across listeners can be checked. asked
// counts watchedPaths queries. The journal is held by reference, so it has to outlive the
// recorder.
class Recorder : public ConfigDb::Listener
{
public:
    Recorder(const QString &name, const QStringList &paths, QVector<Notice> &journal)
        : m_name(name), m_paths(paths), m_journal(journal)
    {
    }
    void configurationChanged(const QString &path, const QVariantMap &document) override
    {
        m_journal.append({m_name, path, document});
    }
    QStringList watchedPaths() override
    {
        ++asked;
        return m_paths;
    }
    int asked = 0;

private:
    QString m_name;
    QStringList m_paths;
    QVector<Notice> &m_journal;
};

class ConfigDbTest : public test::ConfigDbFixture
{
protected:
    ConfigDbTest() : ConfigDbFixture(3, QStringLiteral("/var/lib/conf")) {}

    void SetUp() override
    {
        ConfigDbFixture::SetUp();
        // Copied before the reset below erases the record, so the init test can inspect what init
        // wrote.
        initCalls = fake().calls();
        db.registerValidator(kScan, new FixedValidator);
        fake().reset();
        // One affected row makes setConfig take the plain update path unless a test queues other
        // answers.
        fake().setResults(kUpdate, cell(1));
    }

    // What the store holds for the scan path, as the next read finds it.
    void stored(const QString &text)
    {
        // Dropping the held copy first is required, or the next read would answer from it and
        // never issue the fetch.
        params.invalidateCachedParameter(kScan);
        // A null text means no row, which is an empty result list rather than an empty string.
        fake().setResults(kFetch, text.isNull() ? QVariantList() : cell(text));
    }

    QVector<test::FakeCall> initCalls;
};

// Ascending path order, each text as written (not re-serialised), the SSL
// document per instance; and nothing over documents that exist.
TEST_F(ConfigDbTest, InitWritesTheCommonDefaultsWhereNoneIsStored)
{
    EXPECT_EQ(context.extensionManager, &manager);
    QStringList writes;
    // Shared adds carry the path and text in their first two arguments; private adds carry them
    // one position later.
    for (const test::FakeCall &call : initCalls) {
        const QVariantList a = call.arguments.toList();
        if (call.command == kAdd)
            writes << QStringLiteral("shared %1 %2").arg(a.value(0).toString(), a.value(1).toString());
        else if (call.command == QLatin1String("setup.addPrivateParameter"))
            writes << QStringLiteral("private %1 %2").arg(a.value(1).toString(), a.value(2).toString());
    }
    // The writes run in ascending path order across both tables.
    EXPECT_EQ(writes, (QStringList{
                          R"(shared /admin/config/auditlog { "cleanuprange": 672 })",
                          R"(shared /admin/config/certs { "certs": []})",
                          R"(shared /admin/config/sessioncookie { "samesite": "Lax"})",
                          R"(private /admin/config/ssl { "enabled": false, "cert": "" })",
                          R"(shared /admin/config/user { "lockout_timeout": 5, "lockout_attempts": 3 })",
                          R"(shared /admin/welcome_wizard { "finished": false })",
                      }));

    vrk::rest::BaseConfig other;
    vrk::rest::ServiceContext otherContext{&other, &assets};
    // A store on a fresh parameter store, so its init has to fetch every path from the module.
    ConfigDb again(&otherContext, nullptr, QString());
    // The current schema version plus a stored document for every shared and private fetch means
    // init finds each default present.
    fake().setResults(QStringLiteral("utils.getSchemaVersion"), cell(vrk::sql::schemaVersion::setup));
    fake().setResults(kFetch, cell(QStringLiteral("{\"kept\":true}")));
    fake().setResults(QStringLiteral("setup.fetchPrivateParameter"), cell(QStringLiteral("{\"kept\":true}")));
    again.init(&manager);
    for (const test::FakeCall &call : fake().calls())
        EXPECT_FALSE(call.command.startsWith(QLatin1String("setup.add"))) << call.command.toStdString();
}

TEST_F(ConfigDbTest, RefusedDocumentIsNeitherStoredNorAnnounced)
{
    const QString refusing = QStringLiteral("/admin/config/refusing");
    db.registerValidator(refusing, new FixedValidator(QStringLiteral("port")));
    QVector<Notice> journal;
    // Watches both the refused path and a path that has no validator at all.
    Recorder listener(QStringLiteral("L"), {refusing, QStringLiteral("/admin/config/none")}, journal);
    db.addListener(&listener);
    // Drops the notices sent when the listener was registered.
    journal.clear();

    struct Case
    {
        QString path;
        bool asksValidator;
    };
    // The path without a validator is refused without any validator being asked (no log 1304). The
    // refusing path is refused by its validator's answer.
    for (const Case &c : {Case{QStringLiteral("/admin/config/none"), false}, Case{refusing, true}}) {
        SCOPED_TRACE(c.path.toStdString());
        fake().reset();
        test::LogCapture capture;
        EXPECT_FALSE(db.setConfig(c.path, json(R"({"port": 0, "smtp": {"password": "canary-491"}})"), kUser));

        const auto refused = capture.find(490);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->level, Log::LevelInfo);
        EXPECT_EQ(refused->category, QStringLiteral("common.rest.db"));
        EXPECT_EQ(refused->message, QStringLiteral("Invalid configuration received"));
        EXPECT_EQ(refused->fields, (Log::LogFields{{"configKey", c.path}}));
        const auto received = capture.find(491);
        ASSERT_TRUE(received);
        EXPECT_EQ(received->level, Log::LevelDump);
        EXPECT_EQ(received->message, QStringLiteral("Received configuration"));
        ASSERT_EQ(received->fields.size(), 1);
        EXPECT_EQ(received->fields[0].first, QStringLiteral("data"));
        // The received document is logged with its nested password replaced by "***".
        EXPECT_TRUE(received->fields[0].second.contains(QStringLiteral("\"***\""))) << received->fields[0].second.toStdString();
        // The secret appears in no captured log text at all.
        EXPECT_FALSE(capture.joined().contains(QStringLiteral("canary-491")));

        const auto validation = capture.find(1304);
        EXPECT_EQ(validation.has_value(), c.asksValidator);
        if (validation) {
            EXPECT_EQ(validation->level, Log::LevelDebug);
            EXPECT_EQ(validation->category, QStringLiteral("common.db"));
            EXPECT_EQ(validation->message, QStringLiteral("Error validating configuration"));
            EXPECT_EQ(validation->fields, (Log::LogFields{{"config", c.path}, {"key", "port"}}));
        }
        // Refusal happens before any fetch, update or audit command.
        EXPECT_TRUE(fake().calls().isEmpty()) << "nothing read, stored or audited";
        EXPECT_TRUE(journal.isEmpty());
    }
}

// No reader of a stored document expects U+0000: refused before the
// validator is asked, at any depth, in a value or a key.
TEST_F(ConfigDbTest, TextHoldingANulIsRefused)
{
    const QString accepting = QStringLiteral("/admin/config/accepting");
    db.registerValidator(accepting, new FixedValidator(QString()));
    const QString nul(QChar(0));
    // U+0000 placed in a top-level value, in a nested map value, in a list inside a list, and in a
    // map key.
    const QVariantMap documents[] = {
        {{"name", QStringLiteral("a") + nul}},
        {{"smtp", QVariantMap{{"host", nul}}}},
        {{"list", QVariantList{1, QVariantList{QStringLiteral("x") + nul}}}},
        {{"keys", QVariantMap{{QStringLiteral("k") + nul, 1}}}},
    };
    for (const QVariantMap &document : documents) {
        fake().reset();
        EXPECT_FALSE(db.setConfig(accepting, document, kUser));
        EXPECT_TRUE(fake().calls().isEmpty());
    }
    // A backslash followed by "u0000" is six ordinary characters, not a NUL, so it is accepted.
    EXPECT_TRUE(db.setConfig(accepting, {{"name", QStringLiteral("a\\u0000")}}, kUser));
}

TEST_F(ConfigDbTest, InternalWriteIsStoredAndAnnouncedButNotAudited)
{
    // The scan path already holds {"a":1}, so this write is an update of an existing row.
    stored(QStringLiteral("{\"a\":1}"));
    QVector<Notice> journal;
    Recorder listener(QStringLiteral("L"), {kScan}, journal);
    db.addListener(&listener);
    journal.clear();

    test::LogCapture capture;
    const QVariantMap document{{"a", 2}, {"b", QVariantList{1, "x"}}};
    // An empty user marks the write as internal.
    EXPECT_TRUE(db.setConfig(kScan, document, QString()));

    const auto updates = fake().calls(kUpdate);
    ASSERT_EQ(updates.size(), 1);
    EXPECT_EQ(updates[0].arguments.toList().value(0).toString(), kScan);
    // The update carries the path and then the compact JSON of the posted document.
    EXPECT_EQ(updates[0].arguments.toList().value(1).toString(), QStringLiteral("{\"a\":2,\"b\":[1,\"x\"]}"));
    EXPECT_EQ(journal, (QVector<Notice>{{"L", kScan, document}}));
    // An internal write makes no audit record and logs neither 1120 nor 1811.
    EXPECT_TRUE(audits().isEmpty());
    EXPECT_FALSE(capture.contains(1120));
    EXPECT_FALSE(capture.contains(1811));
    // The read after the write matches the parsed JSON of what was written.
    EXPECT_EQ(db.getConfig(kScan), json(R"({"a":2,"b":[1,"x"]})"));
}

// The changes a user's write is audited with. Values compare as JSON: 5 and
// 5.0 are one value, 1 and true or "1" are not.
TEST_F(ConfigDbTest, AuditRecordsTheChangedKeys)
{
    struct Case
    {
        const char *title;
        QString stored; // null: nothing stored
        QVariantMap posted;
        QString changes; // the record's changes; empty: no record
        QStringList logged; // "parameter old new" of each 1120
    };
    // Worked case "emptied": stored {"a":1} with {} posted reports a going from 1 to null, which
    // is logged as "a 1 " with an empty new value. "first document" lists a before b, and secrets
    // are masked as *** at every depth, old and new alike.
    const Case cases[] = {
        {"equal key, others not compared", R"({"a":1,"b":2})", {{"a", 1}}, "", {}},
        {"emptied", R"({"a":1})", {}, R"([["/admin/config/scan.a",1,null]])", {"a 1 "}},
        {"whole number read back as double", R"({"a":5.0})", {{"a", 5}}, "", {}},
        {"bool over number", R"({"a":1})", {{"a", true}}, R"([["/admin/config/scan.a",1,true]])", {"a 1 true"}},
        {"number over text", R"({"a":"1"})", {{"a", 1}}, R"([["/admin/config/scan.a","1",1]])", {"a 1 1"}},
        {"first document", QString(), {{"b", "x"}, {"a", QVariantMap{{"c", 1}}}},
         R"([["/admin/config/scan.a",null,{"c":1}],["/admin/config/scan.b",null,"x"]])", {"a  {\"c\":1}", "b  x"}},
        {"secrets by key, nested too", R"({"password":"o1","smtp":{"host":"h","password":"o2"}})",
         {{"password", "n1"}, {"smtp", QVariantMap{{"host", "h2"}, {"password", "n2"}}}},
         R"([["/admin/config/scan.password","***","***"],)"
         R"(["/admin/config/scan.smtp",{"host":"h","password":"***"},{"host":"h2","password":"***"}]])",
         {"password *** ***", R"(smtp {"host":"h","password":"***"} {"host":"h2","password":"***"})"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        fake().reset();
        fake().setResults(kUpdate, cell(1));
        stored(c.stored);
        test::LogCapture capture;
        EXPECT_TRUE(db.setConfig(kScan, c.posted, kUser));

        // Audit rows take the form settings|update|user|changes, and at most one is written per
        // write.
        EXPECT_EQ(audits(), c.changes.isEmpty() ? QStringList()
                                                : QStringList{"settings|update|admin|" + c.changes});
        // An empty list still goes to the audit trail, which refuses it.
        EXPECT_EQ(capture.contains(1811), c.changes.isEmpty());
        QStringList logged;
        for (const test::LogEntry &e : capture.entries()) {
            if (e.id != 1120)
                continue;
            EXPECT_EQ(e.level, Log::LevelInfo);
            EXPECT_EQ(e.category, QStringLiteral("audit.config"));
            EXPECT_EQ(e.message, QStringLiteral("Value changed"));
            ASSERT_EQ(e.fields.size(), 5);
            EXPECT_EQ(e.field("key"), kScan);
            EXPECT_EQ(e.field("user"), kUser);
            // The parameter is the bare key without the path, and a null old or new value prints
            // as empty.
            logged << e.field("parameter") + " " + e.field("old") + " " + e.field("new");
        }
        EXPECT_EQ(logged, c.logged);
    }
}

TEST_F(ConfigDbTest, CanaryPasswordsReachNeitherLogNorAuditTrail)
{
    stored(R"({"password":"canary-old-1","smtp":{"password":"canary-old-2","port":25}})");
    db.registerValidator(QStringLiteral("/admin/config/refusing"), new FixedValidator(QStringLiteral("smtp")));
    Log::LogOverrides everything;
    // Raises each listed id to dump level, so no entry escapes the capture by its level.
    for (quint64 id : {490, 491, 1120, 1304, 1810, 1811, 4102, 4104, 4105, 4106, 4107, 4110, 4111})
        everything.set(id, Log::LevelDump);
    test::LogCapture capture(Log::LevelDump, everything);

    const QVariantMap posted = json(R"({"password":"canary-new-1","smtp":{"password":"canary-new-2","port":26}})");
    EXPECT_TRUE(db.setConfig(kScan, posted, kUser));
    // The refused write logs the received document too, under log 491.
    EXPECT_FALSE(db.setConfig(QStringLiteral("/admin/config/refusing"), posted, kUser));
    // A failing write logs its document too.
    fake().setFailure(kUpdate, -1, QStringLiteral("connection lost"));
    EXPECT_FALSE(db.setConfig(kScan, json(R"({"password":"canary-new-3"})"), kUser));

    EXPECT_TRUE(capture.contains(1120));
    EXPECT_TRUE(capture.contains(491));
    EXPECT_FALSE(capture.joined().contains(QStringLiteral("canary"))) << capture.joined().toStdString();
    // Only the first, successful write produced an audit record.
    const auto records = fake().calls(kInsertLog);
    ASSERT_EQ(records.size(), 1);
    const QString arguments = QString::fromUtf8(
        QJsonDocument(QJsonArray::fromVariantList(records[0].arguments.toList())).toJson(QJsonDocument::Compact));
    EXPECT_FALSE(arguments.contains(QStringLiteral("canary"))) << arguments.toStdString();
}

// Newest listener first, each given the document as posted; at
// registration each watched path's current document, empty when none.
TEST_F(ConfigDbTest, ListenersHearOfWritesNewestFirst)
{
    const QString none = QStringLiteral("/admin/config/none");
    // Two fetch answers, used in order at older's registration: scan returns {"a":1}, and the none
    // path returns no row.
    fake().queueAnswer(kFetch, {{"rc", 0}, {"output", QVariantMap{{"results", cell(QStringLiteral("{\"a\":1}"))}}}});
    fake().queueAnswer(kFetch, {{"rc", 0}, {"output", QVariantMap{{"results", QVariantList()}}}});
    QVector<Notice> journal;
    Recorder older(QStringLiteral("older"), {kScan, none}, journal);
    Recorder newer(QStringLiteral("newer"), {kScan}, journal);
    db.addListener(&older);
    db.addListener(&newer);
    // watchedPaths is asked once, at registration.
    EXPECT_EQ(older.asked, 1);
    EXPECT_EQ(journal, (QVector<Notice>{{"older", kScan, json(R"({"a":1})")},
                                        {"older", none, {}},
                                        {"newer", kScan, json(R"({"a":1})")}}));

    journal.clear();
    const QVariantMap posted{{"a", 5}, {"n", QVariant()}};
    ASSERT_TRUE(db.setConfig(kScan, posted, kUser));
    EXPECT_EQ(journal, (QVector<Notice>{{"newer", kScan, posted}, {"older", kScan, posted}}));
    // The listener gets the posted Int, not the LongLong a read would give.
    EXPECT_EQ(journal[0].document.value("a").userType(), QMetaType::Int) << "as posted, not as read back";
    // A write does not ask for the watched paths again.
    EXPECT_EQ(older.asked, 1);
}

// Nothing stored is reported as such: no audit, no listener. A path that
// has no row yet gets one, or is updated again when another writer added
// the row first.
TEST_F(ConfigDbTest, WriteReportsWhetherTheDocumentWasStored)
{
    struct Case
    {
        const char *title;
        QVector<QVariantMap> updates; // answers of the updates, in order
        QVariantMap add;              // answer of the add; empty: never asked
        bool stored;
    };
    const QVariantMap ok{{"rc", 0}};
    // rc 0 with a result of zero affected rows means the update found no row.
    const QVariantMap noRow{{"rc", 0}, {"output", QVariantMap{{"results", cell(0)}}}};
    const QVariantMap oneRow{{"rc", 0}, {"output", QVariantMap{{"results", cell(1)}}}};
    // An add that fails because the row already exists.
    const QVariantMap duplicate{{"rc", -307}, {"error", "duplicate"}};
    // Worked case "added first by another writer": the update finds no row, the add fails as a
    // duplicate, and a second update finds one row, so the write counts as stored.
    const Case cases[] = {
        {"update fails", {{{"rc", -1}, {"error", "connection lost"}}}, {}, false},
        {"no row, add fails, still no row", {noRow, noRow}, duplicate, false},
        {"no row, added", {noRow}, ok, true},
        {"no row, added first by another writer", {noRow, oneRow}, duplicate, true},
        {"updated", {oneRow}, {}, true},
    };
    QVector<Notice> journal;
    Recorder listener(QStringLiteral("L"), {kScan}, journal);
    db.addListener(&listener);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        journal.clear();
        fake().reset();
        stored(QStringLiteral("{\"a\":1}"));
        for (const QVariantMap &answer : c.updates)
            fake().queueAnswer(kUpdate, answer);
        if (!c.add.isEmpty())
            fake().setAnswer(kAdd, c.add);

        EXPECT_EQ(db.setConfig(kScan, {{"a", 2}}, kUser), c.stored);
        const auto adds = fake().calls(kAdd);
        // An add is sent only after an update finds no row.
        ASSERT_EQ(adds.size(), c.add.isEmpty() ? 0 : 1);
        if (!adds.isEmpty()) {
            EXPECT_EQ(adds[0].arguments.toList().mid(0, 2), (QVariantList{kScan, "{\"a\":2}"}));
        }
        const auto updates = fake().calls(kUpdate);
        ASSERT_EQ(updates.size(), c.updates.size());
        for (const test::FakeCall &call : updates)
            EXPECT_EQ(call.arguments.toList().mid(0, 2), (QVariantList{kScan, "{\"a\":2}"}));
        // An audit record and a notice follow only a stored write.
        EXPECT_EQ(audits().size(), c.stored ? 1 : 0);
        EXPECT_EQ(journal.size(), c.stored ? 1 : 0);
    }
}

// A read after a write answers from the document kept for the written text,
// without a database command, and a text changed behind the store is parsed
// once it is seen.
TEST_F(ConfigDbTest, ReadsFollowTheStoredText)
{
    stored(QStringLiteral("{\"a\":1}"));
    const QVariantMap posted{{"a", 2}, {"b", QStringList{"x"}}, {"c", 0.5}, {"d", QVariant()}};
    ASSERT_TRUE(db.setConfig(kScan, posted, kUser));
    // The exact text the update sent.
    const QString text = fake().calls(kUpdate).value(0).arguments.toList().value(1).toString();
    fake().reset();

    const QVariantMap read = db.getConfig(kScan);
    // The read is answered from the document kept for that text, with no command sent.
    EXPECT_TRUE(fake().calls().isEmpty());
    EXPECT_EQ(read, json(text.toUtf8().constData()));
    // a is read back as LongLong from the parsed text, not as the posted Int.
    EXPECT_EQ(read.value("a").userType(), QMetaType::LongLong) << "as read back, not as posted";
    // The posted string list comes back as a variant list.
    EXPECT_EQ(read.value("b").userType(), QMetaType::QVariantList);

    stored(QStringLiteral("{\"a\":3}"));
    EXPECT_EQ(db.getConfig(kScan), json(R"({"a":3})"));
    // The changed text is fetched once, and the second read is answered without another fetch.
    EXPECT_EQ(fake().calls(kFetch).size(), 1);
    EXPECT_EQ(db.getConfig(kScan), json(R"({"a":3})"));
    EXPECT_EQ(fake().calls(kFetch).size(), 1);
}

TEST_F(ConfigDbTest, ValidatorsAndStoredTextsAsTheyAre)
{
    // A replaced validator is the one asked.
    db.registerValidator(kScan, new FixedValidator(QStringLiteral("INVALID_PARAMETERS")));
    // The replacement validator refuses, and that refusal is what validate returns.
    EXPECT_FALSE(db.validate(kScan, {}));
    db.registerValidator(kScan, new FixedValidator);
    EXPECT_TRUE(db.validate(kScan, {}));
    // A path with no validator fails validation.
    EXPECT_FALSE(db.validate(QStringLiteral("/admin/config/none"), {}));

    const FixedValidator validator;
    const QVariantMap document{{"b", true}, {"i", 1}, {"t", "true"}};
    // isBool holds only for a real bool: not for an int, not for the text "true", and not for a
    // missing key.
    EXPECT_TRUE(validator.isBool(document, "b"));
    EXPECT_FALSE(validator.isBool(document, "i"));
    EXPECT_FALSE(validator.isBool(document, "t"));
    EXPECT_FALSE(validator.isBool(document, "absent"));

    // A stored text that is not a JSON object reads as an empty document.
    for (const char *text : {"[1,2]", "not json", "\"text\""}) {
        // Each text is shown as the stored row, with the held copy dropped beforehand.
        stored(QString::fromLatin1(text));
        EXPECT_EQ(db.getConfig(kScan), QVariantMap()) << text;
    }
}

} // namespace
