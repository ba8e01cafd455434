#pragma once
// The users start with the user manager filed beside the features, as the
// core start-up files it, and local users that sign in with an API key.
// Its session handler lives on the thread that built it.
//
//   test::LocalUsersStart core(&manager, configDirectory.path(), test::readerTable({"rule", "zone"}));
//   core.addLocalUser("bob", "reader", QStringLiteral("B0B0000000000000000000000000000B"));

#include "common/rest/users/usermanager.h"
#include "common/rest/users/users_pg_fixture.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace test {

// A resource of group "Group" for each name, and the role "reader" that
// may read "rule".
inline vrk::rest::PermissionDefaults readerTable(std::initializer_list<const char *> resources)
{
    vrk::rest::PermissionDefaults table;
    for (const char *name : resources)
        table.resources << vrk::rest::PermissionResource{QLatin1String(name), QLatin1String(name), "Group"};
    table.roles << vrk::rest::DefaultRole{"reader", "Reader", {{"rule", QStringList{"read"}}}};
    return table;
}

struct LocalUsersStart : UsersStart
{
    LocalUsersStart(vrk::Extension::ExtensionManager *manager, const QString &configDirectory,
                    const vrk::rest::PermissionDefaults &table,
                    const vrk::sql::EventProof::Clock &clock = vrk::sql::EventProof::Clock())
        : UsersStart(manager, configDirectory, table, NotAudited, clock)
    {
        userManager.setup(&db);
        vrk::registerAsset(assets, &userManager);
    }

    // Empty when there is no such role.
    QString roleId(const QString &name)
    {
        for (const vrk::rest::Role &role : roles.getAllRoles())
            if (role.name == name)
                return QString::number(role.id);
        return QString();
    }

    // A user of the local directory with that role; 0 when it could not be
    // added.
    quint64 addLocalUser(const QString &name, const QString &role, const QString &apiKey)
    {
        quint64 localId = 0;
        for (const vrk::rest::UserDirectory &directory : directories.listAllDirectories())
            if (directory.directoryType == vrk::rest::DirectoryLocal)
                localId = directory.id;
        const QString id = roleId(role);
        EXPECT_FALSE(id.isEmpty()) << role.toStdString();
        QString error;
        const vrk::rest::User user(name, name, {id}, {}, {{QStringLiteral("api_key"), apiKey}}, 0, localId,
                                   vrk::rest::DirectoryLocal, 1);
        const quint64 added = users.addUser(user, error);
        EXPECT_NE(added, 0u) << error.toStdString();
        return added;
    }

    vrk::rest::UserManager userManager;
};

} // namespace test
