// quorvex-postgres-info: writes the enciphered connection-information file
// of an installation, as the product's installer does.
//
//   quorvex-postgres-info <installation folder> < record.json
//
// The record arrives on standard input (a JSON object with the keys of the
// connection record, plus installer keys such as "postgres_first_setup"), so
// passwords never appear on a command line. Nothing of it is printed.
// It is checked as the core reads it before anything is made: a record the
// core would refuse leaves no folder, key file or information file behind.

#include "common/base/exception.h"
#include "common/base/jsonutils.h"
#include "common/crypto/passwordkey.h"
#include "core/postgres/postgresinfofile.h"
#include "core/postgres/postgresinforeader.h"
#include "platform/files/files.h"
#include "platform/system/cryptoatexit.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace {

const char kUsage[] = R"(Usage: quorvex-postgres-info <installation folder> < record.json
       quorvex-postgres-info -h | --help

Writes the enciphered connection-information file quorvex_postgres.dat into
the installation folder (and its key file quorvex_postgres.cat when there is
none), creating the folder when needed, from one JSON object on standard
input, so that no password appears on a command line.

The object holds the keys of the connection record. Required: "host",
"port" (1 to 65535), "user", "password" and "type" ("local", "remote", "1"
or "2"). Optional: "dbname", "instance_name", "private_password",
"pin_code", "deployment_id", "is_need_db_upgrade", "upgrade_v2_status".
Installer keys such as "postgres_first_setup" are kept as they are. The
record is checked as quorvex-core reads it: one the core would refuse is
refused here, and nothing is created. Each value is read as text, so a
number stands for its digits ("port": 5433 or "5433"). The keys and how
they are read: docs/configuration.md, "The connection record".

Exit codes: 0 written; 1 refused or not written (the reason on standard
error); 2 a wrong command line.
)";

void print(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// Exit code 1, the reason in one line on standard error.
int refuse(const QString &reason)
{
    print(stderr, QStringLiteral("ERROR: %1\n").arg(reason.simplified()));
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    const QString argument = argc == 2 ? QFile::decodeName(argv[1]) : QString();
    if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
        print(stdout, QString::fromLatin1(kUsage));
        return 0;
    }
    // A folder whose name starts with "-" is given as "./-name": anything
    // else that looks like an option is a mistyped one, not a folder to make.
    if (argc != 2 || argument.isEmpty() || argument.startsWith(QLatin1Char('-'))) {
        print(stderr, QStringLiteral("Usage: quorvex-postgres-info <installation folder> < record.json;"
                                     " see quorvex-postgres-info --help\n"));
        return 2;
    }
    const QString folder = argument;

    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly)) {
        return refuse(QStringLiteral("Cannot read standard input"));
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(in.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        return refuse(QStringLiteral("Standard input is not a JSON object"));
    }
    // The installer's extra keys travel in the file as they are.
    const QByteArray json = QJsonDocument(doc.object()).toJson(QJsonDocument::Compact);

    // What the core will read back from these bytes, checked by its reader.
    vrk::core::PostgresInfoReader reader(vrk::jsonToVariantMap(QString::fromUtf8(json)));
    QString refusal;
    if (!reader.load(refusal)) {
        return refuse(QStringLiteral("The record is refused, nothing was written: %1").arg(refusal));
    }

    if (!QDir().mkpath(folder)) {
        return refuse(QStringLiteral("Cannot create folder %1").arg(folder));
    }
    const auto paths = vrk::core::PostgresInfoPaths::inFolder(folder);
    try {
        vrk::PasswordKey key;
        key.setKeyFile(paths.keyFile);
        const QByteArray sealed = key.encryptData(json);
        const quint32 old = vrk::platform::setFileCreationMask(077);
        QFile out(paths.infoFile);
        const bool ok = out.open(QIODevice::WriteOnly | QIODevice::Truncate)
                        && out.write(sealed) == sealed.size() && out.flush();
        vrk::platform::setFileCreationMask(old);
        if (!ok) {
            return refuse(QStringLiteral("Could not open file for write: %1").arg(paths.infoFile));
        }
        out.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    } catch (const vrk::Exception &e) {
        return refuse(e.message());
    }
    return 0;
}
