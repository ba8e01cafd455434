#pragma once
// Shared by rolefeature.cpp and roleusage.cpp, which reads the counts from
// the features above the role feature.

#include "common/rest/users/rolefeature.h"
#include "common/rest/users/user.h"

#include <QHash>
#include <QList>

namespace vrk::rest {

struct RoleFeature::RoleUsage
{
    QList<User> userList;
    QHash<quint64, qint64> directoriesPerRole;
    bool usersRead = false;
    bool directoriesRead = false;

    bool known() const { return usersRead && directoriesRead; }
};

} // namespace vrk::rest
