// Feeds connection-information records, as they come out of the decipher
// step, to the read the PostgreSQL service and the database tools run at
// start: PostgresInfoFile::read deciphers the file, parses the JSON object
// and checks and reads it with PostgresInfoReader. The input is sealed with
// a fixed key first, so the deciphered bytes are exactly the input.
//
// Input: the record's bytes (normally the compact JSON quorvex-postgres-info
// or the service wrote).
//
// Must hold: no crash, no hang, bounded memory; a refused record leaves the
// default record and a message that quotes no password; an accepted one has
// its required fields set and a known type, and once the service writes it
// back it reads again as the same record.
#include "support/qt_leak_suppressions.h"
#include "common/crypto/passwordkey.h"
#include "core/postgres/postgresinfofile.h"
#include "core/postgres/postgresinfovalidator.h"
#include "platform/system/cryptoatexit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

namespace {

using vrk::core::PostgresInfo;
using vrk::core::PostgresInfoFile;
using vrk::core::PostgresInfoReader;

struct Fixture
{
    // Memory-backed where there is one: every input is written twice.
    QTemporaryDir dir{QFileInfo::exists(QStringLiteral("/dev/shm")) ? QStringLiteral("/dev/shm/connectionrecord_fuzz-XXXXXX")
                                                               : QDir::tempPath() + QStringLiteral("/connectionrecord_fuzz-XXXXXX")};
    vrk::core::PostgresInfoPaths paths;
    vrk::PasswordKey writer;
    const QVariantMap defaults = PostgresInfo().toVariantMap();

    Fixture()
    {
        paths = vrk::core::PostgresInfoPaths::inFolder(dir.path());
        const QByteArray keys("0123456789abcdefFEDCBA98", vrk::PasswordKey::KeyFileLength);
        QFile keyFile(paths.keyFile);
        // Private, as the key file must be: one others could read is refused.
        if (!dir.isValid() || !writer.setKeys(keys) || !keyFile.open(QIODevice::WriteOnly)
            || !keyFile.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
            || keyFile.write(keys) != keys.size())
            std::abort();
    }
};

bool read(const Fixture &fixture, PostgresInfoReader &reader, QVariantMap &source, QString &message,
          QString &detail)
{
    vrk::PasswordKey key;
    QString path;
    bool missing = false;
    const bool ok =
        PostgresInfoFile::read(key, fixture.paths, true, reader, source, message, detail, path, &missing);
    if (missing || path != fixture.paths.infoFile)
        std::abort();
    return ok;
}

} // namespace

// libFuzzer owns main(): this runs first of ours, before any input.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vrk::platform::keepCryptoStateAtExit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const Fixture fixture;
    if (size > 64 * 1024)
        return 0;
    const QByteArray record(reinterpret_cast<const char *>(data), int(size));
    {
        QFile file(fixture.paths.infoFile);
        const QByteArray sealed = fixture.writer.encryptData(record);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(sealed) != sealed.size())
            std::abort();
    }

    PostgresInfoReader reader;
    QVariantMap source;
    QString message, detail;
    if (!read(fixture, reader, source, message, detail)) {
        if (message.isEmpty() || reader.info().toVariantMap() != fixture.defaults)
            std::abort();
        const QString password = source.value(QStringLiteral("password")).toString();
        if (password.size() >= 4 && (detail.contains(password) || message.contains(password)))
            std::abort(); // the refusal quotes the password
        return 0;
    }

    const PostgresInfo info = reader.info();
    if (info.host.isEmpty() || info.user.isEmpty() || info.password.isEmpty() || info.db_connection != 0
        || !vrk::core::PostgresInfoValidator::acceptedTypes().contains(info.type))
        std::abort(); // accepted without what a connection needs

    // The service writes the record back when it fills in a field.
    if (!PostgresInfoFile::write(fixture.writer, info, fixture.paths.infoFile))
        std::abort();
    PostgresInfoReader again;
    if (!read(fixture, again, source, message, detail))
        std::abort(); // its own record refused on the next start
    if (again.info().toVariantMap() != info.toVariantMap())
        std::abort(); // the next start reads another record
    return 0;
}
