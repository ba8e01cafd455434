// The role feature's count of the users and single sign-on directories that
// hand out each role. It asks the user and directory features, which are
// built over the role feature, so it stays out of rolefeature.cpp.

#include "common/rest/config/configdb.h"
#include "common/rest/users/rolefeature.h"
#include "common/rest/users/rolefeature_p.h"
#include "common/rest/users/userdirectoryfeature.h"
#include "common/rest/users/userfeature.h"

#include <QSet>

#include <cmath>

namespace vrk::rest {

namespace {

// Every number a directory's role settings hold anywhere, read as a role id
// is read there: a superset of the roles the directory hands out, so that
// roleUsedByDirectory is asked about a few candidates instead of every role.
void collectNumbers(const QVariant &value, QSet<quint64> &numbers, int depth)
{
    // Role settings nest a handful of levels; nothing deeper is read.
    if (depth > 16)
        return;
    bool ok = false;
    quint64 number = 0;
    switch (value.userType()) {
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash:
        for (const QVariant &entry : value.toMap())
            collectNumbers(entry, numbers, depth + 1);
        return;
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        for (const QVariant &entry : value.toList())
            collectNumbers(entry, numbers, depth + 1);
        return;
    case QMetaType::QString:
        number = value.toString().trimmed().toULongLong(&ok, 10);
        break;
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        ok = d >= 0 && d < 18446744073709551616.0 && std::floor(d) == d;
        number = ok ? quint64(d) : 0;
        break;
    }
    default:
        number = value.toULongLong(&ok);
        break;
    }
    if (ok)
        numbers.insert(number);
}

// Role id to the number of single sign-on directories handing it out, from
// each directory's role settings.
QHash<quint64, qint64> directoriesPerRole(const QList<QVariantMap> &roleSettings)
{
    QHash<quint64, qint64> counts;
    for (const QVariantMap &details : roleSettings) {
        QSet<quint64> candidates;
        collectNumbers(details.value(QStringLiteral("role")), candidates, 0);
        for (const quint64 roleId : qAsConst(candidates)) {
            if (UserDirectoryFeature::roleUsedByDirectory(details, roleId))
                ++counts[roleId];
        }
    }
    return counts;
}

} // namespace

RoleFeature::RoleUsage RoleFeature::readRoleUsage() const
{
    RoleUsage usage;
    const ConfigDb *db = configDb();
    const ServiceContext *context = db ? db->context() : nullptr;
    if (!context || !context->assets)
        return usage;
    if (auto *users = assetOf<UserFeature>(*context->assets))
        usage.userList = users->getAllUsersBrief(&usage.usersRead);
    if (auto *directories = assetOf<UserDirectoryFeature>(*context->assets))
        usage.directoriesPerRole = directoriesPerRole(directories->listSsoRoleSettings(&usage.directoriesRead));
    return usage;
}

} // namespace vrk::rest
