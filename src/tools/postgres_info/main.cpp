// quorvex-postgres-info: writes the enciphered connection-information file
// of an installation, as the product's installer does.
//
//   quorvex-postgres-info <installation folder> < record.json
//
// The record arrives on standard input (a JSON object with the keys of the
// connection record, plus installer keys such as "postgres_first_setup"), so
// passwords never appear on a command line. Nothing of it is printed.

#include "common/base/exception.h"
#include "common/crypto/passwordkey.h"
#include "core/postgres/postgresinfofile.h"
#include "platform/files/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "Usage: quorvex-postgres-info <installation folder> < record.json\n");
        return 2;
    }
    const QString folder = QFile::decodeName(argv[1]);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "Cannot create folder %s\n", argv[1]);
        return 1;
    }

    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly)) {
        std::fprintf(stderr, "Cannot read standard input\n");
        return 1;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(in.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        std::fprintf(stderr, "Standard input is not a JSON object\n");
        return 1;
    }

    const auto paths = vrk::core::PostgresInfoPaths::inFolder(folder);
    try {
        vrk::PasswordKey key;
        key.setKeyFile(paths.keyFile);
        // The installer's extra keys travel in the file as they are.
        const QByteArray sealed = key.encryptData(
            QJsonDocument(doc.object()).toJson(QJsonDocument::Compact));
        const quint32 old = vrk::platform::setFileCreationMask(077);
        QFile out(paths.infoFile);
        const bool ok = out.open(QIODevice::WriteOnly | QIODevice::Truncate)
                        && out.write(sealed) == sealed.size() && out.flush();
        vrk::platform::setFileCreationMask(old);
        if (!ok) {
            std::fprintf(stderr, "Could not open file for write: %s\n", qPrintable(paths.infoFile));
            return 1;
        }
        out.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    } catch (const vrk::Exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
