#pragma once
// The permission table a role feature works from: the resources on which
// roles hold rights, with the heading a user interface groups them under,
// and the roles created when none of that name exists. A resource missing
// from a role's rights gives that role no right on it.
//
//   vrk::rest::PermissionDefaults table;
//   table.resources << vrk::rest::PermissionResource{"scanlog", "Processing history", "Dashboard"};
//   table.roles << vrk::rest::DefaultRole{"help_desk", "Help desk",
//                                         {{"scanlog", QStringList{"read"}}}};
//
// Thread safety: plain values.

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace vrk::rest {

struct PermissionResource
{
    QString name;        // the key in a role's rights
    QString displayName;
    QString group;
};

struct DefaultRole
{
    QString name;
    QString displayName;
    // Resource name to a QStringList of "read", "write" or "anyone".
    QVariantMap rights;
};

struct PermissionDefaults
{
    QList<PermissionResource> resources;
    QList<DefaultRole> roles;
};

} // namespace vrk::rest
