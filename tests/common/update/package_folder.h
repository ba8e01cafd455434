#pragma once
// A package folder written from its parts for validation tests: the zip of
// its entries and a descriptor that lists them.
//
//   test::PackageFolder package(dir.path());
//   package.entries.push_back(test::ZipBuilder::entry("a.txt", "alpha"));
//   package.listEntries();          // descriptor files: name, SHA-256, size
//   ASSERT_TRUE(package.write());   // zip and unsigned descriptor
//
// The descriptor is written without a signature document: read it with
// skipSignature set, or sign it with descriptor_signing.h.

#include "descriptor_signing.h"
#include "zip_builder.h"

#include <QDir>
#include <QString>

#include <functional>
#include <vector>

namespace test {

class PackageFolder
{
public:
    static constexpr const char *descriptorName = "packagedescriptor.yml";

    explicit PackageFolder(const QString &path) : m_path(path) {}

    const QString &path() const { return m_path; }
    QString filePath(const QString &name) const { return QDir(m_path).filePath(name); }

    // Lists each entry as a file of the descriptor: its name, SHA-256, a
    // URL and its size.
    void listEntries()
    {
        descriptor.files.clear();
        for (const ZipBuilder::Entry &entry : entries) {
            descriptor.files.push_back({QString::fromUtf8(entry.name), sha256Hex(entry.data),
                                        "https://updates.invalid/" + QString::fromUtf8(entry.name),
                                        qint64(entry.data.size()), QString()});
        }
    }

    // Writes the zip (unless writeArchive is off) with its size and hash in
    // the descriptor, then the descriptor; damage applies to the zip's bytes
    // after they were described.
    bool write()
    {
        ZipBuilder zip;
        for (const ZipBuilder::Entry &entry : entries)
            zip.add(entry);
        QByteArray bytes = zip.build();
        descriptor.archive.size = bytes.size();
        descriptor.archive.hash = sha256Hex(bytes);
        if (damage)
            damage(bytes);
        if (writeArchive && !writeBytes(filePath(descriptor.archive.name), bytes))
            return false;
        return writeBytes(filePath(descriptorName), "---\n" + descriptor.document() + "...\n");
    }

    DescriptorText descriptor;
    std::vector<ZipBuilder::Entry> entries;
    bool writeArchive = true;
    std::function<void(QByteArray &)> damage;

private:
    QString m_path;
};

} // namespace test
