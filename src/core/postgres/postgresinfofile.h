#pragma once
// Reading and writing the enciphered connection-information file: the
// compact JSON of PostgresInfo::toVariantMap, UTF-8, sealed byte for byte
// with PasswordKey (no header, no length field). The caller supplies the
// paths, normally from the core settings' path getters:
//
//   vrk::core::PostgresInfoPaths paths{cfg.postgresInfoFilePath(),
//                                      cfg.postgresSharedInfoFilePath(),
//                                      cfg.postgresKeyFilePath()};
//   vrk::PasswordKey key;
//   vrk::core::PostgresInfoReader reader;
//   QVariantMap source;
//   QString message, detail, path;
//   if (!vrk::core::PostgresInfoFile::read(key, paths, true, reader, source,
//                                          message, detail, path))
//       report(message, detail);
//   ...
//   if (!vrk::core::PostgresInfoFile::write(key, info, paths.infoFile))
//       report("Could not open file for write", paths.infoFile);
//
// Neither function logs: the file holds credentials, and the caller decides
// how to report. Thread safety: none of its own; the key is used by one
// thread at a time.

#include "core/postgres/postgresinfo.h"
#include "core/postgres/postgresinforeader.h"

#include <QString>
#include <QVariantMap>

namespace vrk {

class PasswordKey;

namespace core {

struct PostgresInfoPaths
{
    QString infoFile;       // "quorvex_postgres.dat"
    QString sharedInfoFile; // "quorvex_postgres.dat.shared"
    QString keyFile;        // "quorvex_postgres.cat"

    // The three files in the given installation folder, as absolute paths.
    static PostgresInfoPaths inFolder(const QString &installationFolder);
};

class PostgresInfoFile
{
public:
    // Reads the shared file instead of the plain one when allowShared is set
    // and it exists, deciphers and checks it. When there is no file at all
    // (a first run), missing is set, the key is loaded (its file created
    // when needed), message says the file could not be read and detail is
    // its path.
    // A file that is there but cannot be read, deciphered or checked fails
    // with message and detail saying why (detail is the reason alone); its
    // key file is then never made anew, as fresh keys could not decipher
    // it. On failure the reader holds a default record and source is empty
    // unless the file was read. path is the file read or tried. Throws
    // vrk::Exception only from the key loading.
    static bool read(PasswordKey &key, const PostgresInfoPaths &paths, bool allowShared,
                     PostgresInfoReader &reader, QVariantMap &source, QString &message,
                     QString &detail, QString &path, bool *missing = nullptr);

    // Replaces the file at path with the sealed record, readable by its owner
    // only. False, leaving the file as it was, when it cannot be written.
    // marks go into the object beside the record's keys (such as
    // "postgres_first_setup"); a record key among them is ignored.
    static bool write(const PasswordKey &key, const PostgresInfo &info, const QString &path,
                      const QVariantMap &marks = QVariantMap());
};

} // namespace core
} // namespace vrk
