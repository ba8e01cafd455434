#pragma once
// Reads a package descriptor file and checks its signature: the base of
// PackageDescriptor, which turns the first document into fields.
//
//   PackageDescriptor descriptor(path, false); // read and verified, or throws
//   descriptor.parse();
//
// The file is a YAML stream: the descriptor document, from a line starting
// with "---" through the first line starting with "...", then the last
// document, a "---" line and a "signature: <hex>" line, the signature of
// exactly those bytes (SHA-256 with the key of ":/update/certificate.pem").
// Only blank and "#" lines may come before the first "---" and around the
// signature line; the signature document may close with "..." and nothing
// but blank lines may follow it. The signature is checked before any YAML
// is read, and only the signed document is then parsed. With skipSignature
// set the signature document is neither read nor verified; only descriptors
// the system wrote itself are read that way.
//
// Every failure throws vrk::Exception. Thread safety: one object per thread;
// objects on different threads are independent.

#include <QByteArray>
#include <QString>

#include <memory>

namespace YAML {
class Node;
}

namespace vrk::update {

class DescriptorParser
{
public:
    // Larger files are refused unread.
    static constexpr qint64 maxContentSize = 16 * 1024 * 1024;

    DescriptorParser(const QString &path, bool skipSignature);
    virtual ~DescriptorParser();

    DescriptorParser(const DescriptorParser &) = delete;
    DescriptorParser &operator=(const DescriptorParser &) = delete;

    virtual void parse();

    // Drops the parsed YAML tree; parse() must have run.
    void releaseTree();

    // The certificate bytes the signatures are checked against.
    static QByteArray loadCertificateKey();

    // The file as read, unchanged.
    QByteArray content;
    // The bytes the signature covers: the first document of content.
    QByteArray signedBytes() const;
    bool skipSignature;

protected:
    // The descriptor document; a null node once released.
    const YAML::Node &root() const;

private:
    void load(const QByteArray &document);

    std::unique_ptr<YAML::Node> m_root;
};

} // namespace vrk::update
