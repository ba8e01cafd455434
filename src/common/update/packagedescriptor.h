#pragma once
// A parsed package descriptor ("packagedescriptor.yml"): the package's
// archive or single files with sizes and hashes, its engine, content type
// and update method.
//
//   vrk::update::PackageDescriptor descriptor(dir.filePath("packagedescriptor.yml"), false);
//   descriptor.parse();                       // both throw vrk::Exception
//   for (const vrk::update::FileInfo &file : descriptor.files) ...
//
// Fields are filled only by parse(), which callers run right after
// construction. Thread safety: a parsed descriptor is not changed again and
// may be read from any thread.

#include "common/update/descriptorparser.h"

#include <QList>
#include <QString>

namespace vrk::update {

// One file of a package, or the package's archive (flags stay empty there).
struct FileInfo
{
    QString name;
    // Lower-case hex SHA-256, or "link" for a file whose size and content
    // are not checked.
    QString hash;
    QString url;
    qint64 size = 0;
    QString flags;
};

struct EngineInfo
{
    // Three parts: name, interface API version, platform ("avx_3_linux").
    QString id;
    QString name;
    QString type;
    int platform = 0;     // EnginePlatform code
    quint32 apiVersion = 0;
};

class PackageDescriptor : public DescriptorParser
{
public:
    PackageDescriptor(const QString &path, bool skipSignature);
    ~PackageDescriptor() override;

    void parse() override;

    // The path as given to the constructor.
    const QString &path() const { return m_path; }

    int contentType = 0;  // ContentType code
    FileInfo archive;     // empty name: no archive
    int dbApi = 0;
    EngineInfo engine;
    QList<FileInfo> files;
    QString packageVersion;
    int updateMethod = 0; // UpdateMethod code
    // Hex SHA-256 of the bytes read; empty when read with skipSignature.
    QString descriptorHash;
    QString databaseDirectory;
    bool ignoreEicarTest = false;
    bool yvcomOnlyEngine = false;

private:
    QString m_path;
};

} // namespace vrk::update
