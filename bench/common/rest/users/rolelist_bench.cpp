// The role listing (RoleFeature::listEntities: the roles, their holders
// among the users and the directories' role settings) over the real dbpg
// module, with 50 roles and 20 directories of which 18 are OpenID Connect
// directories with role mappings and enciphered "sp" fields; against the
// same two SELECTs of roles and directories prepared over libpq on one
// connection, each row's JSON parsed with QJsonDocument. Both sides run in
// every iteration, alternating which goes first. Prints p50 and p99 side by
// side with their ratio; the goal is at most 2x at p50.
#include "common/rest/users/users_pg_fixture.h"
#include "platform/system/cryptoatexit.h"
#include "support/alternating_samples.h"
#include "support/dbpg_reference.h"
#include "support/smoke.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

namespace {

using vrk::bench::Percentiles;
using vrk::bench::percentiles;
using vrk::rest::RoleFeature;

const int kIterations = vrk::bench::rounds(400, 20);
const int kWarmUp = vrk::bench::rounds(20, 2);
// Includes the admin role; main adds the other 49.
constexpr int kRoles = 50;
constexpr int kSsoDirectories = 18;
// LOCAL and SYSTEM come with the first start.
constexpr int kDirectories = kSsoDirectories + 2;

// $1 is bound as int2 in open() and given "0" on every call, so only roles in state 0 are listed;
// rights, column 4, is the JSON parsed.
const char kRolesSql[] = "SELECT id, name, display_name, editable, rights FROM setup.roles WHERE state = $1 ORDER BY id";
// Only directories with removed = 0 are listed; details, column 5, is the JSON parsed.
const char kDirectoriesSql[] =
    "SELECT id, name, type_name, state, enabled, details FROM setup.directories WHERE removed = $1 ORDER BY id";

// 22 resource names, each becoming one permission resource and one candidate right per role.
const QStringList kResources{"scanlog", "statistics", "quarantine", "updatelog", "configlog", "rule",
                             "workflow", "zone",       "agents",     "engines",   "retention", "maintain",
                             "reporting", "users",     "update",     "scan",      "external",  "skip",
                             "cert",     "webhook_auth", "fetch",    "download"};

// Each resource is listed under its own name in both of the first two fields and grouped under
// "Group".
vrk::rest::PermissionDefaults permissionTable()
{
    vrk::rest::PermissionDefaults table;
    for (const QString &name : kResources)
        table.resources << vrk::rest::PermissionResource{name, name, QStringLiteral("Group")};
    return table;
}

// Drops the resources where (r + i) % 3 is 0, about a third; an odd sum gives read only, an even
// one read and write. For role 1: resource 0 gets read, resource 1 read and write, resource 2
// nothing.
QVariantMap roleRights(int i)
{
    QVariantMap rights;
    for (int r = 0; r < kResources.size(); ++r) {
        if ((r + i) % 3 != 0)
            rights.insert(kResources[r], (r + i) % 2 ? QStringList{"read"} : QStringList{"read", "write"});
    }
    return rights;
}

// An OpenID Connect directory mapping two group claims to three roles each.
vrk::rest::UserDirectory ssoDirectory(int i, const QList<quint64> &roles)
{
    // Index (i*5 + m*3 + k) % size: directory 0 maps roles 0–2 in its first mapping and 3–5 in its
    // second; six consecutive offsets never collide modulo 50, so each directory names six
    // distinct roles.
    QVariantList mappings;
    for (int m = 0; m < 2; ++m) {
        QVariantList ids;
        for (int k = 0; k < 3; ++k)
            ids << QString::number(roles[(i * 5 + m * 3 + k) % roles.size()]);
        mappings << QVariantMap{{"key", "groups"},
                                {"values", QVariantList{QVariantMap{{"value", QStringLiteral("group-%1-%2").arg(i).arg(m)},
                                                                    {"role_ids", ids}}}}};
    }
    vrk::rest::UserDirectory directory;
    directory.name = QStringLiteral("idp%1").arg(i);
    directory.directoryType = vrk::rest::DirectoryOidc;
    // Only directory 0 is enabled.
    directory.enabled = i == 0;
    directory.details = {
        {"role", QVariantMap{{"option", "role mapping"}, {"details", mappings}}},
        {"user_identity", QVariantMap{{"username", "preferred_username"}, {"display_name", "name"}}},
        {"idp", QVariantMap{{"issuer", QStringLiteral("https://127.0.0.1:9443/realms/r%1").arg(i)},
                            {"scope", "openid profile email"}}},
        {"sp", QVariantMap{{"client_id", QStringLiteral("client-%1").arg(i)},
                           {"client_secret", QStringLiteral("secret-%1-0123456789abcdef").arg(i)},
                           {"login_url", QStringLiteral("https://127.0.0.1:8008/sso/login/%1").arg(i)}}},
    };
    return directory;
}

// The two SELECTs prepared on one connection; every row's JSON parsed.
class LibpqListing
{
public:
    // Both statements are prepared once with one int2 parameter, so each list() only executes
    // them; the short-circuit stops at the first failing step.
    bool open(const test::PgCluster &pg, const QString &dbname, QString *error)
    {
        const Oid types[] = {vrk::bench::kInt2Oid};
        return m_db.open(pg, dbname, error) && m_db.prepare("roles", kRolesSql, 1, types, error)
               && m_db.prepare("directories", kDirectoriesSql, 1, types, error);
    }

    // Rows of roles and directories read, or -1 on a failure.
    bool list(int &roles, int &directories)
    {
        // The JSON sits in column 4 for roles (rights) and column 5 for directories (details).
        roles = rowsParsed("roles", 4);
        directories = rowsParsed("directories", 5);
        return roles >= 0 && directories >= 0;
    }

private:
    // Runs the statement with the text parameter "0" and returns its row count, or -1 when the
    // status is not PGRES_TUPLES_OK or any row's JSON is not an object.
    int rowsParsed(const char *statement, int jsonColumn)
    {
        const char *values[] = {"0"};
        PGresult *result = PQexecPrepared(m_db.get(), statement, 1, values, nullptr, nullptr, 0);
        int rows = -1;
        if (PQresultStatus(result) == PGRES_TUPLES_OK) {
            rows = PQntuples(result);
            for (int row = 0; row < rows; ++row) {
                const QJsonDocument json = QJsonDocument::fromJson(
                    QByteArray::fromRawData(PQgetvalue(result, row, jsonColumn), PQgetlength(result, row, jsonColumn)));
                if (!json.isObject()) {
                    rows = -1;
                    break;
                }
                // Keeps the conversion from being optimised away, so the reference pays for
                // building each map as our side does.
                benchmark::DoNotOptimize(json.object().toVariantMap());
            }
        }
        // Reached on every path, including a failed status or a bad row.
        PQclear(result);
        return rows;
    }

    vrk::bench::LibpqConnection m_db;
};

// Set by main only after all set-up succeeded; the benchmark reaches the feature and the listing
// through these pointers.
RoleFeature *roleFeature = nullptr;
LibpqListing *libpq = nullptr;
vrk::bench::Samples samples;

void BM_ListRoles(benchmark::State &state)
{
    int roles = 0;
    int directories = 0;
    for (int i = 0; i < kWarmUp; ++i) {
        // A short listing or a libpq failure during warm-up ends the benchmark before any timing.
        if (roleFeature->listEntities(vrk::rest::EntityRole).size() != kRoles || !libpq->list(roles, directories)) {
            state.SkipWithError("warm-up listing failed");
            return;
        }
    }
    // A listing that comes back short fails its side.
    vrk::bench::alternate(
        state, samples, [](long) { return roleFeature->listEntities(vrk::rest::EntityRole).size() == kRoles; },
        [&](long) { return libpq->list(roles, directories) && roles == kRoles && directories == kDirectories; });
}

} // namespace

BENCHMARK(BM_ListRoles)->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

    test::PgCluster pg;
    const QString dbname = QStringLiteral("bench");
    QTemporaryDir configDirectory;
    if (!configDirectory.isValid()) {
        std::fprintf(stderr, "no temporary configuration folder\n");
        return 1;
    }
    vrk::Extension::ExtensionManager manager(QStringLiteral(VRK_INSTALL_ROOT));
    std::unique_ptr<test::UsersStart> core;
    const auto build = [&] {
        // The table built from kResources is passed to the users module here.
        core = std::make_unique<test::UsersStart>(&manager, configDirectory.path(), permissionTable());
    };
    if (!vrk::bench::startCluster(pg, dbname) || !vrk::bench::setupDbpg(manager, pg, dbname, build))
        return 1;
    RoleFeature &roles = core->roles;
    QList<quint64> roleIds;
    // The admin role is the first of the fifty.
    roleIds << 1;
    QString error;
    // Starting at 1 adds 49 roles, which with admin make 50; addRole returns 0 on failure.
    for (int i = 1; i < kRoles; ++i) {
        const quint64 id = roles.addRole(QStringLiteral("role%1").arg(i), QStringLiteral("Role number %1").arg(i),
                                         roleRights(i), error);
        if (id == 0) {
            std::fprintf(stderr, "adding role %d failed: %s\n", i, qPrintable(error));
            return 1;
        }
        roleIds << id;
    }
    // 18 OpenID Connect directories; with LOCAL and SYSTEM the listing sees 20.
    for (int i = 0; i < kSsoDirectories; ++i) {
        if (core->directories.addDirectory(ssoDirectory(i, roleIds), error) == 0) {
            std::fprintf(stderr, "adding directory %d failed: %s\n", i, qPrintable(error));
            return 1;
        }
    }

    // Opened only after all roles and directories are written.
    LibpqListing listing;
    if (!listing.open(pg, dbname, &error)) {
        std::fprintf(stderr, "libpq reference set-up failed: %s\n", qPrintable(error));
        return 1;
    }
    roleFeature = &roles;
    libpq = &listing;

    // The listing must count what it is timed for: each directory names six
    // roles, and the welcome-wizard account holds the admin role.
    qint64 directoryCounts = 0;
    qint64 userCounts = 0;
    for (const QVariant &role : roles.listEntities(vrk::rest::EntityRole)) {
        directoryCounts += role.toMap().value("directory_count").toLongLong();
        userCounts += role.toMap().value("user_count").toLongLong();
    }
    // At least one directory holder must be counted, and exactly one user holder.
    if (directoryCounts == 0 || userCounts != 1) {
        std::fprintf(stderr, "the listing counted %lld directory and %lld user holders\n", (long long)directoryCounts,
                     (long long)userCounts);
        return 1;
    }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Fewer samples than iterations means a side failed and the run stopped.
    if (samples.ours.size() != size_t(kIterations)) {
        std::fprintf(stderr, "the benchmark stopped early\n");
        return 1;
    }

    const Percentiles o = percentiles(samples.ours);
    const Percentiles r = percentiles(samples.reference);
    std::printf("\nRole listing, %d roles, %d directories (%d OpenID Connect); microseconds\n", kRoles, kDirectories,
                kSsoDirectories);
    vrk::bench::printSmokeNote();
    std::printf("%-40s %9s %9s %9s %9s %9s\n", "ours / reference", "ours p50", "ours p99", "ref p50", "ref p99",
                "ratio p50");
    // Ours at 300 us p50 against a reference of 200 us gives 1.50x; a zero reference p50 prints
    // 0.00x.
    std::printf("%-40s %9.1f %9.1f %9.1f %9.1f %8.2fx   (goal p50 <= 2.00x)\n",
                "listEntities / two SELECTs over libpq", o.p50, o.p99, r.p50, r.p99, r.p50 > 0 ? o.p50 / r.p50 : 0.0);
    return 0;
}
