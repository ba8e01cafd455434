#pragma once
// One user of the REST administration: who the user is, the directory the
// user comes from, the roles and the rights they grant, and a data map of
// the values that depend on the kind of directory (password data of a local
// user, the distinguished name of an LDAP user, the role setting of a single
// sign-on user). Read from the database the name is qualified with the
// directory's name ("LOCAL/alice"); the REST form shows the part after "/".
//
//   vrk::rest::User user = vrk::rest::User::fromLocalMap(payload);
//   QString error = user.applyLocalChanges(change);   // empty when applied
//   QVariantMap answer = user.toMap();                // never a password, salt or token
//
// Thread safety: plain values; copies may go to any thread.

#include "common/rest/config/baseentity.h"
#include "common/rest/users/role.h"

#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace vrk::rest {

struct User : BaseEntity
{
    User() : BaseEntity(1) {}
    User(const QString &name, const QString &displayName, const QStringList &roles, const QVariantMap &uiSettings,
         const QVariantMap &data, quint64 id, quint64 directoryId, qint32 directoryType, qint32 state);

    QVariantMap toMap() const override;

    static User fromLocalMap(const QVariantMap &payload);
    static User fromLdapMap(const QVariantMap &payload);
    // An error word ("INVALID", "FORBIDDEN"), or empty when applied.
    QString applyLocalChanges(const QVariantMap &payload);
    QString applyLdapChanges(const QVariantMap &payload);
    QString applySsoChanges(const QVariantMap &payload);
    void applyLastSeen(const QVariantMap &payload);

    // Two parts: (second, first upper-cased); one: (text, ""); else ("", "").
    static QPair<QString, QString> splitName(const QString &text, const QString &separator);
    // Puts data[key] into json when it is valid.
    void copyDataValue(QVariantMap &json, const QString &key) const;

    QString name;
    QString displayName;
    QVariantMap uiSettings;
    QStringList roles;
    Rights rights;
    quint64 directoryId = 0;
    qint32 directoryType = 0;
    QVariantMap data;
};

// The stored form of a password-reset token (UserFeature::hashResetToken):
// whoever holds the database must not be able to reset the password.
QString hashedResetToken(const QString &token);

} // namespace vrk::rest
