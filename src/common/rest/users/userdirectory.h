#pragma once
// One user directory as the system holds it in memory, with its secret
// fields in plain text: the Local directory, LDAP and Active Directory
// servers, and the single sign-on directories (OpenID Connect, SAML). The
// REST form leaves the LDAP bind password out and masks the single sign-on
// client secret and private key.
//
//   vrk::rest::UserDirectory dir = vrk::rest::UserDirectory::fromLocalMap(payload);
//   dir.applyLocalChanges(change);
//   QVariantMap answer = dir.toMap();
//
// Thread safety: plain values.

#include "common/rest/config/baseentity.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QVariantMap>

namespace vrk::rest {

// The directory type names, shared by the validators and the features.
extern const QString kDirectoryLocal;   // "Local"
extern const QString kDirectoryLdap;    // "LDAP"
extern const QString kDirectoryAd;      // "Active Directory"
extern const QString kDirectoryOidc;    // "OpenID Connect (OIDC)"
extern const QString kDirectorySaml;    // "Security Assertion Markup Language (SAML)"

enum DirectoryType : qint32 {
    DirectoryInvalid = 0,
    DirectoryLocal = 1,
    DirectoryLdap = 2,
    DirectoryAd = 3,
    DirectoryOidc = 4,
    DirectorySaml = 5,
};

// 0 for a name not in the table (exact spelling).
qint32 directoryTypeFromName(const QString &name);
// "content_invalid" for a number not in the table.
QString directoryTypeName(qint32 type);
// Types 4 and 5.
bool isSsoDirectoryType(qint32 type);

// The "support_" flags of a single sign-on directory's "sp" block and the
// key each gates, in the order the flags are applied.
const QList<QPair<QString, QString>> &ssoSupportFlags();
// Removes "logout_url", "private_key" and "entity_id" when the matching
// "support_" flag is present and false; the flags stay.
void stripUnsupportedKeys(QVariantMap &map);

struct UserDirectory : BaseEntity
{
    UserDirectory() : BaseEntity(6) {}
    // A new single sign-on directory of type 4 or 5, filled by applySsoMap.
    UserDirectory(qint32 directoryType, const QVariantMap &payload);

    QVariantMap toMap() const override;

    static UserDirectory fromLocalMap(const QVariantMap &payload);
    void applyLocalChanges(const QVariantMap &payload);
    // LDAP or Active Directory, by the payload's "type".
    static UserDirectory fromLdapMap(const QVariantMap &payload);
    void applyLdapChanges(const QVariantMap &payload);
    void applySsoMap(const QVariantMap &map);

    QString name;
    qint32 directoryType = DirectoryInvalid;
    bool enabled = false;
    QVariantMap details;
};

} // namespace vrk::rest
