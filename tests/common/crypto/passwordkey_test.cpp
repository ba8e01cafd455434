// The stored format must never change: files sealed by earlier releases have
// to stay readable. The known answer below was computed independently with
//   openssl enc -des-ede3-cfb8 -K <the three keys> -iv <the first key>
// and the low-level Triple-DES CFB call serves as a second oracle.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "common/crypto/passwordkey.h"

#include "common/base/exception.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <openssl/des.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

namespace {

// Three 8-byte DES keys in the order the key file holds them; the 48 hex digits give 24 bytes, the
// one file length that setKeyFile loads without replacing (see the bytes24 row below).
const QByteArray katKeys =
    QByteArray::fromHex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
// Plaintext of the known answer, a compact JSON object; encryptData seals these bytes as they are,
// and encrypt must seal the same bytes when given them as UTF-8 text.
const QByteArray katPlain =
    R"({"host":"127.0.0.1","password":"s3cret","port":5432,"user":"quorvex"})";
// Ciphertext recorded for katPlain under katKeys. CFB-8 adds no padding, so it has exactly as many
// bytes as katPlain.
const QByteArray katCipher = QByteArray::fromHex(
    "895c6d1f4cd9675ad0025dcf05e4764c1fa79aad04f832171b264c8eff7028684bfbda88d81f13842dd8f2f2"
    "69d310285f3ee774c2d113d09768deaf449b160f139c4d894f");

// Fills each byte from QRandomGenerator::global() in 0..255, so inputs differ between runs;
// failures report the size only, not the bytes.
QByteArray randomBytes(int size)
{
    QByteArray data(size, '\0');
    for (char &c : data)
        c = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return data;
}

// Each test gets its own QTemporaryDir, so a key file written by one test is never seen by the
// next.
class PasswordKeyTest : public ::testing::Test
{
protected:
    // Every test that needs a second, independent key file uses other.cat in the same folder,
    // which never exists beforehand and so gets fresh keys.
    QString keyPath() const { return dir.filePath(QStringLiteral("quorvex_postgres.cat")); }

    // Owner-only, as a key file must be.
    static void writeFile(const QString &path, const QByteArray &content)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // QFile::write returns the number of bytes written, so a short write fails here instead of
        // leaving a truncated key file.
        ASSERT_EQ(content.size(), file.write(content));
        // Permissions are set after writing, leaving owner read and write only; the ownership
        // tests below chmod the file again afterwards.
        ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }

    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        // A file that cannot be opened reads as an empty array, the same as an empty file; the
        // link test relies on this to compare a dangling target with a null row.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Writes the content first and only then loads it, so the key always comes from exactly these
    // bytes. Returning by value needs PasswordKey to be copyable or movable.
    vrk::PasswordKey keyFrom(const QByteArray &content)
    {
        writeFile(keyPath(), content);
        vrk::PasswordKey key;
        key.setKeyFile(keyPath());
        return key;
    }

    // QTemporaryDir deletes the folder and its contents when the fixture is destroyed.
    QTemporaryDir dir;
};

TEST_F(PasswordKeyTest, KnownAnswerProvesStoredFormatUnchanged)
{
    const vrk::PasswordKey key = keyFrom(katKeys);
    // Compared as hex so a mismatch prints readable bytes; encryptData takes bytes and encrypt
    // takes a QString, and both must give the recorded ciphertext.
    EXPECT_EQ(katCipher.toHex(), key.encryptData(katPlain).toHex());
    EXPECT_EQ(katCipher.toHex(), key.encrypt(QString::fromUtf8(katPlain)).toHex());
    EXPECT_EQ(QString::fromUtf8(katPlain), key.decrypt(katCipher));
}

TEST_F(PasswordKeyTest, MatchesLowLevelTripleDesCfbWithFirstKeyAsIv)
{
    vrk::PasswordKey key;
    // No file exists at keyPath yet, so setKeyFile creates one with 24 random bytes and uses them.
    key.setKeyFile(keyPath()); // fresh random keys
    const QByteArray keys = readFile(keyPath());
    ASSERT_EQ(24, keys.size());

    DES_cblock blocks[3];
    DES_key_schedule schedules[3];
    for (int i = 0; i < 3; ++i) {
        std::memcpy(blocks[i], keys.constData() + 8 * i, 8);
        // Applies the same parity correction PasswordKey makes to the bytes it reads; keys it
        // created already have odd parity, so here this changes nothing.
        DES_set_odd_parity(&blocks[i]);
        DES_set_key_unchecked(&blocks[i], &schedules[i]);
    }
    // 1, 7, 8 and 9 straddle one 8-byte DES block. CFB-8 works one byte at a time, so none of
    // these sizes needs padding and the output length equals the input length.
    for (int size : {1, 7, 8, 9, 100, 4096}) {
        const QByteArray input = randomBytes(size);
        QByteArray expected(size, '\0');
        DES_cblock iv;
        // DES_ede3_cfb_encrypt updates the IV in place, so it is copied fresh from the first key
        // block for each size; reusing it would chain the runs together.
        std::memcpy(iv, blocks[0], 8);
        // numbits 8 selects CFB-8, and the three schedules are applied in file order.
        DES_ede3_cfb_encrypt(reinterpret_cast<const unsigned char *>(input.constData()),
                             reinterpret_cast<unsigned char *>(expected.data()), 8, size,
                             &schedules[0], &schedules[1], &schedules[2], &iv, DES_ENCRYPT);
        EXPECT_EQ(expected, key.encryptData(input)) << "size " << size;

        QByteArray back;
        // crypt in the Decipher direction must turn the oracle's ciphertext back into the random
        // input.
        key.crypt(expected, back, vrk::PasswordKey::Decipher);
        EXPECT_EQ(input, back) << "size " << size;
    }
}

// A key file state before loading: initialSize is its length in bytes, and replaced says whether
// setKeyFile must write fresh keys over it.
struct KeyFileCase
{
    const char *name;
    int initialSize; // -1: no file
    bool replaced;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const KeyFileCase &c, std::ostream *os)
{
    *os << c.name;
}

class KeyFileLengthTest : public PasswordKeyTest,
                          public ::testing::WithParamInterface<KeyFileCase>
{
};

TEST_P(KeyFileLengthTest, ReplacesOnlyShortFiles)
{
    const KeyFileCase c = GetParam();
    QByteArray initial;
    if (c.initialSize >= 0) {
        // katKeys plus 8 random bytes cut to the row's size: 23 is one byte short of the keys, 24
        // is exactly katKeys, and 30 is katKeys followed by 6 random bytes.
        initial = (katKeys + randomBytes(8)).left(c.initialSize);
        writeFile(keyPath(), initial);
    }

    vrk::PasswordKey key;
    key.setKeyFile(keyPath());
    const QByteArray after = readFile(keyPath());

    if (c.replaced) {
        ASSERT_EQ(24, after.size());
        // For bytes23 the first 23 bytes are the whole old file, so fresh keys must differ from it
        // there; for the missing and empty rows initial is empty and the check holds for any 24
        // new bytes.
        EXPECT_NE(initial.left(23), after.left(23));
        // The mask keeps only the owner, group and other read and write bits, so the check ignores
        // execute bits; only owner read and write may remain.
        EXPECT_EQ(QFileDevice::ReadOwner | QFileDevice::WriteOwner,
                  QFileInfo(keyPath()).permissions()
                      & (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                         | QFileDevice::WriteGroup | QFileDevice::ReadOther
                         | QFileDevice::WriteOther));
        // The file must hold the keys in use: a second reader agrees.
        vrk::PasswordKey again;
        // A second object loading the replaced file must seal exactly as the first did, which
        // shows the keys written are the keys in use.
        again.setKeyFile(keyPath());
        EXPECT_EQ(key.encryptData(katPlain), again.encryptData(katPlain));
        // The second load saw 24 bytes and so left the file unchanged.
        EXPECT_EQ(readFile(keyPath()), after);
    } else {
        EXPECT_EQ(initial, after);
        // A 30-byte file still gives the known answer, so only its first 24 bytes are used as
        // keys.
        EXPECT_EQ(katCipher, key.encryptData(katPlain));
    }
}

// The name generator uses each row's name as the test name suffix.
INSTANTIATE_TEST_SUITE_P(Sizes, KeyFileLengthTest,
                         ::testing::Values(KeyFileCase{"missing", -1, true},
                                           KeyFileCase{"empty", 0, true},
                                           KeyFileCase{"bytes23", 23, true},
                                           KeyFileCase{"bytes24", 24, false},
                                           KeyFileCase{"bytes30", 30, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PasswordKeyTest, CreatedKeysHaveOddParityAndDiffer)
{
    vrk::PasswordKey key;
    key.setKeyFile(keyPath());
    const QByteArray fromFile = readFile(keyPath());
    // randomKeys is static and writes no file, so it must give keys unrelated to those just
    // written by setKeyFile.
    const QByteArray fresh = vrk::PasswordKey::randomKeys();
    EXPECT_NE(fromFile, fresh);
    for (const QByteArray &keys : {fromFile, fresh}) {
        ASSERT_EQ(24, keys.size());
        for (int i = 0; i < 3; ++i) {
            DES_cblock block;
            std::memcpy(block, keys.constData() + 8 * i, 8);
            // Each of the three 8-byte keys must have odd parity and must not be one of OpenSSL's
            // weak or semi-weak keys.
            EXPECT_EQ(1, DES_check_key_parity(&block)) << "key " << i;
            EXPECT_EQ(0, DES_is_weak_key(&block)) << "key " << i;
        }
        // Neighbouring keys must differ.
        EXPECT_NE(keys.mid(0, 8), keys.mid(8, 8));
        EXPECT_NE(keys.mid(8, 8), keys.mid(16, 8));
    }
}

// Keys handed over as bytes act as a key file holding them; any other
// length leaves no keys, not the previous ones.
TEST_F(PasswordKeyTest, KeysFromBytesActAsTheirKeyFile)
{
    // Flipping the lowest bit of every byte flips its parity; setKeys must accept these bytes and
    // correct them before use.
    QByteArray evenParity = katKeys;
    for (char &c : evenParity)
        c = static_cast<char>(c ^ 0x01);
    struct Case
    {
        const char *name;
        QByteArray keys;
        bool loaded;
    };
    const Case cases[] = {
        {"whole", katKeys, true},
        {"even parity", evenParity, true},
        {"empty", QByteArray(), false},
        {"23 bytes", katKeys.left(23), false},
        {"25 bytes", katKeys + 'x', false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a loaded key, so a refused setKeys shows that the old keys are
        // dropped rather than kept.
        vrk::PasswordKey key = keyFrom(katKeys);
        // setKeys reports whether keys were loaded, and isLoaded must say the same afterwards.
        EXPECT_EQ(c.loaded, key.setKeys(c.keys));
        EXPECT_EQ(c.loaded, key.isLoaded());
        if (c.loaded)
            EXPECT_EQ(katCipher.toHex(), key.encryptData(katPlain).toHex());
        else
            EXPECT_THROW(key.encryptData(katPlain), vrk::Exception);
    }
}

TEST_F(PasswordKeyTest, EvenParityBytesAreCorrectedBeforeUse)
{
    // Each byte of the known keys with its lowest bit flipped: every byte then
    // has even parity. The first key doubles as the IV, so without the
    // correction the ciphertext would differ.
    QByteArray flipped = katKeys;
    for (char &c : flipped)
        c = static_cast<char>(c ^ 0x01);
    const vrk::PasswordKey key = keyFrom(flipped);
    EXPECT_EQ(katCipher.toHex(), key.encryptData(katPlain).toHex());
    // The parity correction is made in memory only; the even-parity bytes on disk are not
    // rewritten.
    EXPECT_EQ(flipped, readFile(keyPath())); // the file itself is left alone
}

TEST_F(PasswordKeyTest, RoundTripKeepsLength)
{
    const vrk::PasswordKey key = keyFrom(katKeys);
    const QByteArray input = randomBytes(100);
    const QByteArray sealed = key.encryptData(input);
    // 100 bytes in, 100 bytes out: the sealed form carries no padding, IV or header.
    ASSERT_EQ(100, sealed.size());
    EXPECT_NE(input, sealed);
    QByteArray back;
    key.crypt(sealed, back, vrk::PasswordKey::Decipher);
    EXPECT_EQ(input, back);

    const QString text = QStringLiteral("pässwörd – ключ – 鍵");
    // encrypt seals the UTF-8 bytes, so the sealed size is the UTF-8 byte count, larger than the
    // QString length for these characters.
    EXPECT_EQ(text.toUtf8().size(), key.encrypt(text).size());
    EXPECT_EQ(text, key.decrypt(key.encrypt(text)));
}

TEST_F(PasswordKeyTest, FixedIvMakesEqualPrefixesSealEqually)
{
    const vrk::PasswordKey key = keyFrom(katKeys);
    EXPECT_EQ(key.encryptData(katPlain), key.encryptData(katPlain));

    const QByteArray a = "common-prefix:AAAA";
    const QByteArray b = "common-prefix:BBBB";
    const QByteArray sa = key.encryptData(a);
    const QByteArray sb = key.encryptData(b);
    // "common-prefix:" is 14 characters, so prefix is 13 + 1 = 14. In CFB-8 each output byte
    // depends only on the keys, the fixed IV and earlier plaintext, so the first 14 sealed bytes
    // match; byte 14 is 'A' against 'B' combined with the same keystream byte, so it differs.
    const int prefix = a.indexOf(':') + 1;
    EXPECT_EQ(sa.left(prefix), sb.left(prefix));
    EXPECT_NE(sa.at(prefix), sb.at(prefix));
}

TEST_F(PasswordKeyTest, EmptyInputGivesEmptyOutput)
{
    const vrk::PasswordKey key = keyFrom(katKeys);
    EXPECT_TRUE(key.encryptData(QByteArray()).isEmpty());
    EXPECT_TRUE(key.encrypt(QString()).isEmpty());
    EXPECT_TRUE(key.decrypt(QByteArray()).isEmpty());
    // Starting from "stale" shows that crypt empties the output rather than appending to it or
    // leaving it untouched.
    QByteArray out = "stale";
    key.crypt(QByteArray(), out, vrk::PasswordKey::Encipher);
    EXPECT_TRUE(out.isEmpty());
}

TEST_F(PasswordKeyTest, WrongKeysGiveOtherTextWithoutError)
{
    const vrk::PasswordKey right = keyFrom(katKeys);
    vrk::PasswordKey other;
    // other.cat does not exist, so this object gets fresh random keys.
    other.setKeyFile(dir.filePath(QStringLiteral("other.cat")));
    // Any exception would fail the test, so decrypt cannot tell wrong keys from right ones; it
    // simply yields different text.
    EXPECT_NE(QString::fromUtf8(katPlain), other.decrypt(right.encryptData(katPlain)));
}

TEST_F(PasswordKeyTest, UncreatableKeyFileKeepsKeysInMemory)
{
    // The parent folder does not exist, so the key file cannot be created.
    const QString path = dir.filePath(QStringLiteral("missing-folder/quorvex_postgres.cat"));
    vrk::PasswordKey key;
    ASSERT_NO_THROW(key.setKeyFile(path));
    EXPECT_FALSE(QFile::exists(path));
    // The fresh keys still work from memory even though they could not be saved.
    EXPECT_EQ(QString::fromUtf8(katPlain), key.decrypt(key.encryptData(katPlain)));
}

TEST_F(PasswordKeyTest, UnreadableKeyFileIsRefused)
{
    // A folder passes the size test but cannot be read, even by root.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("quorvex_postgres.cat")));
    vrk::PasswordKey key;
    // try/catch instead of EXPECT_THROW so the exact message can be compared.
    try {
        key.setKeyFile(keyPath());
        FAIL() << "no exception";
    } catch (const vrk::Exception &e) {
        EXPECT_EQ(QStringLiteral("Failed to read password key"), e.message());
    }
    EXPECT_FALSE(key.isLoaded());
}

// Keys other accounts could read are no secret, and keys someone else could
// have written may be theirs: such a key file is refused as it is, named
// with its mode and owner, and no keys are loaded.
TEST_F(PasswordKeyTest, KeyFileOthersCouldOpenIsRefused)
{
    // The effective user id as decimal text, as it appears in the refusal messages.
    const QString self = QString::number(::geteuid());
    const struct
    {
        mode_t mode;
        // 0 stands for this account; other owners need root to set, so those rows are skipped
        // otherwise.
        uid_t owner; // 0: this account
        QString reason; // null: read
    } rows[] = {
        {0600, 0, QString()},
        {0400, 0, QString()},
        {0640, 0, "other accounts may open it (mode 0640)"},
        {0604, 0, "other accounts may open it (mode 0604)"},
        {0644, 0, "other accounts may open it (mode 0644)"},
        {0666, 0, "other accounts may change it (owner user " + self + ", mode 0666)"},
        {0620, 0, "other accounts may change it (owner user " + self + ", mode 0620)"},
        {0600, 65534, "it belongs to user 65534, not to user " + self + " (mode 0600)"},
    };
    for (const auto &row : rows) {
        // The mode is printed in octal so it reads like the rows, for example 644.
        SCOPED_TRACE(testing::Message() << std::oct << row.mode << std::dec << " owner " << row.owner);
        // Only root can give a file away.
        if (row.owner != 0 && ::geteuid() != 0)
            continue;
        // The previous row may have left a 0400 file that writeFile could not open for writing, so
        // it is removed first.
        QFile::remove(keyPath());
        writeFile(keyPath(), katKeys);
        // chmod comes after writeFile because writeFile always leaves mode 0600.
        ASSERT_EQ(0, ::chmod(QFile::encodeName(keyPath()).constData(), row.mode));
        const uid_t owner = row.owner != 0 ? row.owner : ::geteuid();
        // A group of -1 leaves the group unchanged; for this account's own id the call changes
        // nothing but still has to succeed.
        ASSERT_EQ(0, ::chown(QFile::encodeName(keyPath()).constData(), owner, gid_t(-1)));
        vrk::PasswordKey key;
        if (row.reason.isNull()) {
            ASSERT_NO_THROW(key.setKeyFile(keyPath()));
            EXPECT_EQ(katCipher, key.encryptData(katPlain));
            continue;
        }
        try {
            key.setKeyFile(keyPath());
            ADD_FAILURE() << "no exception";
        } catch (const vrk::Exception &e) {
            // The message is a fixed prefix, the path, and the row's reason. The 0666 row expects
            // "may change", so write access for others is reported ahead of read access.
            EXPECT_EQ(QStringLiteral("Failed to read password key: %1: %2").arg(keyPath(), row.reason), e.message());
        }
        EXPECT_FALSE(key.isLoaded());
        EXPECT_EQ(katKeys, readFile(keyPath()));
        struct stat status;
        ASSERT_EQ(0, ::stat(QFile::encodeName(keyPath()).constData(), &status));
        // Masking with 07777 drops the file-type bits from st_mode, leaving the permission,
        // setuid, setgid and sticky bits to compare with the row.
        EXPECT_EQ(row.mode, status.st_mode & 07777) << "the file is left as it was";
        EXPECT_EQ(owner, status.st_uid) << "the file is left as it was";
    }
}

// A link at the key file's path is never the key file, whatever it points
// to: it is refused by name, and neither it nor its target is replaced,
// not even where a missing or short file would get fresh keys.
TEST_F(PasswordKeyTest, LinkAtTheKeyPathIsRefusedAndLeftAlone)
{
    const struct
    {
        const char *name;
        QByteArray target; // null: dangling
    } rows[] = {
        {"to a whole private key", katKeys},
        {"to a short file", "short"},
        {"to nothing", QByteArray()},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // A separate temporary folder per row keeps each link target outside the key folder and
        // removes it after the row.
        QTemporaryDir elsewhere;
        const QString target = elsewhere.filePath(QStringLiteral("target"));
        // For the dangling row no target is written, so the link points at nothing.
        if (!row.target.isNull())
            writeFile(target, row.target);
        // QFile::link refuses to overwrite an existing entry, so the previous row's link is
        // removed first.
        QFile::remove(keyPath());
        ASSERT_TRUE(QFile::link(target, keyPath()));

        vrk::PasswordKey key;
        try {
            key.setKeyFile(keyPath());
            ADD_FAILURE() << "no exception";
        } catch (const vrk::Exception &e) {
            EXPECT_EQ(QStringLiteral("Failed to read password key: %1: it is a symbolic link").arg(keyPath()),
                      e.message());
        }
        EXPECT_FALSE(key.isLoaded());
        // The link still points at the same target, so it was neither replaced nor followed and
        // rewritten.
        EXPECT_EQ(QFileInfo(keyPath()).symLinkTarget(), target);
        EXPECT_EQ(QFileInfo::exists(target), !row.target.isNull());
        // The short target is not replaced and a dangling target is not created, though a short or
        // missing key file would otherwise get fresh keys.
        EXPECT_EQ(readFile(target), row.target);
    }
}

// A key file too short to use is replaced by a new owner-only file: whoever
// held the old one open, while it was open to others, never sees a key.
TEST_F(PasswordKeyTest, NewKeysNeverReachAFileSomeoneHoldsOpen)
{
    // Five bytes is too short to hold keys, so setKeyFile will replace the file.
    writeFile(keyPath(), "short");
    // Readable by others and opened before loading, like a reader that got in while the mode was
    // open.
    ASSERT_EQ(0, ::chmod(QFile::encodeName(keyPath()).constData(), 0644));
    QFile held(keyPath());
    ASSERT_TRUE(held.open(QIODevice::ReadOnly));

    vrk::PasswordKey key;
    ASSERT_NO_THROW(key.setKeyFile(keyPath()));
    EXPECT_TRUE(key.isLoaded());
    const QByteArray keys = readFile(keyPath());
    ASSERT_EQ(24, keys.size());
    EXPECT_EQ(QFileDevice::ReadOwner | QFileDevice::WriteOwner,
              QFileInfo(keyPath()).permissions()
                  & (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                     | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther));
    // The held handle still reads the old five bytes, so the new keys went into a new file rather
    // than into the one it holds open.
    EXPECT_EQ(QByteArray("short"), held.readAll());

    vrk::PasswordKey again;
    again.setKeyFile(keyPath());
    // A fresh reader of the new file must get the same keys as the object that wrote it.
    EXPECT_EQ(key.encryptData(katPlain), again.encryptData(katPlain));
}

TEST_F(PasswordKeyTest, UseBeforeLoadingIsRefused)
{
    // A default-constructed key has no keys until a key file or key bytes are given.
    const vrk::PasswordKey key;
    try {
        key.encryptData(katPlain);
        FAIL() << "no exception";
    } catch (const vrk::Exception &e) {
        EXPECT_EQ(QStringLiteral("Password key is not loaded"), e.message());
    }
}

TEST_F(PasswordKeyTest, ReloadingReplacesKeys)
{
    vrk::PasswordKey key = keyFrom(katKeys);
    // other.cat is missing, so fresh random keys replace katKeys and the known answer no longer
    // comes out.
    key.setKeyFile(dir.filePath(QStringLiteral("other.cat")));
    EXPECT_NE(katCipher, key.encryptData(katPlain));
    // Loading the original file again brings the known answer back, so each load replaces all
    // keys.
    key.setKeyFile(keyPath());
    EXPECT_EQ(katCipher, key.encryptData(katPlain));
}

} // namespace
