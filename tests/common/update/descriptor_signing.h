#pragma once
// Package descriptors for tests, signed in-process with the build's signing
// key, or with a key made on the spot to play a wrong signer.
//
//   test::DescriptorText d;
//   d.archive.name = "package.zip"; d.archive.hash = test::sha256Hex(zip); d.archive.size = zip.size();
//   d.files = {{"a.txt", test::sha256Hex("abc"), QString(), 3, QString()}};
//   ASSERT_TRUE(test::writeSignedDescriptor(dir.filePath("packagedescriptor.yml"), d.document()));
//
// The test target links OpenSSL::Crypto and defines VRK_UPDATE_SIGNING_KEY,
// the key path; it is empty when the build was given a certificate without
// its key, and tests that need a valid signature then skip:
//
//   TEST(X, Y) { VRK_REQUIRE_SIGNING_KEY(); ... }

#include "common/update/packagedescriptor.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QList>
#include <QString>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <memory>

#ifndef VRK_UPDATE_SIGNING_KEY
#define VRK_UPDATE_SIGNING_KEY ""
#endif

#define VRK_REQUIRE_SIGNING_KEY()                                                                  \
    do {                                                                                           \
        if (test::signingKeyPath().isEmpty())                                                      \
            GTEST_SKIP() << "the build's certificate came without its signing key";                \
    } while (0)

namespace test {

inline QString signingKeyPath()
{
    return QStringLiteral(VRK_UPDATE_SIGNING_KEY);
}

inline QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

inline bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Lower-case hex signature of bytes: SHA-256 with the key's own scheme.
// Empty, with a test failure, when the key cannot sign.
inline QByteArray signatureHex(const QByteArray &bytes, const QString &keyPath)
{
    QFile keyFile(keyPath);
    if (!keyFile.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read signing key " << keyPath.toStdString();
        return {};
    }
    const QByteArray pem = keyFile.readAll();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.constData(), pem.size()), &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t length = 0;
    if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1
        || EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char *>(bytes.constData()),
                          size_t(bytes.size()))
            != 1) {
        ADD_FAILURE() << "cannot sign with " << keyPath.toStdString();
        return {};
    }
    QByteArray signature(int(length), '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                       reinterpret_cast<const unsigned char *>(bytes.constData()), size_t(bytes.size()))
        != 1) {
        ADD_FAILURE() << "signing failed with " << keyPath.toStdString();
        return {};
    }
    signature.resize(int(length));
    return signature.toHex();
}

// The document framed by a first "---" and a last "..." line, then the
// signature document over exactly those bytes.
inline QByteArray signedDescriptor(const QByteArray &document, const QString &keyPath = signingKeyPath())
{
    QByteArray framed = document;
    if (!framed.startsWith("---"))
        framed.prepend("---\n");
    if (!framed.endsWith('\n'))
        framed.append('\n');
    if (!framed.endsWith("\n...\n"))
        framed.append("...\n");
    return framed + "---\nsignature: " + signatureHex(framed, keyPath) + "\n";
}

inline bool writeSignedDescriptor(const QString &path, const QByteArray &document,
                                  const QString &keyPath = signingKeyPath())
{
    return writeBytes(path, signedDescriptor(document, keyPath));
}

// A new private key in PEM: "RSA" (2048 bits), "EC" (P-256) or "ED25519".
inline bool writeNewKey(const QString &path, const QByteArray &algorithm = "RSA")
{
    EVP_PKEY *raw = nullptr;
    if (algorithm == "RSA")
        raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
    else if (algorithm == "EC")
        raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    else
        raw = EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm.constData());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, &EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!key || !bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return false;
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return writeBytes(path, QByteArray(data, int(size)));
}

// The text of a descriptor document, without the "---" and "..." lines.
struct DescriptorText
{
    QString engineId = QStringLiteral("testengine_1_linux");
    QString engineName = QStringLiteral("Test engine");
    QString engineType = QStringLiteral("scanner");
    QString contentType = QStringLiteral("engine");
    QString updateMethod = QStringLiteral("archive");
    int dbApi = 1;
    QString packageVersion = QStringLiteral("1.0.0");
    vrk::update::FileInfo archive{QStringLiteral("package.zip"), QString(64, QLatin1Char('0')),
                                  QStringLiteral("https://updates.invalid/package.zip"), 0, QString()};
    QList<vrk::update::FileInfo> files;
    // Further top-level lines, such as "database_dir: db\n".
    QByteArray extra;

    static QByteArray quoted(const QString &value)
    {
        QString escaped = value;
        escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
        return '"' + escaped.toUtf8() + '"';
    }

    QByteArray document() const
    {
        QByteArray d;
        d += "archive:\n";
        d += "  hash: " + quoted(archive.hash) + "\n";
        d += "  name: " + quoted(archive.name) + "\n";
        d += "  size: " + QByteArray::number(archive.size) + "\n";
        d += "  url: " + quoted(archive.url) + "\n";
        d += "content_type: " + quoted(contentType) + "\n";
        d += "update_method: " + quoted(updateMethod) + "\n";
        d += "db_api: " + QByteArray::number(dbApi) + "\n";
        d += "package_version: " + quoted(packageVersion) + "\n";
        d += "engine:\n";
        d += "  name: " + quoted(engineName) + "\n";
        d += "  id: " + quoted(engineId) + "\n";
        d += "  type: " + quoted(engineType) + "\n";
        d += extra;
        if (files.isEmpty())
            d += "files: []\n";
        else
            d += "files:\n";
        for (const vrk::update::FileInfo &file : files) {
            d += "  - hash: " + quoted(file.hash) + "\n";
            d += "    name: " + quoted(file.name) + "\n";
            d += "    size: " + QByteArray::number(file.size) + "\n";
            if (!file.url.isEmpty())
                d += "    url: " + quoted(file.url) + "\n";
            if (!file.flags.isEmpty())
                d += "    flags: " + quoted(file.flags) + "\n";
        }
        return d;
    }
};

} // namespace test
