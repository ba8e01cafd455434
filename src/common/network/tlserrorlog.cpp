/*
 * Writes the warnings for a TLS handshake with certificate errors and returns the error texts to
 * the caller. A summary line with the error count comes first, then a chain header. Next comes one
 * item line per peer certificate in chain order, with its index, digest and issuer and subject
 * names, and then one line per error. The category, the five ids and the name style come from the
 * TlsErrorLog value, so each caller gets its own log lines.
 */
#include "common/network/tlserrorlog.h"

#include "common/log/logger.h"

#include <QCryptographicHash>
#include <QSslCertificate>

namespace vrk {

namespace {

Log::LogField nameField(const char *key, const QStringList &parts, TlsErrorLog::NameStyle style)
{
    // A field can hold several values, such as two organizational units; Joined writes them as one
    // string "A, B", and Lists keeps them as a list.
    if (style == TlsErrorLog::Joined)
        return logField(QLatin1String(key), parts.join(QStringLiteral(", ")));
    return logField(QLatin1String(key), parts);
}

} // namespace

QStringList TlsErrorLog::write(const QString &url, const QSslConfiguration &peer,
                               const QList<QSslError> &errors) const
{
    VRK_LOG(Log::LevelWarning, ids.summary, category, "SSL errors while downloading file", logField("url", url),
            logField("count", errors.size()));
    VRK_LOG(Log::LevelWarning, ids.chain, category, "Certificate chain for the ssl error", logField("url", url));
    // An empty chain still writes the summary and the chain header, but no item lines.
    const QList<QSslCertificate> chain = peer.peerCertificateChain();
    for (int index = 0; index < chain.size(); ++index) {
        const QSslCertificate &cert = chain.at(index);
        const auto issuer = [&](const char *key, QSslCertificate::SubjectInfo which) {
            return nameField(key, cert.issuerInfo(which), names);
        };
        const auto subject = [&](const char *key, QSslCertificate::SubjectInfo which) {
            return nameField(key, cert.subjectInfo(which), names);
        };
        // The MD5 digest in hex tells certificates apart in the log without the full text.
        const QString digest = QString::fromLatin1(cert.digest(QCryptographicHash::Md5).toHex());
        // With dump id 0 the whole certificate text goes into the warning line. Otherwise the item
        // line carries only names and digest, and the text goes to a separate debug line under
        // ids.dump.
        if (ids.dump == 0) {
            VRK_LOG(Log::LevelWarning, ids.item, category, "Certificate chain item", logField("cert", cert.toText()),
                    logField("index", index), logField("digest", digest),
                    issuer("issuerOrganization", QSslCertificate::Organization),
                    issuer("issuerOrganizationalUnitName", QSslCertificate::OrganizationalUnitName),
                    issuer("issuerCommonName", QSslCertificate::CommonName),
                    subject("subjectOrganization", QSslCertificate::Organization),
                    subject("subjectOrganizationalUnitName", QSslCertificate::OrganizationalUnitName),
                    subject("subjectCommonName", QSslCertificate::CommonName));
        } else {
            VRK_LOG(Log::LevelWarning, ids.item, category, "Certificate chain item", logField("index", index),
                    logField("digest", digest),
                    issuer("issuerOrganization", QSslCertificate::Organization),
                    issuer("issuerOrganizationalUnitName", QSslCertificate::OrganizationalUnitName),
                    issuer("issuerCommonName", QSslCertificate::CommonName),
                    subject("subjectOrganization", QSslCertificate::Organization),
                    subject("subjectOrganizationalUnitName", QSslCertificate::OrganizationalUnitName),
                    subject("subjectCommonName", QSslCertificate::CommonName));
            VRK_LOG(Log::LevelDebug, ids.dump, category, "Certificate dump", logField("cert", cert.toText()));
        }
    }
    // The texts follow the order of errors, one for each, so the caller gets them lined up with
    // its QSslError list.
    QStringList texts;
    for (const QSslError &error : errors) {
        VRK_LOG(Log::LevelWarning, ids.error, category, "SSL error", logField("error", error.errorString()),
                logField("errorCode", int(error.error())));
        texts << error.errorString();
    }
    return texts;
}

} // namespace vrk
