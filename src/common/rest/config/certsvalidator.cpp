/*
 * Checks the document of the certificate list and answers with an empty string when it is valid.
 * The "certs" value must be a list of maps, each with a unique text "name" other than "None" and
 * text "cert" and "key" paths. Unless an entry has "secret_key", its certificate file must hold
 * PEM certificates and its key file a PEM private key. Structural faults return an answer word,
 * while file faults throw. Last, the stored SSL document is read, so that the certificate HTTPS is
 * using cannot be dropped.
 */
#include "common/rest/config/certsvalidator.h"

#include "common/base/exception.h"
#include "common/rest/config/baseconfig.h"
#include "common/rest/config/certificatefiles.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QVariantList>

namespace vrk::rest {

namespace {

const QString kInvalidParameters = QStringLiteral("INVALID_PARAMETERS");
const QString kUsedByHttps = QStringLiteral("CANNOT_REMOVE_USED_BY_HTTPS");
const QString kSslPath = QStringLiteral("/admin/config/ssl");
const QString kNone = QStringLiteral("None");
const QString kSecretKey = QStringLiteral("secret_key");

// Throws RestException with code 500, and callers rely on it never returning.
[[noreturn]] void refuse(const QString &message)
{
    throw RestException(500, message);
}

void checkPathExists(const QString &path)
{
    const QFileInfo info(path);
    // A relative path is refused even when it names an existing file.
    if (!info.isAbsolute() || !info.exists())
        refuse(QStringLiteral("The given path is not absolute or the file does not exist"));
}

// The content of the file at path, refused with cannotOpen when it cannot be
// read and with invalid when it is too large to be what it should.
QByteArray readCheckedFile(const QString &path, const QString &cannotOpen, const QString &invalid)
{
    checkPathExists(path);
    QByteArray content;
    // The cases need no break after refuse, because refuse never returns.
    switch (readCertificateFile(path, content)) {
    case CertificateFileRead::CannotOpen:
        refuse(cannotOpen);
    case CertificateFileRead::TooLarge:
        refuse(invalid);
    case CertificateFileRead::Read:
        break;
    }
    return content;
}

void checkCertificateFile(const QString &path)
{
    const QByteArray content = readCheckedFile(path, QStringLiteral("Could not open cert file for reading"),
                                               QStringLiteral("The cert file is not valid"));
    if (pemCertificates(content).isEmpty())
        refuse(QStringLiteral("The cert file is not valid"));
}

void checkKeyFile(const QString &path)
{
    const QString invalid = QStringLiteral("The private key file is not valid");
    const QByteArray content =
        readCheckedFile(path, QStringLiteral("Could not open private key file for reading"), invalid);
    if (!isPemPrivateKey(content))
        refuse(invalid);
}

// Any value that QVariant can convert to a string counts as text here.
bool isText(const QVariantMap &entry, const QString &key)
{
    const auto value = entry.constFind(key);
    return value != entry.constEnd() && value->canConvert<QString>();
}

// False on a structural fault; throws on a bad file.
bool checkEntry(const QVariantMap &entry, QSet<QString> &names)
{
    if (!isText(entry, QStringLiteral("name")))
        return false;
    const QString name = entry.value(QStringLiteral("name")).toString();
    // The name is recorded before its files are checked, so any later entry with the same name
    // fails.
    if (names.contains(name) || name == kNone)
        return false;
    names.insert(name);

    // Only the presence of "secret_key" matters; its value is never looked at.
    const bool secret = entry.contains(kSecretKey);
    if (!isText(entry, QStringLiteral("cert")))
        return false;
    // Cert is checked before key, so a bad certificate file throws even when "key" is missing.
    if (!secret)
        checkCertificateFile(entry.value(QStringLiteral("cert")).toString());
    if (!isText(entry, QStringLiteral("key")))
        return false;
    if (!secret)
        checkKeyFile(entry.value(QStringLiteral("key")).toString());
    return true;
}

} // namespace

CertsValidator::CertsValidator(BaseConfig *parameters) : m_parameters(parameters) {}

QString CertsValidator::validate(const QVariantMap &document) const
{
    const auto certs = document.constFind(QStringLiteral("certs"));
    if (certs == document.constEnd() || !certs->canConvert<QVariantList>())
        return kInvalidParameters;

    QSet<QString> names;
    const QVariantList entries = certs->toList();
    for (const QVariant &entry : entries) {
        // The first bad entry stops the loop, but the files of the entries before it have already
        // been read.
        if (!entry.canConvert<QVariantMap>() || !checkEntry(entry.toMap(), names))
            return kInvalidParameters;
    }

    bool failed = false;
    // A null parameter store gives an empty text, which skips the HTTPS check.
    const QString stored = m_parameters ? m_parameters->fetchParameter(kSslPath, &failed) : QString();
    // Unread, HTTPS may use any certificate: refuse rather than let the one
    // it serves with be removed. Storing the list would need the same
    // database anyway.
    if (failed)
        return kUsedByHttps;
    if (!stored.isEmpty()) {
        // Text that is not a JSON object parses to an empty map, so "enabled" reads false and the
        // list is accepted.
        const QVariantMap ssl = QJsonDocument::fromJson(stored.toUtf8()).object().toVariantMap();
        // For example, if the stored document is {"enabled": true, "cert": "web"} and the new list
        // has no "web" entry, the answer is CANNOT_REMOVE_USED_BY_HTTPS.
        if (ssl.value(QStringLiteral("enabled")).toBool()
            && !names.contains(ssl.value(QStringLiteral("cert")).toString()))
            return kUsedByHttps;
    }
    return QString();
}

} // namespace vrk::rest
