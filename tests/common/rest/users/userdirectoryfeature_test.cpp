// The directory feature on the scripted module: what each command is sent
// (ids as 16-bit, flags as 8-bit numbers), the first start, the listing
// order and its reload, the stored form of secrets and the role counts.

#include "common/base/exception.h"
#include "common/log/qstring_printer.h"
#include "common/rest/config/configdb_fixture.h"
#include "common/rest/users/userdirectoryfeature.h"
#include "common/sql/dbschemas.h"
#include "support/json_text.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace {

using test::cell;
using vrk::rest::UserDirectory;
using vrk::rest::UserDirectoryFeature;

// The shared parameter that holds the JSON list of directory ids in listing order.
const QString kOrderKey = QStringLiteral("/admin/userdirectory");
// The first-start marker. With it stored, setup adds no default directories (see
// LaterStartsOnlyLoadTheOrder).
const QString kFirstSetup = QStringLiteral("_/first_setup");
const QString kFetch = QStringLiteral("setup.fetchSharedParameter");
const QString kAddParam = QStringLiteral("setup.addSharedParameter");
const QString kUpdateParam = QStringLiteral("setup.updateSharedParameter");
const QString kOidc = QStringLiteral("OpenID Connect (OIDC)");

// A row as the directory queries answer it.
QVariant row(quint64 id, const QString &name, const QString &type, const QString &details, bool enabled = true)
{
    // Columns in the order the tests rely on: id as quint64, name, type name, a fixed 1, enabled,
    // and the details text.
    return QVariantList{QVariant::fromValue(id), name, type, 1, enabled, details};
}

// What the only "setup.addDirectory" call so far stored as details.
QString addedDetails()
{
    // value() gives an empty result when no add was made, so a missing call shows up as an empty
    // string rather than a crash.
    const auto calls = test::FakeModule::instance().calls(QStringLiteral("setup.addDirectory"));
    return calls.value(0).arguments.toList().value(3).toString();
}

// The QMetaType ids of a call's arguments.
std::vector<int> argumentTypes(const test::FakeCall &call)
{
    // userType() gives the exact QMetaType, so a quint16 9 and an int 9 are told apart when the
    // lists are compared.
    std::vector<int> types;
    for (const QVariant &argument : call.arguments.toList())
        types.push_back(argument.userType());
    return types;
}

// The shared parameters live in a map behind the scripted module, so that
// what the feature writes is what it reads back.
class DirectoryFeatureTest : public test::ConfigDbFixture
{
protected:
    DirectoryFeatureTest() : ConfigDbFixture(4) {}

    // Before each test the fake is reset and set up to answer the schema version, to answer one
    // changed row for each parameter update, and to route every call through keepParameters.
    void SetUp() override
    {
        ConfigDbFixture::SetUp();
        fake().reset();
        fake().setResults(QStringLiteral("utils.getSchemaVersion"), cell(vrk::sql::schemaVersion::setup));
        fake().setResults(kUpdateParam, cell(1));
        fake().setInvokeHook([this](const test::FakeCall &call) { keepParameters(call); });
        // Both parameters are dropped from the parameter cache, so the feature reads the map
        // afresh instead of a value left over from an earlier test.
        params.invalidateCachedParameter(kOrderKey);
        params.invalidateCachedParameter(kFirstSetup);
    }

    // The hook captures this fixture, so it is cleared before the fixture is destroyed.
    void TearDown() override { fake().setInvokeHook(nullptr); }

    // Runs inside every call. A fetch gets an answer queued from the map, with an empty results
    // list when the key was never written. An add or update stores its second argument under its
    // first, so a later fetch reads what was written.
    void keepParameters(const test::FakeCall &call)
    {
        const QVariantList arguments = call.arguments.toList();
        // ConcurrentAddsAllReachTheSavedList calls the hook from several threads at once, so the
        // map is guarded.
        QMutexLocker lock(&storedMutex);
        if (call.command == kFetch) {
            const QString key = arguments.value(0).toString();
            fake().queueAnswer(kFetch, {{"rc", 0},
                                        {"output", QVariantMap{{"results", stored.contains(key)
                                                                               ? cell(stored.value(key))
                                                                               : QVariantList()}}}});
        } else if (call.command == kAddParam || call.command == kUpdateParam) {
            stored.insert(arguments.value(0).toString(), arguments.value(1).toString());
        }
    }

    QString storedParameter(const QString &key)
    {
        QMutexLocker lock(&storedMutex);
        return stored.value(key);
    }

    void start()
    {
        // A fresh feature each time, so setup runs again and reads the parameters from the map.
        feature = std::make_unique<UserDirectoryFeature>(&assets, configDirectory.path());
        feature->setup(&manager, &params, &db);
    }

    // A started feature past its first start, with the order list given.
    void startWithOrder(const QString &order)
    {
        {
            QMutexLocker lock(&storedMutex);
            // Storing the marker sends setup down the later-start path. Only the order list is
            // then loaded.
            stored.insert(kFirstSetup, QStringLiteral("{}"));
            stored.insert(kOrderKey, order);
        }
        start();
    }

    QMutex storedMutex;
    QMap<QString, QString> stored;
    QTemporaryDir configDirectory;
    std::unique_ptr<UserDirectoryFeature> feature;
};

// On a first start, LOCAL is added with type byte 1, 3 attempts and 300000 ms (5 minutes). SYSTEM
// is created with zero lockout values and byte 2. The order parameter is added as "[]" and then
// updated to "[1]" and then "[1,2]", one save per id.
TEST_F(DirectoryFeatureTest, FirstStartAddsLocalThenSystemAndListsBoth)
{
    fake().setResults(QStringLiteral("setup.addDirectory"), cell(QVariant::fromValue(quint64(1))));
    fake().setResults(QStringLiteral("setup.createSystemDirectory"), cell(QVariant::fromValue(quint64(2))));
    start();

    const auto added = fake().calls(QStringLiteral("setup.addDirectory"));
    ASSERT_EQ(added.size(), 1);
    // The details text lists lockout_attempts before lockout_timeout, in alphabetical key order.
    EXPECT_EQ(added[0].arguments.toList(),
              (QVariantList{"LOCAL", "Local", QVariant::fromValue(quint8(1)),
                            R"({"lockout_attempts":3,"lockout_timeout":300000})"}));
    EXPECT_EQ(argumentTypes(added[0]),
              (std::vector<int>{QMetaType::QString, QMetaType::QString, QMetaType::UChar, QMetaType::QString}));
    const auto system = fake().calls(QStringLiteral("setup.createSystemDirectory"));
    ASSERT_EQ(system.size(), 1);
    EXPECT_EQ(system[0].arguments.toList(),
              (QVariantList{"Local", R"({"lockout_attempts":0,"lockout_timeout":0})", QVariant::fromValue(quint8(2))}));
    EXPECT_EQ(argumentTypes(system[0]),
              (std::vector<int>{QMetaType::QString, QMetaType::QString, QMetaType::UChar}));
    EXPECT_FALSE(added[0].lowPriority);

    // Created as "[]" first, then each id saved as it came.
    const auto paramAdds = fake().calls(kAddParam);
    ASSERT_EQ(paramAdds.size(), 1);
    EXPECT_EQ(paramAdds[0].arguments.toList().mid(0, 2), (QVariantList{kOrderKey, "[]"}));
    QStringList saved;
    for (const auto &call : fake().calls(kUpdateParam))
        saved << call.arguments.toList().value(1).toString();
    EXPECT_EQ(saved, (QStringList{"[1]", "[1,2]"}));
    EXPECT_EQ(feature->directoryOrder(), (QList<quint64>{1, 2}));
    // Exactly one booking is made, and it is for the on_param_changed event.
    EXPECT_EQ(fake().bookings().size(), 1);
    EXPECT_EQ(fake().bookings().value(0).request.value("input").toMap().value("event").toString(),
              QStringLiteral("on_param_changed"));
}

TEST_F(DirectoryFeatureTest, LaterStartsOnlyLoadTheOrder)
{
    // The stored order keeps its sequence 3, 1, 7; it is not sorted.
    startWithOrder(QStringLiteral("[3,1,7]"));
    EXPECT_TRUE(fake().calls(QStringLiteral("setup.addDirectory")).isEmpty());
    EXPECT_TRUE(fake().calls(QStringLiteral("setup.createSystemDirectory")).isEmpty());
    EXPECT_TRUE(fake().calls(kAddParam).isEmpty());
    EXPECT_EQ(feature->directoryOrder(), (QList<quint64>{3, 1, 7}));
}

// Another core starting on the same database at the same moment makes
// either default first: its unique violation means the directory is there,
// and the list ends with LOCAL then SYSTEM, each once, whoever saved it.
// Any other failure of a step is logged and leaves the other step's entry.
TEST_F(DirectoryFeatureTest, FirstStartStepsTakeATwinsDirectoriesAndLogOtherFailures)
{
    // An rc of -307 is what the feature takes as a unique violation, meaning the twin already made
    // that directory.
    const QVariantMap unique{{"rc", -307}, {"error", "duplicate key"}};
    const QVariantMap gone{{"rc", -1}, {"error", "gone"}};
    const QVariantMap made5{{"rc", 0}, {"output", QVariantMap{{"results", cell(5)}}}};
    const QVariantMap made2{{"rc", 0}, {"output", QVariantMap{{"results", cell(2)}}}};
    // When an add reports a unique violation, the feature finds the id of the existing directory
    // among these listed rows.
    const QVariantList twinsRows{row(1, "LOCAL", "Local", "{}"), row(2, "SYSTEM", "Local", "{}")};
    const struct
    {
        const char *name;
        const char *storedOrder; // null: not stored yet
        QVariantMap local;
        QVariantMap system;
        QVariantList listed;
        QList<quint64> order;
        QString savedOrder;
        QList<quint64> errorIds;
        const char *localError;
    } rows[] = {
        {"twin made both and saved the list", "[1,2]", unique, unique, twinsRows, {1, 2}, "[1,2]", {}, ""},
        {"twin made both, list not saved yet", nullptr, unique, unique, twinsRows, {1, 2}, "[1,2]", {}, ""},
        {"twin made LOCAL and saved it", "[1]", unique, made2, {twinsRows[0]}, {1, 2}, "[1,2]", {}, ""},
        {"LOCAL fails", nullptr, gone, made2, {}, {2}, "[2]", {1850}, "INTERNAL"},
        {"LOCAL taken but not listed", nullptr, unique, made2, {}, {2}, "[2]", {1850}, "UNIQUE"},
        {"SYSTEM fails", nullptr, made5, gone, {}, {5}, "[5]", {2737}, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // The fake and the map are shared by all rows, so each row resets both and re-installs the
        // hook and answers.
        fake().reset();
        fake().setResults(QStringLiteral("utils.getSchemaVersion"), cell(vrk::sql::schemaVersion::setup));
        fake().setResults(kUpdateParam, cell(1));
        fake().setInvokeHook([this](const test::FakeCall &call) { keepParameters(call); });
        fake().setAnswer(QStringLiteral("setup.addDirectory"), r.local);
        fake().setAnswer(QStringLiteral("setup.createSystemDirectory"), r.system);
        fake().setResults(QStringLiteral("setup.listAllDirectories"), r.listed);
        {
            QMutexLocker lock(&storedMutex);
            stored.clear();
            if (r.storedOrder)
                stored.insert(kOrderKey, QString::fromLatin1(r.storedOrder));
        }
        // Cleared per row so that each fresh start fetches this row's stored order.
        params.invalidateCachedParameter(kOrderKey);
        params.invalidateCachedParameter(kFirstSetup);
        test::LogCapture capture;

        start();

        EXPECT_EQ(feature->directoryOrder(), r.order);
        EXPECT_EQ(storedParameter(kOrderKey).toStdString(), r.savedOrder.toStdString());
        // The twin's list is never created again over the one it stored.
        EXPECT_EQ(fake().calls(kAddParam).size(), r.storedOrder ? 0 : 1);
        // Entry 4022 is in the checked set but is expected in no row, so a first start never logs
        // it.
        for (const quint64 id : {1850u, 2737u, 4022u})
            EXPECT_EQ(capture.contains(id), r.errorIds.contains(id)) << id;
        if (capture.contains(1850)) {
            EXPECT_EQ(capture.find(1850)->field("error").toStdString(), r.localError);
            // A failed LOCAL step is logged at error level, with the error word set to INTERNAL or
            // UNIQUE.
            EXPECT_EQ(capture.find(1850)->level, Log::LevelError);
        }
    }
}

TEST_F(DirectoryFeatureTest, AnUnreadableFirstSetupMarkerStopsTheStart)
{
    // The hook is removed so that its queued answer from the map cannot replace the failure set
    // for the fetch.
    fake().setInvokeHook(nullptr);
    fake().setFailure(kFetch, -1, QStringLiteral("connection lost"));
    feature = std::make_unique<UserDirectoryFeature>(&assets, configDirectory.path());
    // The marker fetch fails, so setup throws before adding any directory or order list.
    EXPECT_THROW(feature->setup(&manager, &params, &db), vrk::Exception);
    EXPECT_TRUE(fake().calls(QStringLiteral("setup.addDirectory")).isEmpty());
    EXPECT_TRUE(fake().calls(kAddParam).isEmpty());
}

// Ids go out as quint16 and flags as quint8, and no call is sent at low priority.
TEST_F(DirectoryFeatureTest, QueriesSendIdsAsShortsAndFlagsAsBytes)
{
    startWithOrder(QStringLiteral("[]"));
    // Reset after start, so only the four calls made below are counted.
    fake().reset();
    const QString row9 = QStringLiteral(R"({"lockout_timeout":0,"lockout_attempts":0})");
    fake().setResults(QStringLiteral("setup.getDirectoryById"), QVariantList{row(9, "L", "Local", row9)});
    fake().setResults(QStringLiteral("setup.getActiveDirectory"), QVariantList{row(9, "L", "Local", row9)});
    fake().setResults(QStringLiteral("setup.listAllDirectories"), QVariantList{row(9, "L", "Local", row9)});
    fake().setResults(QStringLiteral("setup.updateDirectory"), cell(1));
    UserDirectory directory;
    ASSERT_TRUE(feature->getDirectoryById(9, directory));
    ASSERT_TRUE(feature->getActiveDirectory(directory));
    feature->listAllDirectories();
    directory.id = 9;
    QString error;
    ASSERT_TRUE(feature->updateDirectory(directory, error)) << qPrintable(error);

    const struct
    {
        const char *command;
        QVariantList arguments;
        std::vector<int> types;
    } expected[] = {
        {"setup.getDirectoryById", {QVariant::fromValue(quint16(9)), QVariant::fromValue(quint8(0))},
         {QMetaType::UShort, QMetaType::UChar}},
        {"setup.getActiveDirectory",
         {QVariant::fromValue(quint8(0)), QVariant::fromValue(quint8(1)),
          "'OpenID Connect (OIDC)','Security Assertion Markup Language (SAML)'"},
         {QMetaType::UChar, QMetaType::UChar, QMetaType::QString}},
        {"setup.listAllDirectories", {QVariant::fromValue(quint8(0))}, {QMetaType::UChar}},
        {"setup.updateDirectory",
         {QVariant::fromValue(quint16(9)), "L", QVariant::fromValue(quint8(1)),
          R"({"lockout_attempts":0,"lockout_timeout":0})", QVariant::fromValue(quint8(1))},
         {QMetaType::UShort, QMetaType::QString, QMetaType::UChar, QMetaType::QString, QMetaType::UChar}},
    };
    for (const auto &e : expected) {
        const auto calls = fake().calls(e.command);
        ASSERT_EQ(calls.size(), 1) << e.command;
        EXPECT_EQ(calls[0].arguments.toList(), e.arguments) << e.command;
        EXPECT_EQ(argumentTypes(calls[0]), e.types) << e.command;
        EXPECT_FALSE(calls[0].lowPriority) << e.command;
    }
}

// 65536 and 65537 exceed the quint16 maximum of 65535. Each such request is refused before any
// command: the read gives false, getEntity gives an empty map, and the update gives NOTEXISTS.
TEST_F(DirectoryFeatureTest, IdsBeyondSixteenBitsNeverReachACommand)
{
    startWithOrder(QStringLiteral("[]"));
    fake().reset();
    UserDirectory directory;
    EXPECT_FALSE(feature->getDirectoryById(65537, directory));
    EXPECT_TRUE(feature->getEntity(vrk::rest::EntityDirectory, 65536).isEmpty());
    directory.id = 65537;
    directory.directoryType = vrk::rest::DirectoryLocal;
    QString error;
    EXPECT_FALSE(feature->updateDirectory(directory, error));
    EXPECT_EQ(error, QStringLiteral("NOTEXISTS"));
    EXPECT_TRUE(fake().calls().isEmpty());
}

// Listing follows the order [3,1,8]. Row 2 is in the database but not in the order, so it is left
// out. Id 8 has no row and is skipped. THREE is disabled and still listed.
TEST_F(DirectoryFeatureTest, ListingFollowsTheOrderList)
{
    startWithOrder(QStringLiteral("[3,1,8]"));
    const QString local = QStringLiteral(R"({"lockout_timeout":60000,"lockout_attempts":1})");
    fake().setResults(QStringLiteral("setup.listAllDirectories"),
                      QVariantList{row(1, "ONE", "Local", local), row(2, "TWO", "Local", local),
                                   row(3, "THREE", "Local", local, false)});
    fake().setResults(QStringLiteral("setup.getDirectoryById"), QVariantList{row(2, "TWO", "Local", local)});

    QStringList names;
    for (const QVariant &entity : feature->listEntities(vrk::rest::EntityDirectory))
        names << entity.toMap().value("name").toString();
    EXPECT_EQ(names, (QStringList{"THREE", "ONE"}));
    // getEntity reads by id, so directory 2 shows even though the order leaves it out. Its 60000
    // ms timeout shows as 1.
    const QVariantMap two = feature->getEntity(vrk::rest::EntityDirectory, 2);
    EXPECT_EQ(jsonText(two), jsonText(jsonMap(R"({"id": 2, "name": "TWO", "type": "Local", "enabled": true,
                                                  "lockout_timeout": 1, "lockout_attempts": 1})")));
}

// For each read, an empty answer and a failed one both give nothing, but each logs its own entry
// id.
TEST_F(DirectoryFeatureTest, FailedAndEmptyReadsAreLoggedAndAnswerNothing)
{
    startWithOrder(QStringLiteral("[1]"));
    const struct
    {
        const char *command;
        QVariantMap answer;
        quint64 log;
        // Returns true when the read found something, so every case expects false.
        std::function<bool(UserDirectoryFeature &)> read; // true when something was found
    } cases[] = {
        {"setup.listAllDirectories", {{"rc", 0}, {"output", QVariantMap{{"results", QVariantList()}}}}, 4028,
         [](UserDirectoryFeature &f) { return !f.listAllDirectories().isEmpty(); }},
        {"setup.listAllDirectories", {{"rc", -1}, {"error", "broken"}}, 1855,
         [](UserDirectoryFeature &f) { return !f.listAllDirectories().isEmpty(); }},
        {"setup.getDirectoryById", {{"rc", 0}, {"output", QVariantMap{{"results", QVariantList()}}}}, 1856,
         [](UserDirectoryFeature &f) { UserDirectory d; return f.getDirectoryById(1, d); }},
        {"setup.getDirectoryById",
         {{"rc", 0}, {"output", QVariantMap{{"results", QVariantList{QVariantList{1, "SHORT", "Local"}}}}}}, 1856,
         [](UserDirectoryFeature &f) { UserDirectory d; return f.getDirectoryById(1, d); }},
        {"setup.getDirectoryById", {{"rc", -1}, {"error", "broken"}}, 4025,
         [](UserDirectoryFeature &f) { UserDirectory d; return f.getDirectoryById(1, d); }},
        {"setup.getActiveDirectory", {{"rc", 0}, {"output", QVariantMap{{"results", QVariantList()}}}}, 3939,
         [](UserDirectoryFeature &f) { UserDirectory d; return f.getActiveDirectory(d); }},
        {"setup.getActiveDirectory", {{"rc", -1}, {"error", "broken"}}, 4027,
         [](UserDirectoryFeature &f) { UserDirectory d; return f.getActiveDirectory(d); }},
    };
    for (const auto &c : cases) {
        test::LogCapture capture;
        fake().setAnswer(c.command, c.answer);
        EXPECT_FALSE(c.read(*feature)) << c.command << " " << c.log;
        EXPECT_TRUE(capture.contains(c.log)) << c.command << " " << c.log;
    }
}

// A failed add returns 0. An rc of -307 gives UNIQUE, and any other failure gives INTERNAL, even a
// success that returns no id. Entry 4022 carries the same word.
TEST_F(DirectoryFeatureTest, WritersLeaveTheDatabaseErrorWord)
{
    startWithOrder(QStringLiteral("[1]"));
    const auto local = UserDirectory::fromLocalMap(jsonMap(R"({"name": "x", "type": "Local"})"));
    const struct
    {
        const char *title;
        QVariantMap answer;
        QString word;
    } adds[] = {
        {"a used name", {{"rc", -307}, {"error", "duplicate key"}}, "UNIQUE"},
        {"a failure with a message", {{"rc", -1}, {"error", "broken"}}, "INTERNAL"},
        {"no id came back", {{"rc", 0}, {"output", QVariantMap{{"results", QVariantList()}}}}, "INTERNAL"},
    };
    for (const auto &c : adds) {
        test::LogCapture capture;
        fake().setAnswer(QStringLiteral("setup.addDirectory"), c.answer);
        QString error;
        EXPECT_EQ(feature->addDirectory(local, error), 0u) << c.title;
        EXPECT_EQ(error, c.word) << c.title;
        ASSERT_TRUE(capture.contains(4022)) << c.title;
        EXPECT_EQ(capture.find(4022)->field("error"), c.word) << c.title;
    }
    // No add succeeded, so the order is still [1].
    EXPECT_EQ(feature->directoryOrder(), (QList<quint64>{1}));

    UserDirectory stored = local;
    stored.id = 1;
    const struct
    {
        const char *title;
        QVariantMap answer;
        QString word;
        quint64 log;
    } updates[] = {
        {"no row changed", {{"rc", 0}, {"output", QVariantMap{{"results", cell(0)}}}}, "NOTEXISTS", 1857},
        {"no row at all", {{"rc", 0}, {"output", QVariantMap{{"results", QVariantList()}}}}, "NOTEXISTS", 1857},
        {"a used name", {{"rc", -307}, {"error", "duplicate key"}}, "UNIQUE", 4024},
        {"a failure", {{"rc", -1}, {"error", "broken"}}, "INTERNAL", 4024},
    };
    for (const auto &c : updates) {
        test::LogCapture capture;
        fake().setAnswer(QStringLiteral("setup.updateDirectory"), c.answer);
        QString error;
        EXPECT_FALSE(feature->updateDirectory(stored, error)) << c.title;
        EXPECT_EQ(error, c.word) << c.title;
        EXPECT_TRUE(capture.contains(c.log)) << c.title;
    }
}

// A stored details text must not contain any listed clear text. For OpenID Connect this includes
// client_id and login_url, not only the secret. An empty client_secret and an absent login_url are
// left out of the stored sp. Reading the stored text back by id must give the details as they were
// given.
TEST_F(DirectoryFeatureTest, SecretsAreStoredEncipheredAndReadBackPlain)
{
    startWithOrder(QStringLiteral("[]"));
    fake().setResults(QStringLiteral("setup.addDirectory"), cell(4));
    const struct
    {
        const char *title;
        UserDirectory directory;
        QStringList secrets;      // clear texts that must not be stored
        QStringList absentFromSp; // empty secrets, left out of the stored sp
    } cases[] = {
        {"OpenID Connect",
         UserDirectory(4, jsonMap(R"({"name": "o", "sp": {"client_id": "client-4711",
                                      "client_secret": "12-char-sec!", "login_url": "https://sp.test/login",
                                      "scope": "openid"}})")),
         {"client-4711", "12-char-sec!", "https://sp.test/login"},
         {}},
        {"OpenID Connect with an empty secret",
         UserDirectory(4, jsonMap(R"({"name": "o2", "sp": {"client_id": "client-9", "client_secret": ""}})")),
         {"client-9"},
         {"client_secret", "login_url"}},
        {"SAML", UserDirectory(5, jsonMap(R"({"name": "s", "sp": {"private_key": "-----BEGIN KEY-----",
                                            "login_url": "https://saml.test/in", "entity_id": "urn:e"}})")),
         {"-----BEGIN KEY-----", "https://saml.test/in"},
         {}},
        {"SAML without sp", UserDirectory(5, jsonMap(R"({"name": "s2"})")), {}, {"private_key", "login_url"}},
        {"LDAP", UserDirectory::fromLdapMap(jsonMap(R"({"name": "l", "type": "LDAP", "servers": [],
                                                   "bind": {"user": "cn=r", "password": "bind-secret"}})")),
         {"bind-secret"},
         {}},
    };
    for (const auto &c : cases) {
        // Reset for each case, so addedDetails sees only this case's add.
        fake().reset();
        fake().setResults(QStringLiteral("setup.addDirectory"), cell(4));
        fake().setResults(kUpdateParam, cell(1));
        QString error;
        ASSERT_EQ(feature->addDirectory(c.directory, error), 4u) << c.title;
        const QString storedText = addedDetails();
        for (const QString &secret : c.secrets)
            EXPECT_FALSE(storedText.contains(secret)) << c.title << ": " << qPrintable(storedText);
        // After the secrets check the stored text is parsed, since the checks below look at the
        // keys of its sp block.
        const QVariantMap storedDetails = jsonMap(storedText.toUtf8());
        if (vrk::rest::isSsoDirectoryType(c.directory.directoryType)) {
            ASSERT_TRUE(storedDetails.value("sp").canConvert<QVariantMap>()) << c.title;
            for (const QString &key : c.absentFromSp)
                EXPECT_FALSE(storedDetails.value("sp").toMap().contains(key)) << c.title << " " << qPrintable(key);
        }

        // What was stored reads back as it was given.
        fake().setResults(QStringLiteral("setup.getDirectoryById"),
                          QVariantList{row(4, c.directory.name.toUpper(),
                                           vrk::rest::directoryTypeName(c.directory.directoryType), storedText)});
        UserDirectory read;
        ASSERT_TRUE(feature->getDirectoryById(4, read)) << c.title;
        // The expected read-back is the given details without the keys that were left out when
        // stored.
        QVariantMap expected = c.directory.details;
        if (vrk::rest::isSsoDirectoryType(c.directory.directoryType)) {
            QVariantMap sp = expected.value("sp").toMap();
            for (const QString &key : c.absentFromSp)
                sp.remove(key);
            expected.insert("sp", sp);
        }
        // An empty LDAP password is expected to be absent after a read.
        if (c.directory.directoryType == vrk::rest::DirectoryLdap && expected.value("password").toString().isEmpty())
            expected.remove("password");
        EXPECT_EQ(jsonText(read.details), jsonText(expected)) << c.title;
    }
}

// After storing and reading back, the 12-character client_secret shows as 12 asterisks, while
// client_id and login_url, stored enciphered, show as plain text.
TEST_F(DirectoryFeatureTest, TheFormOfAStoredOidcDirectoryMasksOnlyTheClientSecret)
{
    startWithOrder(QStringLiteral("[]"));
    fake().setResults(QStringLiteral("setup.addDirectory"), cell(4));
    const UserDirectory oidc(4, jsonMap(R"({"name": "o", "sp": {"client_id": "client-4711",
                                          "client_secret": "abcdefghijkl", "login_url": "https://sp.test/login"}})"));
    QString error;
    ASSERT_EQ(feature->addDirectory(oidc, error), 4u);
    const QString storedText = addedDetails();
    fake().setResults(QStringLiteral("setup.getDirectoryById"), QVariantList{row(4, "O", kOidc, storedText)});
    const QVariantMap sp = feature->getEntity(vrk::rest::EntityDirectory, 4).value("sp").toMap();
    EXPECT_EQ(sp.value("client_secret").toString(), QStringLiteral("************"));
    EXPECT_EQ(sp.value("client_id").toString(), QStringLiteral("client-4711"));
    EXPECT_EQ(sp.value("login_url").toString(), QStringLiteral("https://sp.test/login"));
}

// A notification for the order key whose last_time equals this instance's own last write is
// treated as its own and fetches nothing. Another key is ignored too. Only a different time
// reloads the list.
TEST_F(DirectoryFeatureTest, OnlyAnotherInstancesOrderChangeReloadsTheList)
{
    startWithOrder(QStringLiteral("[1]"));
    fake().setResults(QStringLiteral("setup.addDirectory"), cell(2));
    QString error;
    ASSERT_EQ(feature->addDirectory(UserDirectory::fromLocalMap(jsonMap(R"({"name": "b", "type": "Local"})")), error),
              2u);
    // The add saved the order through params, so a write time is recorded for the key.
    const qint64 ownTime = params.lastWriteTimes().value(kOrderKey);
    ASSERT_GT(ownTime, 0);
    auto notify = [&](const QString &payload) {
        fake().deliver({{"event", "on_param_changed"}, {"payload", payload}});
    };
    auto fetches = [&] { return fake().calls(kFetch).size(); };

    // Another instance changed the list behind this one's back.
    {
        QMutexLocker lock(&storedMutex);
        stored.insert(kOrderKey, QStringLiteral("[2,1,9]"));
    }
    test::LogCapture capture;
    const int before = fetches();
    notify(QStringLiteral(R"({"key":"/admin/userdirectory","last_time":%1})").arg(ownTime));
    notify(QStringLiteral(R"({"key":"/admin/config/scan","last_time":1})"));
    EXPECT_EQ(fetches(), before);
    // The map now holds [2,1,9], but the in-memory order stays [1,2] because neither notice
    // reloaded it.
    EXPECT_EQ(feature->directoryOrder(), (QList<quint64>{1, 2}));
    EXPECT_FALSE(capture.contains(4297));

    // One millisecond past the own write counts as another instance's change: the list reloads to
    // [2,1,9] and entry 4297 logs the payload.
    notify(QStringLiteral(R"({"key":"/admin/userdirectory","last_time":%1})").arg(ownTime + 1));
    EXPECT_EQ(feature->directoryOrder(), (QList<quint64>{2, 1, 9}));
    ASSERT_TRUE(capture.contains(4297));
    EXPECT_TRUE(capture.find(4297)->field("payloadMap").contains(QStringLiteral("last_time")));

    // An empty payload logs entry 4296 with the event name.
    notify(QString());
    ASSERT_TRUE(capture.contains(4296));
    EXPECT_EQ(capture.find(4296)->field("event"), QStringLiteral("on_param_changed"));
}

TEST_F(DirectoryFeatureTest, AFailedReloadKeepsTheOrderAndTheNextAddSavesItWhole)
{
    startWithOrder(QStringLiteral("[1,2]"));
    // Without the hook no answer comes from the map, so the fetch fails as set below.
    fake().setInvokeHook(nullptr);
    fake().setFailure(kFetch, -1, QStringLiteral("connection lost"));
    fake().deliver({{"event", "on_param_changed"}, {"payload", R"({"key":"/admin/userdirectory","last_time":1})"}});
    // The failed reload leaves the in-memory order as it was.
    EXPECT_EQ(feature->directoryOrder(), (QList<quint64>{1, 2}));

    fake().setResults(QStringLiteral("setup.addDirectory"), cell(3));
    QString error;
    ASSERT_EQ(feature->addDirectory(UserDirectory::fromLocalMap({{"name", "c"}, {"type", "Local"}}), error), 3u);
    // The next add saves the whole in-memory list plus the new id, "[1,2,3]".
    EXPECT_EQ(fake().calls(kUpdateParam).constLast().arguments.toList().value(1).toString(), QStringLiteral("[1,2,3]"));
}

TEST_F(DirectoryFeatureTest, ALostConnectionOnlyDropsTheCachedOrder)
{
    startWithOrder(QStringLiteral("[1]"));
    ASSERT_EQ(params.fetchParameter(kOrderKey), QStringLiteral("[1]"));
    {
        QMutexLocker lock(&storedMutex);
        stored.insert(kOrderKey, QStringLiteral("[1,5]"));
    }
    // On a lost connection the in-memory order is not reloaded; it stays [1].
    fake().deliver({{"event", "on_lost_connection"}});
    EXPECT_EQ(feature->directoryOrder(), (QList<quint64>{1}));
    // The cached parameter was dropped, so the next fetch reads the newer [1,5] from the map.
    EXPECT_EQ(params.fetchParameter(kOrderKey), QStringLiteral("[1,5]"));
}

// Eight threads make five adds each, 40 in all. The hook answers each add from inside the call
// with the next atomic id, so ids 1 to 40 are each given once.
TEST_F(DirectoryFeatureTest, ConcurrentAddsAllReachTheSavedList)
{
    startWithOrder(QStringLiteral("[]"));
    std::atomic<int> nextId{1};
    // Each add gets its own id, answered from inside the call.
    fake().setInvokeHook([&](const test::FakeCall &call) {
        if (call.command == QLatin1String("setup.addDirectory"))
            fake().queueAnswer(call.command, {{"rc", 0}, {"output", QVariantMap{{"results", cell(nextId++)}}}});
        keepParameters(call);
    });
    constexpr int kThreads = 8;
    constexpr int kAddsPerThread = 5;
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(QThread::create([&, t] {
            for (int i = 0; i < kAddsPerThread; ++i) {
                QString error;
                feature->addDirectory(
                    UserDirectory::fromLocalMap({{"name", QStringLiteral("d%1-%2").arg(t).arg(i)}, {"type", "Local"}}),
                    error);
            }
        }));
        threads.back()->start();
    }
    for (auto &thread : threads)
        ASSERT_TRUE(thread->wait(30000));

    QList<quint64> order = feature->directoryOrder();
    std::sort(order.begin(), order.end());
    QList<quint64> all;
    for (quint64 id = 1; id <= kThreads * kAddsPerThread; ++id)
        all << id;
    // Once sorted, the in-memory order must hold every id from 1 to 40.
    EXPECT_EQ(order, all);
    // The last save holds every id, whichever thread made it.
    const QJsonArray saved = QJsonDocument::fromJson(storedParameter(kOrderKey).toUtf8()).array();
    // The last saved list must also hold all 40 ids, so no save may overwrite the list with an
    // older one that lacks ids.
    EXPECT_EQ(saved.size(), kThreads * kAddsPerThread);
}

// Requests for any other entity type, including type numbers 0 and 7, throw the same message and
// send no command.
TEST_F(DirectoryFeatureTest, RequestsOfAnotherEntityTypeThrow)
{
    startWithOrder(QStringLiteral("[]"));
    fake().reset();
    QString error;
    const std::function<void()> calls[] = {
        [&] { feature->getEntity(vrk::rest::EntityRole, 1); },
        [&] { feature->removeEntity(vrk::rest::EntityUser, 1, QString()); },
        [&] { feature->listEntities(vrk::rest::EntityZone); },
        [&] { feature->createEntity(0, {}, error, QString()); },
        [&] { feature->modifyEntity(7, 1, {}, error, QString()); },
    };
    for (const auto &call : calls) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const vrk::Exception &e) {
            EXPECT_EQ(e.message(), QStringLiteral("Invalid entity type requested"));
        }
    }
    EXPECT_TRUE(fake().calls().isEmpty());
}

// Each refused request overwrites the preset "left over" with its error word and logs it at info
// level in category common.rest.db. It sends only reads and leaves the order at [1].
TEST_F(DirectoryFeatureTest, RefusedRequestsWriteNothingAndLogTheirWord)
{
    startWithOrder(QStringLiteral("[1]"));
    fake().setResults(QStringLiteral("setup.getDirectoryById"),
                      QVariantList{row(1, "LOCAL", "Local", R"({"lockout_attempts":3,"lockout_timeout":300000})")});
    const struct
    {
        const char *title;
        std::function<bool(UserDirectoryFeature &, QString &)> request;
        QString word;
        quint64 log;
    } cases[] = {
        {"a new payload without a type",
         [](UserDirectoryFeature &f, QString &e) { return f.createDirectory(jsonMap(R"({"name": "x"})"), e) != 0; },
         "MISSING", 1851},
        {"a type name in lower case",
         [](UserDirectoryFeature &f, QString &e) {
             return f.createDirectory(jsonMap(R"({"name": "x", "type": "local"})"), e) != 0;
         },
         "INVALID", 1852},
        {"a type given by its number",
         [](UserDirectoryFeature &f, QString &e) {
             return f.createDirectory(jsonMap(R"({"name": "x", "type": 1})"), e) != 0;
         },
         "INVALID", 1852},
        {"a Local payload its validator refuses",
         [](UserDirectoryFeature &f, QString &e) {
             // fromLocalMap would take the absent lockout keys as 0, but the validator refuses the
             // payload with MISSING.
             return f.createDirectory(jsonMap(R"({"name": "x", "type": "Local"})"), e) != 0;
         },
         "MISSING", 1852},
        {"a change of a directory that cannot be read",
         [](UserDirectoryFeature &f, QString &e) { return f.modifyDirectory(70000, {{"enabled", false}}, e, true); },
         "NOTEXISTS", 1853},
        {"a change the stored type's validator refuses",
         [](UserDirectoryFeature &f, QString &e) {
             // A non-numeric lockout_attempts is refused as INVALID FORMAT by the Local validator
             // of the stored type.
             return f.modifyDirectory(1, {{"lockout_attempts", "many"}}, e, true);
         },
         "INVALID FORMAT", 1854},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        const int seen = fake().calls().size();
        test::LogCapture capture;
        QString error = QStringLiteral("left over");
        EXPECT_FALSE(c.request(*feature, error));
        EXPECT_EQ(error, c.word);
        const auto line = capture.find(c.log);
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(line->level, int(Log::LevelInfo));
        EXPECT_EQ(line->category, QStringLiteral("common.rest.db"));
        EXPECT_EQ(line->field(QStringLiteral("error")), c.word);
        // Only reads may follow a refusal: setup.get commands or parameter fetches.
        for (const auto &call : fake().calls().mid(seen))
            EXPECT_TRUE(call.command.startsWith(QLatin1String("setup.get")) || call.command == kFetch)
                << qPrintable(call.command);
    }
    EXPECT_EQ(feature->directoryOrder(), (QList<quint64>{1}));
}

// removeDirectory returns false in every case. Only the case that changes a row takes 5 out of the
// order and saves [1]. A failed command is logged as warning 4023, and no row changed leaves the
// order alone.
TEST_F(DirectoryFeatureTest, RemovalTakesTheIdOutOfTheOrderOnceTheDirectoryIsGone)
{
    const QString status = QStringLiteral("setup.updateDirectoryStatus");
    const struct
    {
        const char *title;
        quint64 id;
        QVariantMap answer;
        int statusCalls;
        bool warned;
        QList<quint64> order;
    } cases[] = {
        {"a failed command", 5, {{"rc", -1}, {"error", "broken"}}, 1, true, {1, 5}},
        {"no row changed", 5, {{"rc", 0}, {"output", QVariantMap{{"results", cell(0)}}}}, 1, false, {1, 5}},
        {"no row at all", 5, {{"rc", 0}, {"output", QVariantMap{{"results", QVariantList()}}}}, 1, false, {1, 5}},
        {"an id beyond 16 bits", 65536 + 5, {{"rc", 0}, {"output", QVariantMap{{"results", cell(1)}}}}, 0, false,
         {1, 5}},
        // Removed, but no user feature is registered to remove its users.
        {"users left behind", 5, {{"rc", 0}, {"output", QVariantMap{{"results", cell(1)}}}}, 1, false, {1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        // A fresh feature for each case, with the stored order [1,5] restored.
        startWithOrder(QStringLiteral("[1,5]"));
        // The fake is not reset between cases, so only status calls made after this count are
        // checked.
        const int seen = fake().calls(status).size();
        fake().setAnswer(status, c.answer);
        test::LogCapture capture;
        EXPECT_FALSE(feature->removeDirectory(c.id));
        const auto calls = fake().calls(status).mid(seen);
        ASSERT_EQ(calls.size(), c.statusCalls);
        if (!calls.isEmpty()) {
            // The status command gets id 5 as a quint16, followed by the bytes 0 and 1.
            EXPECT_EQ(calls[0].arguments.toList(), (QVariantList{QVariant::fromValue(quint16(5)),
                                                                 QVariant::fromValue(quint8(0)),
                                                                 QVariant::fromValue(quint8(1))}));
            EXPECT_EQ(argumentTypes(calls[0]), (std::vector<int>{QMetaType::UShort, QMetaType::UChar, QMetaType::UChar}));
        }
        const auto warning = capture.find(4023);
        EXPECT_EQ(warning.has_value(), c.warned);
        if (warning) {
            EXPECT_EQ(warning->level, int(Log::LevelWarning));
            EXPECT_EQ(warning->field(QStringLiteral("error")), QStringLiteral("broken"));
        }
        EXPECT_EQ(feature->directoryOrder(), c.order);
        QList<quint64> saved;
        // The order saved in the map must match the order held in memory.
        for (const QJsonValue &id : QJsonDocument::fromJson(storedParameter(kOrderKey).toUtf8()).array())
            saved.append(quint64(id.toInt()));
        EXPECT_EQ(saved, c.order);
    }
}

// Role ids are compared as numbers: "05" matches 5, and 5.5 matches nothing. In a role mapping,
// ids may be text or numbers in any values entry, and "50" or "15" do not match 5. The option name
// is compared with its case, and other options never count.
TEST(RoleUsedByDirectory, CountsRoleIdsByNumber)
{
    const struct
    {
        const char *title;
        const char *details;
        quint64 roleId;
        bool used;
    } cases[] = {
        {"no role block", R"({})", 5, false},
        {"an empty role block", R"({"role": {}})", 5, false},
        {"default role as a number", R"({"role": {"option": "default role", "details": {"default": 5}}})", 5, true},
        {"default role as text with a zero", R"({"role": {"option": "default role", "details": {"default": "05"}}})",
         5, true},
        {"another default role", R"({"role": {"option": "default role", "details": {"default": 6}}})", 5, false},
        {"a default role without details", R"({"role": {"option": "default role", "details": {}}})", 5, false},
        {"a fraction is no id", R"({"role": {"option": "default role", "details": {"default": 5.5}}})", 5, false},
        {"a mapping among several", R"({"role": {"option": "role mapping", "details": [
             {"claim": "g", "values": [{"value": "a", "role_ids": ["3"]},
                                       {"value": "b", "role_ids": ["4", "05"]}]}]}})",
         5, true},
        {"a mapping in numbers", R"({"role": {"option": "role mapping", "details": [
             {"values": [{"role_ids": [5]}]}]}})", 5, true},
        {"a mapping without the role", R"({"role": {"option": "role mapping", "details": [
             {"values": [{"role_ids": ["50", "15"]}]}, {}]}})", 5, false},
        {"another option", R"({"role": {"option": "everyone", "details": {"default": 5}}})", 5, false},
        {"the option's case matters", R"({"role": {"option": "Default Role", "details": {"default": 5}}})", 5, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(UserDirectoryFeature::roleUsedByDirectory(jsonMap(c.details), c.roleId), c.used) << c.title;
}

// Only directories in the order [1,2,3,4] are read, so row 5 is not counted. Local row 1 has a
// role block but is not single sign-on, so it is skipped. Role 7 appears twice in directory 2 yet
// counts once, so 7 gives 2, 8 gives 1 and 9 gives 0.
TEST_F(DirectoryFeatureTest, RoleCountsOnlyListedSingleSignOnDirectoriesOnceEach)
{
    startWithOrder(QStringLiteral("[1,2,3,4]"));
    const QString mapping = QStringLiteral(R"({"sp":{},"role":{"option":"role mapping","details":[
        {"values":[{"role_ids":["7"]},{"role_ids":["7","8"]}]}]}})");
    const QString byDefault = QStringLiteral(R"({"sp":{},"role":{"option":"default role","details":{"default":7}}})");
    // The role block is read only for single sign-on directories.
    const QString local =
        QStringLiteral(R"({"lockout_timeout":0,"role":{"option":"default role","details":{"default":7}}})");
    fake().setResults(QStringLiteral("setup.listAllDirectories"),
                      QVariantList{row(1, "L", "Local", local), row(2, "M", kOidc, mapping),
                                   row(3, "D", "Security Assertion Markup Language (SAML)", byDefault),
                                   row(5, "UNLISTED", kOidc, byDefault)});
    EXPECT_EQ(feature->countDirectoriesUsingRole(7), 2);
    EXPECT_EQ(feature->countDirectoriesUsingRole(8), 1);
    EXPECT_EQ(feature->countDirectoriesUsingRole(9), 0);
    // The settings are only the role blocks of directories 2 and 3, in listing order, with sp left
    // out.
    const QList<QVariantMap> settings = feature->listSsoRoleSettings();
    ASSERT_EQ(settings.size(), 2);
    EXPECT_EQ(jsonText(settings[0]), jsonText(jsonMap(R"({"role":{"option":"role mapping","details":[
        {"values":[{"role_ids":["7"]},{"role_ids":["7","8"]}]}]}})")));
    EXPECT_EQ(jsonText(settings[1]), jsonText(jsonMap(R"({"role":{"option":"default role","details":{"default":7}}})")));
}

// The role feature refuses to disable a role while a holder read failed, so
// a failed listing must not look like an empty one.
TEST_F(DirectoryFeatureTest, AFailedListingIsToldFromAnEmptyOne)
{
    startWithOrder(QStringLiteral("[2]"));
    const QString byDefault = QStringLiteral(R"({"sp":{},"role":{"option":"default role","details":{"default":7}}})");
    const struct
    {
        const char *title;
        QVariantMap answer;
        bool ok;
        int listed;
    } cases[] = {
        {"listed", {{"rc", 0}, {"output", QVariantMap{{"results", QVariantList{row(2, "D", kOidc, byDefault)}}}}},
         true, 1},
        {"none", {{"rc", 0}, {"output", QVariantMap{{"results", QVariantList()}}}}, true, 0},
        {"failed", {{"rc", -1}, {"error", "broken"}}, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        fake().setAnswer(QStringLiteral("setup.listAllDirectories"), c.answer);
        // Each flag starts as the opposite of the expected value, which shows that every call
        // writes it. An empty listing gives true with 0, and a failed one gives false with 0.
        bool ok = !c.ok;
        EXPECT_EQ(feature->listAllDirectories(&ok).size(), c.listed);
        EXPECT_EQ(ok, c.ok);
        ok = !c.ok;
        EXPECT_EQ(feature->listSsoRoleSettings(&ok).size(), c.listed);
        EXPECT_EQ(ok, c.ok);
        ok = !c.ok;
        EXPECT_EQ(feature->countDirectoriesUsingRole(7, &ok), c.listed);
        EXPECT_EQ(ok, c.ok);
    }
}

} // namespace
