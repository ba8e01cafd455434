#include "common/rest/config/certmanager.h"

#include <QReadLocker>
#include <QVariantList>
#include <QWriteLocker>

namespace vrk::rest {

namespace {
const QString kCertsPath = QStringLiteral("/admin/config/certs");
}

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
        certificates.insert(entry.value(QStringLiteral("name")).toString(),
                            {entry.value(QStringLiteral("cert")).toString(),
                             entry.value(QStringLiteral("key")).toString()});
    }
    QWriteLocker lock(&m_lock);
    m_certificates.swap(certificates);
}

QStringList CertManager::watchedPaths()
{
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

} // namespace vrk::rest
