/*
 * Tests how PostgresInfoFile seals a record to disk and reads it back, using a temporary folder
 * for the info file, the shared info file and the key file. The fixture's writer key is bound to
 * the folder's key file. read() builds a new, unloaded PasswordKey on every call and passes out
 * the reader, the raw source map, a message, a detail and the path it used. The tests pin the
 * stored bytes and the owner-only permissions. They also check that the shared file wins when
 * allowed, the missing flag and the error texts, and that a key file is made only when no record
 * exists.
 */
#include "core/postgres/postgresinfofile.h"

#include "common/base/exception.h"
#include "common/crypto/passwordkey.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using vrk::core::PostgresInfo;
using vrk::core::PostgresInfoFile;
using vrk::core::PostgresInfoPaths;
using vrk::core::PostgresInfoReader;

// permissions() also reports the ReadUser/WriteUser/ExeUser bits, which vary by platform; masking
// with the nine owner, group and other bits keeps comparisons stable.
constexpr QFileDevice::Permissions accessBits =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
    | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
    | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;

// Every field is set away from its default, and the host parameter lets tests tell apart records
// written to different files.
PostgresInfo sampleInfo(const QString &host = QStringLiteral("127.0.0.1"))
{
    PostgresInfo info;
    info.host = host;
    info.port = 5433;
    info.user = QStringLiteral("quorvex");
    // The non-ASCII character checks that text is stored as UTF-8, matching expected.toUtf8()
    // below.
    info.password = QStringLiteral("Sécret-pw");
    info.type = QStringLiteral("local");
    info.dbname = QStringLiteral("tessarine_core_ab12cd");
    info.db_connection = 10;
    info.is_need_db_upgrade = true;
    info.upgrade_v2_status = false;
    info.instance_name = QStringLiteral("ab12cd");
    info.private_password = QStringLiteral("0123456789abcdef0123456789abcdef");
    info.pin_code = QStringLiteral("4711");
    info.deployment_id = QStringLiteral("ab12cd");
    return info;
}

class PostgresInfoFileTest : public ::testing::Test
{
protected:
    PostgresInfoFileTest()
        : paths(PostgresInfoPaths::inFolder(dir.path()))
    {
    }

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Writes through this key create the key file at paths.keyFile, which later tests inspect,
        // delete or replace.
        writer.setKeyFile(paths.keyFile);
    }

    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        // A file that cannot be opened reads as empty bytes, so a deleted file compares equal to
        // QByteArray().
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    static void writeFile(const QString &path, const QByteArray &content)
    {
        QFile file(path);
        // ASSERT inside a void helper only returns from the helper, and gtest then records the
        // failure for the calling test.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(content.size(), file.write(content));
    }

    // What a fresh process would see.
    bool read(bool allowShared)
    {
        // The key starts unloaded; read() has to load it from paths.keyFile, or create it when
        // nothing is stored.
        vrk::PasswordKey key;
        return PostgresInfoFile::read(key, paths, allowShared, reader, source, message, detail,
                                      path);
    }

    QTemporaryDir dir;
    PostgresInfoPaths paths;
    vrk::PasswordKey writer;

    // These outputs are reused across calls in one test, and each read overwrites them.
    PostgresInfoReader reader;
    QVariantMap source;
    QString message;
    QString detail;
    QString path;
};

TEST_F(PostgresInfoFileTest, PathsUseTheInstallationFolder)
{
    const QDir d(dir.path());
    // The shared file's name is the info file's name with ".shared" appended.
    EXPECT_EQ(d.absoluteFilePath("quorvex_postgres.dat"), paths.infoFile);
    EXPECT_EQ(d.absoluteFilePath("quorvex_postgres.dat.shared"), paths.sharedInfoFile);
    EXPECT_EQ(d.absoluteFilePath("quorvex_postgres.cat"), paths.keyFile);
}

TEST_F(PostgresInfoFileTest, StoredBytesAreSealedSortedCompactJson)
{
    // The stored bytes must equal the writer's encryption of the compact, key-sorted UTF-8 JSON.
    // db_connection is written even though reading ignores it.
    ASSERT_TRUE(PostgresInfoFile::write(writer, sampleInfo(), paths.infoFile));
    const QByteArray stored = readFile(paths.infoFile);
    const QString expected = QStringLiteral(
        R"({"db_connection":10,"dbname":"tessarine_core_ab12cd","deployment_id":"ab12cd",)"
        R"("host":"127.0.0.1","instance_name":"ab12cd","is_need_db_upgrade":true,)"
        R"("password":"Sécret-pw","pin_code":"4711","port":5433,)"
        R"("private_password":"0123456789abcdef0123456789abcdef","type":"local",)"
        R"("upgrade_v2_status":false,"user":"quorvex"})");
    EXPECT_EQ(expected.toUtf8().size(), stored.size()); // no header, no length field
    EXPECT_EQ(writer.encryptData(expected.toUtf8()), stored);
    // Random keys make any two-byte text likely somewhere in the sealed
    // bytes; the clear password and key names must not be there.
    EXPECT_FALSE(stored.contains(QStringLiteral("Sécret-pw").toUtf8()));
    EXPECT_FALSE(stored.contains("password"));
    // After a write, both the record and the key file must allow owner read and write only.
    EXPECT_EQ(QFileDevice::ReadOwner | QFileDevice::WriteOwner,
              QFileInfo(paths.infoFile).permissions() & accessBits);
    EXPECT_EQ(QFileDevice::ReadOwner | QFileDevice::WriteOwner,
              QFileInfo(paths.keyFile).permissions() & accessBits);
}

TEST_F(PostgresInfoFileTest, WrittenRecordReadsBackExceptConnectionCount)
{
    ASSERT_TRUE(PostgresInfoFile::write(writer, sampleInfo(), paths.infoFile));
    ASSERT_TRUE(read(true)) << message.toStdString() << ": " << detail.toStdString();
    // path reports which file was actually read; with no shared file present, that is the plain
    // one.
    EXPECT_EQ(paths.infoFile, path);

    QVariantMap expected = sampleInfo().toVariantMap();
    // Only db_connection differs after the round trip, because the reader never takes it from the
    // file.
    expected.insert("db_connection", 0);
    EXPECT_EQ(expected, reader.info().toVariantMap());
    EXPECT_EQ(sampleInfo().toVariantMap(), source); // the object as stored
}

TEST_F(PostgresInfoFileTest, RewriteReplacesContentAndTightensAccess)
{
    // A longer stale file with group and other read access is put in place first; the rewrite must
    // replace it completely and narrow access.
    writeFile(paths.infoFile, QByteArray(500, 'x'));
    QFile::setPermissions(paths.infoFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                              | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    ASSERT_TRUE(PostgresInfoFile::write(writer, sampleInfo("db2"), paths.infoFile));
    EXPECT_EQ(QFileDevice::ReadOwner | QFileDevice::WriteOwner,
              QFileInfo(paths.infoFile).permissions() & accessBits);
    ASSERT_TRUE(read(false));
    EXPECT_EQ("db2", reader.info().host);
}

TEST_F(PostgresInfoFileTest, InstallerKeysStayInTheSourceMap)
{
    // encrypt takes text directly. The port is a string and type is "2", to check the conversions
    // after decryption.
    writeFile(paths.infoFile,
              writer.encrypt(QStringLiteral(
                  R"({"host":"h","port":"5432","user":"u","password":"p","type":"2",)"
                  R"("postgres_first_setup":true,"is_need_db_upgrade":true})")));
    ASSERT_TRUE(read(true)) << detail.toStdString();
    // Keys the reader does not map are still kept in the source map, so callers can read them.
    EXPECT_EQ(QVariant(true), source.value("postgres_first_setup"));
    EXPECT_EQ(5432, reader.info().port);
    EXPECT_EQ(2, reader.info().typeCode());
    EXPECT_TRUE(reader.info().dbname.isEmpty());
}

TEST_F(PostgresInfoFileTest, SharedFileWinsWhenAllowed)
{
    ASSERT_TRUE(PostgresInfoFile::write(writer, sampleInfo("plain"), paths.infoFile));
    ASSERT_TRUE(PostgresInfoFile::write(writer, sampleInfo("shared"), paths.sharedInfoFile));

    // With allowShared true and both files present, the shared file is read and path names it.
    ASSERT_TRUE(read(true));
    EXPECT_EQ(paths.sharedInfoFile, path);
    EXPECT_EQ("shared", reader.info().host);

    // With allowShared false, the plain file is read even though the shared file exists.
    ASSERT_TRUE(read(false));
    EXPECT_EQ(paths.infoFile, path);
    EXPECT_EQ("plain", reader.info().host);

    // The setters write the plain file; the shared one is left as it was.
    const QByteArray sharedBefore = readFile(paths.sharedInfoFile);
    ASSERT_TRUE(PostgresInfoFile::write(writer, sampleInfo("updated"), paths.infoFile));
    EXPECT_EQ(sharedBefore, readFile(paths.sharedInfoFile));
    ASSERT_TRUE(read(true));
    EXPECT_EQ("shared", reader.info().host);
    ASSERT_TRUE(read(false));
    EXPECT_EQ("updated", reader.info().host);
}

TEST_F(PostgresInfoFileTest, MissingFileKeepsDefaults)
{
    ASSERT_TRUE(PostgresInfoFile::write(writer, sampleInfo(), paths.infoFile));
    ASSERT_TRUE(read(false));
    ASSERT_TRUE(QFile::remove(paths.infoFile));

    vrk::PasswordKey key;
    bool missing = false;
    // The optional last argument reports whether the record file was absent, which separates first
    // runs from damaged records.
    EXPECT_FALSE(PostgresInfoFile::read(key, paths, true, reader, source, message, detail, path, &missing));
    EXPECT_TRUE(missing);
    EXPECT_EQ(QStringLiteral("Could not read postgres's information file"), message);
    EXPECT_EQ(paths.infoFile, detail);
    EXPECT_EQ(paths.infoFile, path);
    EXPECT_TRUE(source.isEmpty());
    EXPECT_EQ(PostgresInfo().toVariantMap(), reader.info().toVariantMap());
    // The key file still existed, so the key loaded even though the record was gone.
    EXPECT_TRUE(key.isLoaded());

    // A first run makes the key the record will be sealed with.
    ASSERT_TRUE(QFile::remove(paths.keyFile));
    vrk::PasswordKey fresh;
    EXPECT_FALSE(PostgresInfoFile::read(fresh, paths, true, reader, source, message, detail, path, &missing));
    EXPECT_TRUE(missing);
    EXPECT_TRUE(fresh.isLoaded());
    // With neither file present, read creates a new key file; the test expects it to be 24 bytes.
    EXPECT_EQ(24, readFile(paths.keyFile).size());
}

// Fresh keys could never decipher a record that is there: while the record
// is there, a missing or cut-short key file fails the read and stays as it
// was.
TEST_F(PostgresInfoFileTest, KeyFileIsNotMadeAnewWhileARecordIsThere)
{
    ASSERT_TRUE(PostgresInfoFile::write(writer, sampleInfo(), paths.infoFile));
    const QByteArray record = readFile(paths.infoFile);
    const QByteArray oldKeys = readFile(paths.keyFile);
    ASSERT_EQ(24, oldKeys.size());

    // The first pass deletes the key file; the second writes back 23 of its 24 bytes, one short of
    // full length.
    for (const bool cutShort : {false, true}) {
        SCOPED_TRACE(cutShort ? "cut short" : "deleted");
        if (cutShort)
            writeFile(paths.keyFile, oldKeys.left(23));
        else
            ASSERT_TRUE(QFile::remove(paths.keyFile));
        vrk::PasswordKey key;
        // missing starts true to prove that read sets it to false when a record is present.
        bool missing = true;
        EXPECT_FALSE(PostgresInfoFile::read(key, paths, true, reader, source, message, detail, path, &missing));
        EXPECT_FALSE(missing);
        EXPECT_EQ(QStringLiteral("Could not load postgres's information from file"), message);
        EXPECT_EQ(QStringLiteral("the key file %1 is missing or cut short").arg(paths.keyFile), detail);
        EXPECT_EQ(PostgresInfo().toVariantMap(), reader.info().toVariantMap());
        EXPECT_FALSE(key.isLoaded());
        // The key file is neither recreated nor repaired; it stays deleted or cut short.
        EXPECT_EQ(cutShort ? oldKeys.left(23) : QByteArray(), readFile(paths.keyFile));
        EXPECT_EQ(cutShort, QFileInfo::exists(paths.keyFile));
        EXPECT_EQ(record, readFile(paths.infoFile));
    }
}

// A record sealed with other keys reads as an object without its fields.
TEST_F(PostgresInfoFileTest, RecordOfAnotherKeyIsUndecipherable)
{
    QTemporaryDir other;
    // A key file in another temporary folder gives the writer different keys than the ones read()
    // will load.
    vrk::PasswordKey otherKey;
    otherKey.setKeyFile(other.filePath("other.cat"));
    ASSERT_TRUE(PostgresInfoFile::write(otherKey, sampleInfo(), paths.infoFile));
    bool missing = true;
    vrk::PasswordKey key;
    EXPECT_FALSE(PostgresInfoFile::read(key, paths, true, reader, source, message, detail, path, &missing));
    EXPECT_FALSE(missing);
    EXPECT_EQ(QStringLiteral("Could not load postgres's information from file"), message);
    // Deciphering with the wrong keys yields no usable fields, so the failure comes from the
    // reader's first check.
    EXPECT_EQ(QStringLiteral("config file is invalid, host is empty"), detail);
}

// A record that is there but cannot be opened gives the system's reason.
TEST_F(PostgresInfoFileTest, UnopenableRecordGivesTheReason)
{
    // A folder with the record's name counts as present, so missing is false, yet it cannot be
    // opened as a file.
    ASSERT_TRUE(QDir(dir.path()).mkdir("quorvex_postgres.dat"));
    bool missing = true;
    vrk::PasswordKey key;
    EXPECT_FALSE(PostgresInfoFile::read(key, paths, true, reader, source, message, detail, path, &missing));
    EXPECT_FALSE(missing);
    EXPECT_EQ(QStringLiteral("Could not read postgres's information file"), message);
    EXPECT_FALSE(detail.isEmpty());
    // The detail is the system's error text rather than the path, unlike the missing-file case.
    EXPECT_NE(paths.infoFile, detail);
    EXPECT_EQ(paths.infoFile, path);
}

TEST_F(PostgresInfoFileTest, InvalidContentIsReportedWithTheReadersText)
{
    const struct
    {
        const char *name;
        QByteArray stored;
        const char *detail;
    } cases[] = {
        {"emptyFile", QByteArray(), "config file is invalid, host is empty"},
        {"jsonArray", writer.encrypt("[1,2]"), "config file is invalid, host is empty"},
        {"clearText", R"({"host":"h"})", "config file is invalid, host is empty"},
        {"badType",
         writer.encrypt(R"({"host":"h","port":1,"user":"u","password":"p","type":"REMOTE"})"),
         "config file is invalid, type is invalid"},
    };
    for (const auto &c : cases) {
        writeFile(paths.infoFile, c.stored);
        EXPECT_FALSE(read(false)) << c.name;
        EXPECT_EQ(QStringLiteral("Could not load postgres's information from file"), message)
            << c.name;
        EXPECT_EQ(QString::fromLatin1(c.detail), detail) << c.name;
        // The same reader serves every row, and each failure must leave it at defaults.
        EXPECT_EQ(PostgresInfo().toVariantMap(), reader.info().toVariantMap()) << c.name;
    }
}

TEST_F(PostgresInfoFileTest, UnwritableTargetLeavesNothingBehind)
{
    const QString noFolder = dir.filePath("missing-folder/quorvex_postgres.dat");
    // A target in a folder that does not exist fails, and nothing is created at that path.
    EXPECT_FALSE(PostgresInfoFile::write(writer, sampleInfo(), noFolder));
    EXPECT_FALSE(QFileInfo::exists(noFolder));

    // A folder in the file's place: refused, and the folder survives.
    ASSERT_TRUE(QDir(dir.path()).mkdir("quorvex_postgres.dat"));
    EXPECT_FALSE(PostgresInfoFile::write(writer, sampleInfo(), paths.infoFile));
    EXPECT_TRUE(QFileInfo(paths.infoFile).isDir());
    // Only the key file is left in the folder; the Hidden filter also catches hidden files a
    // failed write might leave behind.
    EXPECT_EQ(QStringList{"quorvex_postgres.cat"},
              QDir(dir.path()).entryList(QDir::Files | QDir::Hidden));
}

TEST_F(PostgresInfoFileTest, KeyFailureLeavesTheReader)
{
    // A folder in the key file's place cannot be read; the error leaves read().
    ASSERT_TRUE(QFile::remove(paths.keyFile));
    ASSERT_TRUE(QDir(dir.path()).mkdir("quorvex_postgres.cat"));
    EXPECT_THROW(read(true), vrk::Exception);
}

} // namespace
