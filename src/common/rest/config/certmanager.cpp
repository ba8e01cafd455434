/*
 * Keeps the certificate list from /admin/config/certs as a map of names to certificate and key
 * paths, and loads a named pair on demand. configurationChanged rebuilds the map from the
 * document's "certs" entries and swaps it in under the write lock. certificateNames and files read
 * the map under the read lock. findCertificate copies the paths out and then reads and checks both
 * files outside the lock, so file access never holds up a list change.
 */
#include "common/rest/config/certmanager.h"

#include "common/rest/config/certificatefiles.h"

#include <QFileInfo>
#include <QReadLocker>
#include <QVariantList>
#include <QWriteLocker>

namespace vrk::rest {

namespace {
const QString kCertsPath = QStringLiteral("/admin/config/certs");

// The files may have changed since the list was checked, so they are
// checked again as they are read.
std::optional<QByteArray> readCheckedFile(const QString &path)
{
    QByteArray content;
    // A relative path such as "certs/a.pem" gives nullopt before any read is attempted, as does
    // any file that readCertificateFile does not read whole.
    if (!QFileInfo(path).isAbsolute() || readCertificateFile(path, content) != CertificateFileRead::Read)
        return std::nullopt;
    return content;
}
} // namespace

CertManager::CertManager(QObject *parent) : QObject(parent) {}

CertManager::~CertManager() = default;

void CertManager::init(BaseConfig *parameters)
{
    m_parameters = parameters;
}

void CertManager::configurationChanged(const QString &path, const QVariantMap &document)
{
    if (path != kCertsPath)
        return;
    // Built outside the lock; readers wait only for the swap.
    QMap<QString, Files> certificates;
    const QVariantList entries = document.value(QStringLiteral("certs")).toList();
    for (const QVariant &value : entries) {
        const QVariantMap entry = value.toMap();
        // Entries that share a name collapse into one, because QMap::insert keeps the later entry.
        certificates.insert(entry.value(QStringLiteral("name")).toString(),
                            {entry.value(QStringLiteral("cert")).toString(),
                             entry.value(QStringLiteral("key")).toString()});
    }
    QWriteLocker lock(&m_lock);
    m_certificates.swap(certificates);
}

QStringList CertManager::watchedPaths()
{
    // This is the only path the manager follows, and configurationChanged ignores any other.
    return {kCertsPath};
}

QStringList CertManager::certificateNames() const
{
    QReadLocker lock(&m_lock);
    return m_certificates.keys();
}

CertManager::Files CertManager::files(const QString &name) const
{
    QReadLocker lock(&m_lock);
    return m_certificates.value(name);
}

std::optional<CertManager::Certificate> CertManager::findCertificate(const QString &name) const
{
    Files paths;
    {
        QReadLocker lock(&m_lock);
        const auto found = m_certificates.constFind(name);
        if (found == m_certificates.constEnd())
            return std::nullopt;
        paths = *found;
    }
    const std::optional<QByteArray> chainText = readCheckedFile(paths.cert);
    const std::optional<QByteArray> key = readCheckedFile(paths.key);
    // Both files must read, and the key file must hold an unencrypted PEM private key, or no
    // certificate is returned.
    if (!chainText || !key || !isPemPrivateKey(*key))
        return std::nullopt;
    Certificate entry;
    entry.chain = pemCertificates(*chainText);
    // A chain file in which no PEM certificate parses also yields no certificate.
    if (entry.chain.isEmpty())
        return std::nullopt;
    // The key is kept as the file's PEM text, not as a parsed key.
    entry.key = *key;
    return entry;
}

} // namespace vrk::rest
