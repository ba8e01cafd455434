#pragma once
// The two small records behind an LDAP or Active Directory directory: one
// server entry and one part (user or group) of the LDAP schema. Reading a
// payload through them and writing it back gives the normalised stored form.
//
//   vrk::rest::LdapServer server = vrk::rest::LdapServer::fromMap(entry);
//   details["servers"] = QVariantList{server.toMap()};
//
// Thread safety: plain values and functions.

#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace vrk::rest {

// 1 "None", 2 "SSL", 3 "StartTLS"; 0 for a name not in the table (exact
// spelling, case included).
int ldapEncryptionFromName(const QString &name);
// "content_invalid" for a number not in the table.
QString ldapEncryptionName(int encryption);

struct LdapServer
{
    // "host" loses every "ldap://" and "ldaps://" (any case); "port" as an
    // int (0 when absent or not a number); "encryption" by name.
    static LdapServer fromMap(const QVariantMap &map);
    // {"host", "port", "encryption": the name}
    QVariantMap toMap() const;

    QString host;
    qint32 port = 0;
    qint32 encryption = 0;
};

struct LdapSchemaPart
{
    // Each list read only when its key is present.
    static LdapSchemaPart fromMap(const QVariantMap &map);
    // Only the keys whose list is not empty.
    QVariantMap toMap() const;

    QStringList objectClasses;      // "object_classes"
    QStringList accountAttributes;  // "account_attributes"
    QStringList emailAttributes;    // "email_attributes"
    QStringList displayNameAttributes; // "display_name_attributes"
};

} // namespace vrk::rest
