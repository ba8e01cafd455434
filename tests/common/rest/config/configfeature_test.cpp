// The entity feature base through a small in-memory feature: the audit of
// each change, the key file kept in step with the database copy, and the
// set-up and look-up of features through the settings store.

#include "common/base/exception.h"
#include "common/log/qstring_printer.h"
#include "common/rest/config/configdb_fixture.h"
#include "common/rest/config/configfeature.h"
#include "common/sql/dbschemas.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <functional>
#include <sys/stat.h>

namespace {

using test::cell;
using vrk::rest::ConfigFeature;

// Command names as the fake database records them; the tests answer these calls and count them by
// these names.
const QString kGetSecret = QStringLiteral("setup.getSecret");
const QString kSetSecret = QStringLiteral("setup.setSecret");
const QString kFetch = QStringLiteral("setup.fetchSharedParameter");

// Entities in a map; an entity's "directory_id" is shown with a "directory"
// sub-map naming the directory, as the directory-aware features do.
class MemoryFeature : public ConfigFeature
{
    Q_OBJECT

public:
    // The key path goes into m_keyPath, which this class does not declare and so inherits;
    // encryption is off unless asked, so most tests involve no key file.
    explicit MemoryFeature(bool encryption = false, const QString &keyPath = QString()) : m_encryption(encryption)
    {
        m_keyPath = keyPath;
    }
    // FeatureWithoutEncryptionNeverTouchesAKeyFile shows that with false, set-up fetches and
    // stores no secret and creates no file.
    bool encryptionEnabled() const override { return m_encryption; }

    // Public so each test can seed entities, directory names and the next id before calling the
    // base's create, modify and remove.
    QMap<quint64, QVariantMap> entities;
    QMap<quint64, QString> directories;
    quint64 nextId = 1;

protected:
    // Copies the stored map and adds the directory sub-map only for a known directory id; entity 2
    // in the audit test has directory 7, which is unknown, so it comes back as stored.
    QVariantMap doGetEntity(int, quint64 id) override
    {
        QVariantMap entity = entities.value(id);
        const quint64 directory = entity.value("directory_id").toULongLong();
        if (directories.contains(directory))
            entity.insert("directory", QVariantMap{{"name", directories.value(directory)}});
        return entity;
    }
    // True only when the id was present, so removing id 9 reports failure.
    bool doRemoveEntity(int, quint64 id) override { return entities.remove(id) > 0; }
    QVariantList doListEntities(int) override
    {
        QVariantList list;
        for (const QVariantMap &e : qAsConst(entities))
            list << e;
        return list;
    }
    // A name of "refused" fails with "UNIQUE" and id 0 and stores nothing; otherwise the map goes
    // under nextId, which then moves on, so with nextId 3 the first create returns 3.
    quint64 doCreateEntity(int, const QVariantMap &data, QString &error) override
    {
        if (data.value("name") == "refused") {
            error = QStringLiteral("UNIQUE");
            return 0;
        }
        entities.insert(nextId, data);
        return nextId++;
    }
    // Merges the given keys into the stored map and keeps the keys not given; an unknown id fails
    // with "NOTEXISTS".
    bool doModifyEntity(int, quint64 id, const QVariantMap &data, QString &error) override
    {
        if (!entities.contains(id)) {
            error = QStringLiteral("NOTEXISTS");
            return false;
        }
        for (auto it = data.constBegin(); it != data.constEnd(); ++it)
            entities[id].insert(it.key(), it.value());
        return true;
    }

private:
    bool m_encryption;
};

class FeatureTest : public test::ConfigDbFixture
{
protected:
    FeatureTest() : ConfigDbFixture(4) {}

    // Each test starts with no recorded calls and with the setup schema version as the answer to
    // the version query, which is the first call the SetFeatures test expects.
    void SetUp() override
    {
        ConfigDbFixture::SetUp();
        fake().reset();
        fake().setResults(QStringLiteral("utils.getSchemaVersion"), cell(vrk::sql::schemaVersion::setup));
    }
};

TEST_F(FeatureTest, ChangesNamingAUserAreAudited)
{
    using vrk::rest::EntityRole;
    using vrk::rest::EntityUser;
    // Each case runs one operation on a fresh feature, then checks its result text, the fixture's
    // audit records and the 1117 and 1118 log lines.
    struct Case
    {
        const char *title;
        std::function<QString(MemoryFeature &)> run; // the operation's result as text
        QString result;
        QStringList records;
        QStringList lines; // "id type item user" of 1117 and 1118
    };
    QString error;
    // The password begins with "canary", so the check at the end of each case catches any part of
    // it reaching the log.
    const QVariantMap carol{{"name", "carol"}, {"password", "canary-pw"}, {"directory_id", 2}};
    // Records read "type|action|user|changes"; each change names the entity (its name, else its
    // id) and the key, with the old and new values; directory ids show directory names, the
    // password shows "***" on both sides, and an empty user records nothing.
    const Case cases[] = {
        {"create with a user",
         [&](MemoryFeature &f) { return QString::number(f.createEntity(EntityUser, carol, error, "admin")); }, "3",
         {R"(user|create|admin|[["carol directory_id",null,"lab"],["carol name",null,"carol"],)"
          R"(["carol password","***","***"]])"},
         {"1118 user carol admin"}},
        {"create without a user",
         [&](MemoryFeature &f) { return QString::number(f.createEntity(EntityUser, carol, error, "")); }, "3", {}, {}},
        {"refused create",
         [&](MemoryFeature &f) {
             return QString::number(f.createEntity(EntityUser, {{"name", "refused"}}, error, "admin")) + " " + error;
         },
         "0 UNIQUE", {}, {}},
        {"rename under the old name",
         [&](MemoryFeature &f) { return QVariant(f.modifyEntity(EntityUser, 1, {{"name", "robert"}}, error, "admin")).toString(); },
         "true", {R"(user|edit|admin|[["bob name","bob","robert"]])"}, {}},
        {"reference by the names it points to",
         [&](MemoryFeature &f) { return QVariant(f.modifyEntity(EntityUser, 1, {{"directory_id", 2}}, error, "admin")).toString(); },
         "true", {R"(user|edit|admin|[["bob directory_id","corp","lab"]])"}, {}},
        {"reference without names is not recorded",
         [&](MemoryFeature &f) { return QVariant(f.modifyEntity(EntityUser, 1, {{"zone_id", 5}}, error, "admin")).toString(); },
         "true", {}, {}},
        {"key new to the entity has no old value",
         [&](MemoryFeature &f) { return QVariant(f.modifyEntity(EntityUser, 1, {{"phone", "123"}}, error, "admin")).toString(); },
         "true", {R"(user|edit|admin|[["bob phone",null,"123"]])"}, {}},
        {"entity without a name goes by its id",
         [&](MemoryFeature &f) { return QVariant(f.modifyEntity(EntityRole, 2, {{"email", "x"}}, error, "admin")).toString(); },
         "true", {R"(role|edit|admin|[["2 email",null,"x"]])"}, {}},
        {"failed modify",
         [&](MemoryFeature &f) { return QVariant(f.modifyEntity(EntityUser, 9, {{"name", "x"}}, error, "admin")).toString(); },
         "false", {}, {}},
        {"remove with a user",
         [&](MemoryFeature &f) { return QVariant(f.removeEntity(EntityUser, 1, "admin")).toString(); }, "true",
         {R"(user|delete|admin|[["bob","",""]])"}, {"1117 user bob admin"}},
        {"remove of an entity without a name",
         [&](MemoryFeature &f) { return QVariant(f.removeEntity(EntityRole, 2, "admin")).toString(); }, "true",
         {R"(role|delete|admin|[["2","",""]])"}, {"1117 role 2 admin"}},
        {"remove without a user",
         [&](MemoryFeature &f) { return QVariant(f.removeEntity(EntityUser, 1, "")).toString(); }, "true", {}, {}},
        {"failed remove",
         [&](MemoryFeature &f) { return QVariant(f.removeEntity(EntityUser, 9, "admin")).toString(); }, "false", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        // A fresh feature and fresh entities, directories and nextId for each case, because the
        // operations change them.
        MemoryFeature feature;
        feature.setup(&manager, &params, &db);
        feature.entities = {{1, {{"name", "bob"}, {"directory_id", 1}, {"email", "b@x"}}}, {2, {{"directory_id", 7}}}};
        feature.directories = {{1, "corp"}, {2, "lab"}};
        feature.nextId = 3;
        // Reset after set-up, so the calls set-up made do not mix with those of the operation.
        fake().reset();
        // The lambdas capture error by reference, so it is cleared here for each case; the refused
        // case appends it to its result.
        error.clear();
        test::LogCapture capture;

        EXPECT_EQ(c.run(feature), c.result);
        EXPECT_EQ(audits(), c.records);
        QStringList lines;
        // Only ids 1117 and 1118 are checked: removals give 1117 and creations 1118, each with
        // exactly the type, item and user fields; modifications log neither.
        for (const test::LogEntry &e : capture.entries()) {
            if (e.id != 1117 && e.id != 1118)
                continue;
            EXPECT_EQ(e.level, Log::LevelInfo);
            EXPECT_EQ(e.category, QStringLiteral("audit.config"));
            EXPECT_EQ(e.message, e.id == 1117 ? QStringLiteral("Configuration entity removed")
                                              : QStringLiteral("Configuration entity created"));
            ASSERT_EQ(e.fields.size(), 3);
            lines << QStringLiteral("%1 %2 %3 %4").arg(e.id).arg(e.field("type"), e.field("item"), e.field("user"));
        }
        EXPECT_EQ(lines, c.lines);
        // On failure, prints the whole log so the spot where the password text appeared can be
        // seen.
        EXPECT_FALSE(capture.joined().contains(QStringLiteral("canary"))) << capture.joined().toStdString();
    }
}

TEST(ConfigFeatureNames, IdentifiersAndTypeTexts)
{
    // Two consecutive ids must differ, and each must be exactly 32 lowercase hex characters.
    const QString a = ConfigFeature::generateId();
    const QString b = ConfigFeature::generateId();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(a).hasMatch()) << a.toStdString();
    EXPECT_NE(a, b);

    QStringList texts;
    // Runs one past each end of the known types; -1 and 8 both give empty text, 0 gives "invalid"
    // and 1 to 7 give the entity kinds.
    for (int type = -1; type <= 8; ++type)
        texts << ConfigFeature::typeText(type);
    EXPECT_EQ(texts, (QStringList{"", "invalid", "user", "role", "zone", "rule", "workflow", "directory", "report", ""}));
}

TEST_F(FeatureTest, FeatureWithoutEncryptionNeverTouchesAKeyFile)
{
    QTemporaryDir dir;
    const QString keyPath = dir.filePath(QStringLiteral("config.db.sqlite.key"));
    // A key path is given, yet with encryption off set-up must not create the file.
    MemoryFeature feature(false, keyPath);
    feature.setup(&manager, &params, &db);
    EXPECT_TRUE(fake().calls(kGetSecret).isEmpty());
    EXPECT_TRUE(fake().calls(kSetSecret).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(keyPath));

    // Each call must throw vrk::Exception with its own message; reaching ADD_FAILURE means the
    // call returned normally.
    try {
        feature.encrypt(QStringLiteral("x"));
        ADD_FAILURE() << "encrypt did not throw";
    } catch (const vrk::Exception &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Trying to encrypt when encryption is disabled"));
    }
    try {
        feature.decrypt(QByteArray("x"));
        ADD_FAILURE() << "decrypt did not throw";
    } catch (const vrk::Exception &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Trying to decrypt when encryption is disabled"));
    }
}

// The key file at the end of set-up, by what the database holds and what
// the file held before. The database copy wins when it is a whole key;
// otherwise the file stays and is published only when the database had none.
class KeyFileTest : public FeatureTest
{
protected:
    // Builds a key of KeyFileLength bytes that depends only on the seed, so 'd', 'f' and 't' give
    // distinct, repeatable keys for the database copy, the file and another instance.
    static QByteArray key(char seed)
    {
        QByteArray k;
        for (int i = 0; i < vrk::PasswordKey::KeyFileLength; ++i)
            k += char(seed * 31 + i * 7 + 1);
        return k;
    }
    // Returns an empty array when the path cannot be opened for reading.
    static QByteArray read(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Writes the whole content, then sets Qt permission flags: 0x6000 is owner read and write
    // (mode 0600), and 0x6644 also lets group and others read (mode 0644); false if any step
    // fails.
    static bool put(const QString &path, const QByteArray &content, int mode)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.flush()
            && QFile::setPermissions(path, QFileDevice::Permissions(mode));
    }
    // Uses lstat, so a link is examined itself and not its target; keeps only the permission bits,
    // and 0 means the path could not be examined.
    static unsigned mode(const QString &path)
    {
        struct stat st;
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
    }
    // Whether the feature enciphers as a cipher loaded with the key does.
    static bool usesKey(const MemoryFeature &feature, const QByteArray &k)
    {
        // Loads the key into a separate PasswordKey through an owner-only file and compares the
        // ciphertexts of one text with non-ASCII characters; they can only be equal if the same
        // text under the same key always gives the same bytes.
        QTemporaryDir dir;
        if (!put(dir.filePath("k"), k, 0x6000))
            return false;
        vrk::PasswordKey reference;
        reference.setKeyFile(dir.filePath("k"));
        return feature.encrypt(QStringLiteral("probe Grüße")) == reference.encrypt(QStringLiteral("probe Grüße"));
    }
    // Collects the key-file warning ids (4329 to 4332 and 7340) and skips all others; for each, it
    // checks the level, the category, the message and fields for that id, and that the secret
    // appears only as "***".
    static QSet<quint64> keyLogIds(const test::LogCapture &capture)
    {
        QSet<quint64> ids;
        for (const test::LogEntry &e : capture.entries()) {
            if ((e.id < 4329 || e.id > 4332) && e.id != 7340)
                continue;
            ids.insert(e.id);
            EXPECT_EQ(e.level, Log::LevelWarning);
            EXPECT_EQ(e.category, QStringLiteral("common.rest.db"));
            if (e.id == 4330) {
                EXPECT_EQ(e.field("secretFromDb"), QStringLiteral("***"));
            }
            // Every key-file warning says why, or the operator has nothing
            // to act on.
            if (e.id >= 4329 && e.id <= 4331) {
                EXPECT_EQ(e.message, e.id == 4330 ? QStringLiteral("Can not write to secret file")
                                                  : QStringLiteral("Can not open secret file"));
                EXPECT_FALSE(e.field("m_keyPath").isEmpty());
                EXPECT_FALSE(e.field("error").isEmpty()) << e.id;
            }
            if (e.id == 4332) {
                EXPECT_EQ(e.fields, (Log::LogFields{{"secret", "***"}}));
            }
            if (e.id == 7340) {
                EXPECT_EQ(e.message, QStringLiteral("Secret file was open to other accounts, its key was exposed"));
                EXPECT_FALSE(e.field("m_keyPath").isEmpty());
                EXPECT_EQ(e.field("reason"), QStringLiteral("other accounts may open it (mode 0644)"));
            }
        }
        return ids;
    }
};

TEST_F(KeyFileTest, DatabaseCopyAndFileEndInStep)
{
    enum Copy { Good, Absent, NotItsBase64, WrongLength };
    // Folder: a folder stands at the key path, which no one can read or
    // replace, root included.
    // WholeOpen: a whole key file that other accounts may read.
    enum File { Missing, Short, Whole, NoFolder, Folder, WholeOpen };
    // What stands at the key path afterwards: the copy's key, the file's key, a newly made key,
    // nothing, or the folder.
    enum Result { DbKey, FileKey, FreshKey, NoFile, FolderKept };
    // The keys the cipher ends with: the copy's, the file's, fresh ones
    // held only in memory, or none (it refuses to run).
    enum Cipher { AsCopy, AsFile, InMemory, NoKeys };
    struct Case
    {
        Copy copy;
        File file;
        Result result;
        Cipher cipher;
        bool published;
        QSet<quint64> logs;
    };
    // Each row gives the copy and the file, then the expected path content, the cipher's keys,
    // whether the key was stored in the database, and the warnings; a good copy always sets the
    // cipher, a bad copy is never replaced in the database and logs 4330, and with no copy the key
    // is published only when it reached the file.
    const Case cases[] = {
        {Good, Missing, DbKey, AsCopy, false, {}},
        {Good, Short, DbKey, AsCopy, false, {}},
        {Good, Whole, DbKey, AsCopy, false, {}},
        {Good, NoFolder, NoFile, AsCopy, false, {4329, 4330}},
        {Good, Folder, FolderKept, AsCopy, false, {4331}},
        // Told, and the file made private; the key goes on.
        {Good, WholeOpen, DbKey, AsCopy, false, {7340}},
        {Absent, Missing, FreshKey, AsFile, true, {}},
        {Absent, Short, FreshKey, AsFile, true, {}},
        {Absent, Whole, FileKey, AsFile, true, {}},
        {Absent, NoFolder, NoFile, InMemory, false, {4331}},
        {Absent, Folder, FolderKept, NoKeys, false, {4331}},
        {Absent, WholeOpen, FileKey, AsFile, true, {7340}},
        {NotItsBase64, WholeOpen, FileKey, AsFile, false, {4330, 7340}},
        {NotItsBase64, Missing, FreshKey, AsFile, false, {4330}},
        {NotItsBase64, Short, FreshKey, AsFile, false, {4330}},
        {NotItsBase64, Whole, FileKey, AsFile, false, {4330}},
        {NotItsBase64, Folder, FolderKept, NoKeys, false, {4330, 4331}},
        {WrongLength, Missing, FreshKey, AsFile, false, {4330}},
        {WrongLength, Short, FreshKey, AsFile, false, {4330}},
        {WrongLength, Whole, FileKey, AsFile, false, {4330}},
    };
    // Two different keys, so the checks can tell whose key the file and the cipher end with.
    const QByteArray dbKey = key('d');
    const QByteArray fileKey = key('f');
    // Indexed by Copy; the Absent entry is never sent, because an absent copy is answered with no
    // rows at all, and WrongLength is valid Base64 of only 16 bytes.
    const QString copies[] = {
        QString::fromLatin1(dbKey.toBase64()),
        QString(),
        // Decodes to the whole key with a stray character left over: not
        // the key's Base64 text.
        QString::fromLatin1(dbKey.toBase64()) + QLatin1Char('A'),
        QString::fromLatin1(dbKey.left(16).toBase64()),
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "copy " << c.copy << " file " << c.file);
        QTemporaryDir dir;
        // A path inside a folder that does not exist, so the file can be neither read nor created.
        const QString keyPath = c.file == NoFolder ? dir.filePath("absent/key") : dir.filePath("key");
        // "short" is five bytes, less than a key, and starts at 0644; it must end as a fresh
        // owner-only key.
        if (c.file == Short) {
            ASSERT_TRUE(put(keyPath, "short", 0x6644));
        }
        if (c.file == Whole) {
            ASSERT_TRUE(put(keyPath, fileKey, 0x6000));
        }
        if (c.file == WholeOpen) {
            ASSERT_TRUE(put(keyPath, fileKey, 0x6644));
        }
        // An entry with a long name makes the folder pass for a whole key
        // file by its size on any file system.
        if (c.file == Folder) {
            ASSERT_TRUE(QDir().mkpath(keyPath + "/an-entry-whose-name-is-longer-than-a-key"));
        }
        fake().reset();
        fake().setResults(QStringLiteral("utils.getSchemaVersion"), cell(vrk::sql::schemaVersion::setup));
        // An absent copy gets an empty result list instead of a row holding a value.
        fake().setResults(kGetSecret, c.copy == Absent ? QVariantList() : QVariantList{copies[c.copy]});
        test::LogCapture capture;

        MemoryFeature feature(true, keyPath);
        // No case may throw; even with a folder in the way, set-up goes on with the copy's keys,
        // keys in memory, or none.
        ASSERT_NO_THROW(feature.setup(&manager, &params, &db));

        // A folder is told as such, once, whatever the database holds.
        if (c.file == Folder) {
            QStringList told;
            for (const test::LogEntry &e : capture.entries()) {
                if (e.id == 4331)
                    told << e.field("m_keyPath") + ": " + e.field("error");
            }
            EXPECT_EQ(told, QStringList{keyPath + ": it is a folder"});
        }
        // Read after set-up; a folder or a file that does not exist reads as empty.
        const QByteArray file = read(keyPath);
        switch (c.result) {
        case DbKey:
            EXPECT_EQ(file, dbKey);
            break;
        case FileKey:
            EXPECT_EQ(file, fileKey);
            break;
        // A fresh key has full length and is neither the database's key nor the leftover short
        // content.
        case FreshKey:
            EXPECT_EQ(file.size(), vrk::PasswordKey::KeyFileLength);
            EXPECT_NE(file, dbKey);
            EXPECT_NE(file.left(5), QByteArray("short"));
            break;
        case NoFile:
            EXPECT_FALSE(QFileInfo::exists(keyPath));
            break;
        case FolderKept:
            EXPECT_TRUE(QFileInfo(keyPath).isDir());
            break;
        }
        // Every key file left at the path ends owner-only, including the short and open ones that
        // started at 0644.
        if (c.result != NoFile && c.result != FolderKept) {
            EXPECT_EQ(mode(keyPath), 0600u);
        }
        // No file holds the in-memory keys, so only a round trip can show them; with no keys, both
        // directions throw.
        switch (c.cipher) {
        case AsCopy:
            EXPECT_TRUE(usesKey(feature, dbKey));
            break;
        case AsFile:
            EXPECT_TRUE(usesKey(feature, file));
            break;
        case InMemory:
            EXPECT_EQ(feature.decrypt(feature.encrypt(QStringLiteral("probe"))), QStringLiteral("probe"));
            break;
        case NoKeys:
            EXPECT_THROW(feature.encrypt(QStringLiteral("probe")), vrk::Exception);
            EXPECT_THROW(feature.decrypt(QByteArray("probe")), vrk::Exception);
            break;
        }
        // At most one store of the secret, under kSecretKey with the Base64 of the file as it
        // ends, so the database copy then matches the file.
        const auto published = fake().calls(kSetSecret);
        ASSERT_EQ(published.size(), c.published ? 1 : 0);
        if (c.published) {
            EXPECT_EQ(published[0].arguments,
                      QVariant(QVariantList{ConfigFeature::kSecretKey, QString::fromLatin1(file.toBase64())}));
        }
        EXPECT_EQ(keyLogIds(capture), c.logs);
        // No log entry may contain the first 12 characters of the good copy's Base64, which would
        // show key text.
        EXPECT_FALSE(capture.joined().contains(copies[Good].left(12))) << "no key text in the log";
    }
}

// Their key is used even when the file cannot take it: a folder planted at
// the key path while ours was being published.
TEST_F(KeyFileTest, KeyPublishedFirstByAnotherInstanceIsTaken)
{
    struct Case
    {
        const char *title;
        bool fileTakesIt;
        QSet<quint64> logs;
    };
    // In the second case the key path becomes a folder during the store call, so writing their key
    // into the file fails with 4330, yet the cipher still uses it.
    const Case cases[] = {
        {"file replaced", true, {}},
        {"file cannot take it", false, {4330}},
    };
    const QByteArray theirs = key('t');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        QTemporaryDir dir;
        const QString keyPath = dir.filePath("key");
        fake().reset();
        fake().setResults(QStringLiteral("utils.getSchemaVersion"), cell(vrk::sql::schemaVersion::setup));
        // The queued empty answer is meant for the first secret fetch, so set-up sees no copy and
        // publishes its own; the later fetch gets theirs.
        fake().queueAnswer(kGetSecret, {{"rc", 0}, {"output", QVariantMap{{"results", QVariantList()}}}});
        fake().setResults(kGetSecret, QVariantList{QString::fromLatin1(theirs.toBase64())});
        if (!c.fileTakesIt)
            fake().setInvokeHook([&](const test::FakeCall &call) {
                if (call.command == kSetSecret) {
                    EXPECT_TRUE(QFile::remove(keyPath) && QDir().mkpath(keyPath + "/entry"));
                }
            });
        test::LogCapture capture;

        MemoryFeature feature(true, keyPath);
        feature.setup(&manager, &params, &db);
        // The hook captures keyPath by reference, and keyPath ends with this iteration, so the
        // hook is removed before any later call.
        fake().setInvokeHook(nullptr);

        const auto published = fake().calls(kSetSecret);
        ASSERT_EQ(published.size(), 1);
        // What was published is this feature's fresh key, not theirs.
        EXPECT_NE(published[0].arguments.toList().value(1).toString(), QString::fromLatin1(theirs.toBase64()));
        if (c.fileTakesIt) {
            EXPECT_EQ(read(keyPath), theirs);
        }
        // Their key is used in both cases, whether or not the file ends up holding it.
        EXPECT_TRUE(usesKey(feature, theirs));
        EXPECT_EQ(keyLogIds(capture), c.logs);
    }
}

TEST_F(KeyFileTest, FailedPublishIsLoggedWithoutTheKey)
{
    QTemporaryDir dir;
    const QString keyPath = dir.filePath("key");
    // A whole owner-only key file and no database copy, so set-up tries to publish the file's key
    // and the failing store refuses it.
    ASSERT_TRUE(put(keyPath, key('f'), 0x6000));
    fake().setResults(kGetSecret, QVariantList());
    fake().setFailure(kSetSecret, -1, QStringLiteral("connection lost"));
    test::LogCapture capture;

    MemoryFeature feature(true, keyPath);
    feature.setup(&manager, &params, &db);

    // The failure gives only 4332, whose single field shows the secret as "***"; the file and the
    // cipher keep the file's key.
    EXPECT_EQ(keyLogIds(capture), QSet<quint64>{4332});
    EXPECT_EQ(read(keyPath), key('f'));
    EXPECT_TRUE(usesKey(feature, key('f')));
    EXPECT_FALSE(capture.joined().contains(QString::fromLatin1(key('f').toBase64())));
}

// A key file of this account that others may only read is told (7340) and
// made private with its key; one someone else may have written (others may
// change it, another account's, a link) stops the set-up naming the file
// with its owner and mode, before the database is asked or the file (or
// what a link points to) is touched, whatever the database holds.
TEST_F(KeyFileTest, KeyFileSomeoneElseMayHaveWrittenStopsTheSetup)
{
    // The refusal messages name this account by its effective uid.
    const QString self = QString::number(::geteuid());
    const QByteArray theirs = key('t');
    struct Case
    {
        const char *title;
        mode_t mode;
        uid_t owner;     // 0: this account
        bool link;       // a link to a file of that mode and owner
        bool dangling;   // a link to nothing
        QString refusal; // null: kept, told as exposed with this mode
        const char *exposedMode;
    };
    // Files of this account that group or others may only read are kept with a single 7340; any
    // write access for others, another owner, or a link, dangling or not, is refused, and the
    // message gives the owner uid and the octal mode.
    const Case cases[] = {
        {"group may read", 0640, 0, false, false, QString(), "0640"},
        {"others may read", 0604, 0, false, false, QString(), "0604"},
        {"all may write", 0666, 0, false, false, "other accounts may change it (owner user " + self + ", mode 0666)",
         nullptr},
        {"group may write", 0620, 0, false, false, "other accounts may change it (owner user " + self + ", mode 0620)",
         nullptr},
        {"others may write", 0602, 0, false, false, "other accounts may change it (owner user " + self + ", mode 0602)",
         nullptr},
        {"another account's private file", 0600, 65534, false, false,
         "it belongs to user 65534, not to user " + self + " (mode 0600)", nullptr},
        {"another account's readable file", 0644, 65534, false, false,
         "it belongs to user 65534, not to user " + self + " (mode 0644)", nullptr},
        {"link to a private file", 0600, 0, true, false, "it is a symbolic link", nullptr},
        {"dangling link", 0600, 0, true, true, "it is a symbolic link", nullptr},
    };
    for (const Case &c : cases) {
        // Every case runs with and without a database copy, since the outcome must not depend on
        // it.
        for (const bool copy : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.title << (copy ? ", database copy" : ", no database copy"));
            // Only root can give a file away.
            if (c.owner != 0 && ::geteuid() != 0)
                continue;
            QTemporaryDir dir;
            QTemporaryDir elsewhere;
            const QString keyPath = dir.filePath("key");
            // A link's target goes in a second folder, so the target is never at the key path
            // itself.
            const QString file = c.link ? elsewhere.filePath("target") : keyPath;
            // A dangling link gets no target; the link names a path that is never created.
            if (!c.dangling) {
                ASSERT_TRUE(put(file, theirs, 0x6000));
                // put leaves the file at 0600, then chmod sets the exact mode of the case.
                ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), c.mode), 0);
                const uid_t owner = c.owner != 0 ? c.owner : ::geteuid();
                // A gid of -1 leaves the group unchanged; in this account's cases chown names the
                // current owner.
                ASSERT_EQ(::chown(QFile::encodeName(file).constData(), owner, gid_t(-1)), 0);
            }
            if (c.link) {
                ASSERT_TRUE(QFile::link(file, keyPath));
            }
            // lstat records the key path itself, the link when there is one, so it can be checked
            // afterwards for replacement or change.
            struct stat before;
            ASSERT_EQ(::lstat(QFile::encodeName(keyPath).constData(), &before), 0);
            fake().reset();
            fake().setResults(QStringLiteral("utils.getSchemaVersion"), cell(vrk::sql::schemaVersion::setup));
            fake().setResults(kGetSecret,
                              copy ? QVariantList{QString::fromLatin1(key('d').toBase64())} : QVariantList());
            test::LogCapture capture;

            MemoryFeature feature(true, keyPath);
            // A kept file ends owner-only and holds the database copy when there is one, otherwise
            // its own key, and exactly one 7340 gives its starting mode.
            if (c.refusal.isNull()) {
                ASSERT_NO_THROW(feature.setup(&manager, &params, &db));
                const QByteArray kept = copy ? key('d') : theirs;
                EXPECT_EQ(read(keyPath), kept);
                EXPECT_EQ(mode(keyPath), 0600u);
                EXPECT_TRUE(usesKey(feature, kept));
                QStringList told;
                for (const test::LogEntry &e : capture.entries()) {
                    if (e.id == 7340)
                        told << e.field("reason");
                }
                EXPECT_EQ(told, QStringList{QStringLiteral("other accounts may open it (mode %1)").arg(c.exposedMode)});
                continue;
            }

            // A refused file makes set-up throw with the path and the reason.
            try {
                feature.setup(&manager, &params, &db);
                ADD_FAILURE() << "set-up went on";
            } catch (const vrk::Exception &e) {
                EXPECT_EQ(e.message(), QStringLiteral("Secret file %1 is refused: %2").arg(keyPath, c.refusal));
            }
            // Same inode, mode and owner: the file or link was not replaced, re-permissioned or
            // given away; a link still names its target, whose content is unchanged.
            struct stat after;
            ASSERT_EQ(::lstat(QFile::encodeName(keyPath).constData(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino) << "the file is left as it is";
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
            if (c.link) {
                EXPECT_EQ(QFileInfo(keyPath).symLinkTarget(), file);
            }
            EXPECT_EQ(QFileInfo::exists(file), !c.dangling);
            EXPECT_EQ(read(file), c.dangling ? QByteArray() : theirs);
            // Neither secret call was made, no key warning was logged, and the feature has no keys
            // to encipher with.
            EXPECT_TRUE(fake().calls(kGetSecret).isEmpty());
            EXPECT_TRUE(fake().calls(kSetSecret).isEmpty());
            EXPECT_TRUE(keyLogIds(capture).isEmpty());
            EXPECT_THROW(feature.encrypt(QStringLiteral("probe")), vrk::Exception);
        }
    }
}

TEST_F(KeyFileTest, EncipheredTextsComeBack)
{
    QTemporaryDir dir;
    // A good copy, so the cipher uses it and the empty temporary folder only receives the file.
    fake().setResults(kGetSecret, QVariantList{QString::fromLatin1(key('d').toBase64())});
    MemoryFeature feature(true, dir.filePath("key"));
    feature.setup(&manager, &params, &db);

    // Empty input gives empty output both ways, and decrypt of empty bytes gives a null string,
    // not just an empty one.
    EXPECT_TRUE(feature.encrypt(QString()).isEmpty());
    EXPECT_TRUE(feature.decrypt(QByteArray()).isNull());
    // The sealed bytes differ from the UTF-8 plaintext, and the non-ASCII characters survive the
    // round trip.
    const QByteArray sealed = feature.encrypt(QStringLiteral("bind Grüße"));
    EXPECT_NE(sealed, QStringLiteral("bind Grüße").toUtf8());
    EXPECT_EQ(feature.decrypt(sealed), QStringLiteral("bind Grüße"));
}

// Features are set up, published in the asset map and found by type; the
// first set-up marker is written once, after every feature's set-up.
TEST_F(FeatureTest, SetFeaturesPublishesAndMarksTheFirstSetup)
{
    struct Case
    {
        const char *title;
        QVariantMap markerAnswer;
        bool writesMarker;
        bool throws;
    };
    // "fresh database" answers the marker fetch with no rows, "second start" with one row "{}",
    // and "unreadable marker" with rc -1, which makes setFeatures throw.
    const Case cases[] = {
        {"fresh database", {{"rc", 0}, {"output", QVariantMap{{"results", QVariantList()}}}}, true, false},
        {"second start", {{"rc", 0}, {"output", QVariantMap{{"results", cell("{}")}}}}, false, false},
        {"unreadable marker", {{"rc", -1}, {"error", "connection lost"}}, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        vrk::rest::BaseConfig parameters;
        vrk::AssetMap published;
        vrk::rest::ServiceContext ctx{&parameters, &published};
        // A store built on its own context, so the parameters it hands out and the asset map it
        // publishes into can both be checked.
        vrk::rest::ConfigDb store(&ctx, &auditLog, QString());
        fake().setResults(QStringLiteral("utils.getSchemaVersion"), cell(vrk::sql::schemaVersion::setup));
        // Init runs the schema version query; a factory is then installed for users, yet the type
        // finds no feature until setFeatures supplies one.
        store.init(&manager);
        store.installFeatureFactory<MemoryFeature>(vrk::rest::EntityUser);
        EXPECT_EQ(store.featureForType(vrk::rest::EntityUser), nullptr);
        // Reset after init so that only the calls setFeatures makes are compared.
        fake().reset();
        fake().setResults(QStringLiteral("utils.getSchemaVersion"), cell(vrk::sql::schemaVersion::setup));
        fake().setAnswer(kFetch, c.markerAnswer);

        MemoryFeature feature;
        bool threw = false;
        try {
            store.setFeatures({{vrk::assetKey<MemoryFeature>(), &feature}});
        } catch (const vrk::Exception &) {
            threw = true;
        }
        // The checks below run in every case, so even when the marker cannot be read the feature
        // has the store's parameters and store, is published, and is found.
        EXPECT_EQ(threw, c.throws);
        EXPECT_EQ(feature.parameters(), &parameters);
        EXPECT_EQ(feature.configDb(), &store);
        EXPECT_EQ(vrk::assetOf<MemoryFeature>(published), &feature);
        EXPECT_EQ(store.featureForType(vrk::rest::EntityUser), &feature);
        // Only the installed type finds the feature; role and the unknown type 42 find none.
        EXPECT_EQ(store.featureForType(vrk::rest::EntityRole), nullptr);
        EXPECT_EQ(store.featureForType(42), nullptr);

        // utils commands are listed bare; the others are listed with their first argument, the
        // parameter name.
        QStringList commands;
        for (const test::FakeCall &call : fake().calls())
            commands << (call.command.startsWith(QLatin1String("utils."))
                             ? call.command
                             : call.command + " " + call.arguments.toList().value(0).toString());
        // One fetch of _/first_setup after the schema query, and an add only when that fetch found
        // no rows.
        QStringList expected{"utils.getSchemaVersion", "setup.fetchSharedParameter _/first_setup"};
        if (c.writesMarker)
            expected << "setup.addSharedParameter _/first_setup";
        EXPECT_EQ(commands, expected);
        if (c.writesMarker) {
            // The marker is stored as "{}", the same text the second start reads back.
            EXPECT_EQ(fake().calls("setup.addSharedParameter")[0].arguments.toList().value(1), QVariant("{}"));
        }
    }
}

} // namespace

#include "configfeature_test.moc"
