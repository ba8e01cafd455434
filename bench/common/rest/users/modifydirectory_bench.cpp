// A change of the active OpenID Connect directory through
// UserDirectoryFeature::modifyDirectory on the real dbpg and auth modules: a
// new "client_secret" and a role mapping of five values, so it merges,
// validates (the auth module's check and one role read per mapping value),
// enciphers, updates, rebuilds the connector and ends the 100 web sessions
// opened before each iteration. Against the floor of its database work,
// called directly: getDirectoryById, one read of the role ids per mapping
// value and updateDirectory. Both run in every iteration, alternating which
// goes first; prints p50 and p99 side by side with their ratio; the goal is
// at most 1.5x at p50.
#include "common/rest/users/sso_pg_fixture.h"
#include "platform/system/cryptoatexit.h"
#include "support/alternating_samples.h"
#include "support/dbpg_reference.h"
#include "support/smoke.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

namespace {

using vrk::bench::Percentiles;
using vrk::bench::percentiles;
using vrk::rest::UserDirectory;
using vrk::rest::UserDirectoryFeature;

const int kIterations = vrk::bench::rounds(300, 10);
const int kWarmUp = vrk::bench::rounds(10, 2);
constexpr int kMappingValues = 5;
constexpr int kSessions = 100;

QVariantMap roleBlock(const QString &roleId)
{
    QVariantList values;
    for (int v = 0; v < kMappingValues; ++v)
        values << QVariantMap{{"type", "regex"}, {"condition", QStringLiteral("^team-%1$").arg(v)},
                              {"role_ids", QVariantList{roleId}}};
    return {{"option", "role mapping"},
            {"details", QVariantList{QVariantMap{{"key", "groups"}, {"scope", "groups"}, {"values", values}}}}};
}

QVariantMap oidcPayload(const QString &roleId)
{
    return {
        {"name", "corp"},
        {"type", "OpenID Connect (OIDC)"},
        {"enabled", true},
        {"version", "1.0"},
        {"user_identified_by", "email"},
        {"idp", QVariantMap{{"issuer", "https://idp.example.test/"},
                            {"authorization_endpoint", "https://idp.example.test/authorize"},
                            {"token_endpoint", "https://idp.example.test/token"},
                            {"userinfo_endpoint", "https://idp.example.test/userinfo"},
                            {"claims_supported", QStringList{"email", "groups"}},
                            {"grant_types_supported", QStringList{"authorization_code"}},
                            {"scopes_supported", QStringList{"openid", "groups"}}}},
        {"sp", QVariantMap{{"login_url", "https://sp.example.test/ssologin/oidc/corp"},
                           {"client_id", "app"},
                           {"client_secret", "secret-initial"},
                           {"support_logout_url", false}}},
        {"role", roleBlock(roleId)},
    };
}

QString secret(long i)
{
    return QStringLiteral("secret-%1-0123456789abcdef").arg(i);
}

test::SsoStart *core = nullptr;
quint64 directoryId = 0;
QString roleId;
QString lastSession;
vrk::bench::Samples samples;

// Opens the sessions the next change ends (an administrator's); false when
// one was refused.
bool openSessions()
{
    const QStringList opened = core->openSessions(kSessions);
    if (opened.isEmpty())
        return false;
    lastSession = opened.last();
    return true;
}

bool lastSessionLive()
{
    return core->liveSessions({lastSession}) > 0;
}

bool ours(long i)
{
    QString error;
    const QVariantMap payload{{"sp", QVariantMap{{"client_secret", secret(i)}}}, {"role", roleBlock(roleId)}};
    return core->base.directories.modifyDirectory(directoryId, payload, error, true);
}

bool reference(long i)
{
    UserDirectoryFeature &directories = core->base.directories;
    UserDirectory directory;
    if (!directories.getDirectoryById(directoryId, directory))
        return false;
    for (int v = 0; v < kMappingValues; ++v) {
        if (core->base.roles.getAllRoleIds().isEmpty())
            return false;
    }
    QVariantMap sp = directory.details.value("sp").toMap();
    sp.insert("client_secret", secret(i) + QStringLiteral("-ref"));
    directory.details.insert("sp", sp);
    QString error;
    return directories.updateDirectory(directory, error);
}

void BM_ModifyActiveDirectory(benchmark::State &state)
{
    for (int i = 0; i < kWarmUp; ++i) {
        if (!openSessions() || !ours(-1 - i) || !reference(-1 - i)) {
            state.SkipWithError("warm-up change failed");
            return;
        }
    }
    vrk::bench::alternate(
        state, samples, ours, reference,
        [](long) { return openSessions() ? nullptr : "a session was refused"; },
        // Every change must have ended the sessions it was timed for.
        [](long) { return lastSessionLive() ? "sessions survived" : nullptr; });
}

} // namespace

BENCHMARK(BM_ModifyActiveDirectory)->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMicrosecond);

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
    std::unique_ptr<test::SsoStart> started;
    const auto build = [&] { started = std::make_unique<test::SsoStart>(&manager, configDirectory.path()); };
    if (!vrk::bench::startCluster(pg, dbname, {QStringLiteral("synchronous_commit = off")})
        || !vrk::bench::setupDbpg(manager, pg, dbname, build))
        return 1;
    core = started.get();

    // The role the mapping values name.
    for (const vrk::rest::Role &role : core->base.roles.getAllRoles())
        if (role.name == QLatin1String("admin"))
            roleId = QString::number(role.id);
    if (roleId.isEmpty()) {
        std::fprintf(stderr, "no admin role\n");
        return 1;
    }
    QString error;
    directoryId = core->base.directories.createDirectory(oidcPayload(roleId), error);
    if (directoryId == 0 || core->sso.activeDirectoryId() != directoryId) {
        std::fprintf(stderr, "the active directory could not be created: %s\n", qPrintable(error));
        return 1;
    }
    if (!openSessions() || !lastSessionLive()) {
        std::fprintf(stderr, "sessions could not be opened\n");
        return 1;
    }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (samples.ours.size() != size_t(kIterations)) {
        std::fprintf(stderr, "the benchmark stopped early\n");
        return 1;
    }
    // The last change stored is the one the connector was rebuilt from.
    UserDirectory stored;
    if (!core->base.directories.getDirectoryById(directoryId, stored) || core->sso.activeDirectoryId() != directoryId) {
        std::fprintf(stderr, "the directory is no longer active\n");
        return 1;
    }

    const Percentiles o = percentiles(samples.ours);
    const Percentiles r = percentiles(samples.reference);
    std::printf("\nChange of the active OpenID Connect directory, %d mapping values, %d sessions ended; microseconds\n",
                kMappingValues, kSessions);
    vrk::bench::printSmokeNote();
    std::printf("%-48s %9s %9s %9s %9s %9s\n", "ours / reference", "ours p50", "ours p99", "ref p50", "ref p99",
                "ratio p50");
    std::printf("%-48s %9.1f %9.1f %9.1f %9.1f %8.2fx   (goal p50 <= 1.50x)\n",
                "modifyDirectory / get, role reads, update", o.p50, o.p99, r.p50, r.p99,
                r.p50 > 0 ? o.p50 / r.p50 : 0.0);
    started.reset();
    return 0;
}
