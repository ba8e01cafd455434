#include "common/rest/users/userdirectory.h"

namespace vrk::rest {

const QString kDirectoryLocal = QStringLiteral("Local");
const QString kDirectoryLdap = QStringLiteral("LDAP");
const QString kDirectoryAd = QStringLiteral("Active Directory");
const QString kDirectoryOidc = QStringLiteral("OpenID Connect (OIDC)");
const QString kDirectorySaml = QStringLiteral("Security Assertion Markup Language (SAML)");

qint32 directoryTypeFromName(const QString &name)
{
    if (name == kDirectoryLocal)
        return DirectoryLocal;
    if (name == kDirectoryLdap)
        return DirectoryLdap;
    if (name == kDirectoryAd)
        return DirectoryAd;
    if (name == kDirectoryOidc)
        return DirectoryOidc;
    if (name == kDirectorySaml)
        return DirectorySaml;
    return DirectoryInvalid;
}

QString directoryTypeName(qint32 type)
{
    switch (type) {
    case DirectoryLocal:
        return kDirectoryLocal;
    case DirectoryLdap:
        return kDirectoryLdap;
    case DirectoryAd:
        return kDirectoryAd;
    case DirectoryOidc:
        return kDirectoryOidc;
    case DirectorySaml:
        return kDirectorySaml;
    default:
        return QStringLiteral("content_invalid");
    }
}

bool isSsoDirectoryType(qint32 type)
{
    return type == DirectoryOidc || type == DirectorySaml;
}

} // namespace vrk::rest
