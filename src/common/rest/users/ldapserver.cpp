/*
 * Converts LDAP server entries and schema parts between variant maps and plain records, and maps
 * encryption names to numbers through one three-entry table whose index plus one is the number.
 * Reading normalises the input: host schemes are stripped, a bad port becomes 0, and an unknown
 * encryption name becomes 0, which writing then turns into content_invalid.
 */
#include "common/rest/users/ldapserver.h"

#include <QVariant>

namespace vrk::rest {

namespace {

const QString kContentInvalid = QStringLiteral("content_invalid");

// Number n is at index n - 1.
const QStringList &encryptionNames()
{
    static const QStringList names{QStringLiteral("None"), QStringLiteral("SSL"), QStringLiteral("StartTLS")};
    return names;
}

QStringList listAt(const QVariantMap &map, const QString &key)
{
    const auto it = map.constFind(key);
    return it == map.constEnd() ? QStringList() : it.value().toStringList();
}

void insertNonEmpty(QVariantMap &map, const QString &key, const QStringList &list)
{
    if (!list.isEmpty())
        map.insert(key, list);
}

} // namespace

int ldapEncryptionFromName(const QString &name)
{
    // indexOf gives -1 for a name not in the table, so adding one yields 0; "SSL" at index 1 gives
    // 2, while "ssl" gives 0.
    return encryptionNames().indexOf(name) + 1;
}

QString ldapEncryptionName(int encryption)
{
    // The range check keeps at() inside the list, for instance for the 0 an unknown name produced.
    if (encryption < 1 || encryption > encryptionNames().size())
        return kContentInvalid;
    return encryptionNames().at(encryption - 1);
}

LdapServer LdapServer::fromMap(const QVariantMap &map)
{
    LdapServer server;
    server.host = map.value(QStringLiteral("host")).toString();
    server.host.remove(QStringLiteral("ldap://"), Qt::CaseInsensitive);
    server.host.remove(QStringLiteral("ldaps://"), Qt::CaseInsensitive);
    bool ok = false;
    const int port = map.value(QStringLiteral("port")).toInt(&ok);
    // toInt clears ok for text that is not a number; "389" gives 389 and "abc" gives 0.
    server.port = ok ? port : 0;
    server.encryption = ldapEncryptionFromName(map.value(QStringLiteral("encryption")).toString());
    return server;
}

QVariantMap LdapServer::toMap() const
{
    return {
        {QStringLiteral("host"), host},
        {QStringLiteral("port"), port},
        {QStringLiteral("encryption"), ldapEncryptionName(encryption)},
    };
}

LdapSchemaPart LdapSchemaPart::fromMap(const QVariantMap &map)
{
    LdapSchemaPart part;
    part.objectClasses = listAt(map, QStringLiteral("object_classes"));
    part.accountAttributes = listAt(map, QStringLiteral("account_attributes"));
    part.emailAttributes = listAt(map, QStringLiteral("email_attributes"));
    part.displayNameAttributes = listAt(map, QStringLiteral("display_name_attributes"));
    return part;
}

QVariantMap LdapSchemaPart::toMap() const
{
    QVariantMap map;
    insertNonEmpty(map, QStringLiteral("object_classes"), objectClasses);
    insertNonEmpty(map, QStringLiteral("account_attributes"), accountAttributes);
    insertNonEmpty(map, QStringLiteral("email_attributes"), emailAttributes);
    insertNonEmpty(map, QStringLiteral("display_name_attributes"), displayNameAttributes);
    return map;
}

} // namespace vrk::rest
