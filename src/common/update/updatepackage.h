#pragma once
// A package folder with its parsed descriptor and the two checks of its
// content against the descriptor: the zip archive of the package, or the
// single files in the folder.
//
//   vrk::update::UpdatePackage package(QDir(folder), "packagedescriptor.yml", false);
//   int state = package.validateArchive(false, QString());
//   int files = package.validateFiles(vrk::update::UpdatePackage::byHash, true, true, true);
//
// Both checks answer a package state: 1 (downloaded) when the content
// matches, 7 (content invalid) when it is there but differs, 8 (download
// failed) when it is incomplete or unreadable; each failure is logged. A
// descriptor that cannot be read is logged once, here, and leaves the
// package without one: both checks then answer 8. Hashes compare as exact
// text, so an upper-case hash in a descriptor never matches. Nothing on
// disk is changed.
//
// Thread safety: one thread at a time; the checks only read the package.

#include "common/update/packagedescriptor.h"

#include <QDir>
#include <QString>

#include <functional>
#include <memory>

namespace vrk::update {

class UpdatePackage
{
public:
    // Where a check finds a listed file: in the folder, and as the entry
    // name in a zip.
    using Mapping = std::function<QString(const FileInfo &)>;
    // Archive packages: the file's name. Single-file packages: its hash.
    static QString byName(const FileInfo &file);
    static QString byHash(const FileInfo &file);

    // descriptorName is a name in dir or an absolute path. Never throws for
    // a bad descriptor.
    UpdatePackage(const QDir &dir, const QString &descriptorName, bool skipSignature);
    ~UpdatePackage();
    UpdatePackage(const UpdatePackage &) = delete;
    UpdatePackage &operator=(const UpdatePackage &) = delete;

    // Null when the descriptor could not be read.
    const PackageDescriptor *descriptor() const { return m_descriptor.get(); }
    QDir dir() const { return m_dir; }
    bool skipSignature() const { return m_skipSignature; }

    // The archive is the folder's file named by the descriptor's archive
    // name and nameSuffix. skipArchiveCheck leaves out the archive's own
    // size and hash, not its entries.
    int validateArchive(bool skipArchiveCheck, const QString &nameSuffix) const;
    // The descriptor's files in the folder, found through mapping.
    int validateFiles(const Mapping &mapping, const bool &checkExists, const bool &checkSize,
                      const bool &checkHash) const;

private:
    int validateEntries(const QString &archivePath) const;

    QDir m_dir;
    std::unique_ptr<PackageDescriptor> m_descriptor;
    bool m_skipSignature;
};

} // namespace vrk::update
