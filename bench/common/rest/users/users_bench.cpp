// Three user-feature figures beside the work they are held against, in one
// run: hashPassword against a direct PKCS5_PBKDF2_HMAC call with the same
// parameters (goal at most 1.05x); getUserById of a local user with two
// roles over the real dbpg module against the same five bound SELECTs
// prepared over libpq on one connection (goal at most 1.5x at p50); and
// listEntities of 1,000 users against one SELECT of the rows over libpq with
// their two JSON columns parsed (goal at most 3x). Both sides run in every
// iteration, alternating which goes first. Before any timing the hash is
// checked against a known PBKDF2-HMAC-SHA256 vector.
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

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

using vrk::bench::Percentiles;
using vrk::bench::percentiles;
using vrk::rest::UserFeature;

// Each count passes two figures to vrk::bench::rounds; the hash benchmark has the fewest because
// every one of its iterations runs PBKDF2 twice at UserFeature::kPasswordIterations.
const int kHashIterations = vrk::bench::rounds(12, 1);
const int kReadIterations = vrk::bench::rounds(3000, 100);
const int kListIterations = vrk::bench::rounds(150, 5);
const int kWarmUp = vrk::bench::rounds(10, 2);
// main inserts kUsers - 2 generated rows beside alice and the account already present, then
// refuses to time unless both sides list exactly kUsers users.
constexpr int kUsers = 1000;

// Besides the check in main, the fill statement writes kVectorHash and kVectorSalt into the data
// JSON of every generated row.
const QString kVectorPassword = QStringLiteral("Secret1!");
const QString kVectorSalt = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kVectorHash = QStringLiteral("27bb6d2a4d4bfa2deecb46588b9bb8b26a5483b30b50c668918e2c6af9baa1aa");

// readUser and listUsers read these columns by position, so this order fixes their indexes: 3 is
// ui_settings, 6 directory_id, 7 data and 8 roles.
#define USER_COLUMNS "id, name, display_name, ui_settings, state, api_key, directory_id, data, roles"
const char kUserByIdSql[] = "SELECT " USER_COLUMNS " FROM setup.user_rows WHERE id = $1";
const char kDirectoryByIdSql[] =
    "SELECT id, name, type_name, state, enabled, details FROM setup.directories WHERE id = $1 AND removed = $2";
const char kRightsByIdSql[] = "SELECT rights FROM setup.roles WHERE id = $1 AND state = $2";
const char kUsersByNameSql[] = "SELECT " USER_COLUMNS " FROM setup.user_rows WHERE name = $1 ORDER BY id";
const char kAllUsersSql[] = "SELECT " USER_COLUMNS " FROM setup.user_rows ORDER BY id";

// Same derivation as the feature, for comparison: the salt is used as its UTF-8 text, not decoded
// from hex, and the 32-byte digest comes back as 64 hex characters. On failure it returns an empty
// string, which fails the size-64 check in the benchmark.
QString directHash(const QString &password, const QString &salt)
{
    const QByteArray pass = password.toUtf8();
    const QByteArray saltBytes = salt.toUtf8();
    unsigned char out[32];
    if (PKCS5_PBKDF2_HMAC(pass.constData(), pass.size(), reinterpret_cast<const unsigned char *>(saltBytes.constData()),
                          saltBytes.size(), UserFeature::kPasswordIterations, EVP_sha256(), sizeof out, out)
        != 1)
        return QString();
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(out), sizeof out).toHex());
}

// The statements a single read and a listing send, prepared on one
// connection.
class Libpq
{
public:
    // Prepares all five statements on the one connection; the && chain stops at the first failure,
    // leaving that failure's message in error. The directory and rights statements share the int4
    // + int2 type list, and the listing takes no parameters.
    bool open(const test::PgCluster &pg, const QString &dbname, QString *error)
    {
        const Oid idType[] = {vrk::bench::kInt4Oid};
        const Oid idState[] = {vrk::bench::kInt4Oid, vrk::bench::kInt2Oid};
        const Oid nameType[] = {vrk::bench::kTextOid};
        return m_db.open(pg, dbname, error) && m_db.prepare("user", kUserByIdSql, 1, idType, error)
               && m_db.prepare("directory", kDirectoryByIdSql, 2, idState, error)
               && m_db.prepare("rights", kRightsByIdSql, 2, idState, error)
               && m_db.prepare("byname", kUsersByNameSql, 1, nameType, error)
               && m_db.prepare("all", kAllUsersSql, 0, nullptr, error);
    }

    // The user row, its directory, each role's rights and the management
    // user look-up, with the JSON columns parsed as the feature does.
    bool readUser(const QByteArray &id)
    {
        // The user row has to come first, because it supplies the directory id and the role list
        // that the later statements bind. With roles "1,N" this makes five statements in all:
        // user, directory, two rights and the management look-up.
        PGresult *user = run("user", {id.constData()});
        if (!user || PQntuples(user) != 1)
            return clear(user);
        // Copied into QByteArray before PQclear, because PQgetvalue points into the result's own
        // memory.
        const QByteArray directoryId = PQgetvalue(user, 0, 6);
        const QList<QByteArray> roles = QByteArray(PQgetvalue(user, 0, 8)).split(',');
        const int parsed = parse(PQgetvalue(user, 0, 3)) + parse(PQgetvalue(user, 0, 7));
        PQclear(user);
        // Both "0" values are sent as text for the int2 parameter: removed = 0 for the directory,
        // state = 0 for each role.
        PGresult *directory = run("directory", {directoryId.constData(), "0"});
        if (!directory || PQntuples(directory) != 1)
            return clear(directory);
        PQclear(directory);
        for (const QByteArray &role : roles) {
            PGresult *rights = run("rights", {role.constData(), "0"});
            if (!rights || PQntuples(rights) != 1)
                return clear(rights);
            parse(PQgetvalue(rights, 0, 0));
            PQclear(rights);
        }
        // Only a failed query fails here; zero rows count as success.
        PGresult *management = run("byname", {"management"});
        if (!management)
            return false;
        PQclear(management);
        return parsed >= 0;
    }

    // Returns the row count only when both JSON columns of every row parse as objects, and 0
    // otherwise. For example, 1,000 rows with all 2,000 columns parsed give 1000, but one bad
    // column gives 0, so the benchmark's == kUsers check fails.
    int listUsers()
    {
        PGresult *all = run("all", {});
        if (!all)
            return 0;
        const int rows = PQntuples(all);
        int parsed = 0;
        for (int r = 0; r < rows; ++r)
            parsed += parse(PQgetvalue(all, r, 3)) + parse(PQgetvalue(all, r, 7));
        PQclear(all);
        return parsed == 2 * rows ? rows : 0;
    }

private:
    // Gives 1 for text that parses to a JSON object and 0 for anything else, including empty text,
    // arrays and invalid JSON.
    static int parse(const char *text)
    {
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray(text));
        // Converted as the feature converts, so both sides build the maps.
        return document.isObject() && document.object().toVariantMap().size() >= 0 ? 1 : 0;
    }

    // Always returns false, so each failure path in readUser frees its result and fails in one
    // statement; a null result is accepted.
    static bool clear(PGresult *result)
    {
        if (result)
            PQclear(result);
        return false;
    }

    // No types, lengths or formats are passed, so parameters go as text and results come back as
    // text. A null result also reports a non-tuples status, and PQclear ignores null, so every
    // failure ends as nullptr.
    PGresult *run(const char *statement, std::initializer_list<const char *> values)
    {
        std::vector<const char *> params(values);
        PGresult *result =
            PQexecPrepared(m_db.get(), statement, int(params.size()), params.data(), nullptr, nullptr, 0);
        if (PQresultStatus(result) != PGRES_TUPLES_OK) {
            PQclear(result);
            return nullptr;
        }
        return result;
    }

    vrk::bench::LibpqConnection m_db;
};

// One line of the summary: goal is the largest acceptable ours/reference p50 ratio, and samples
// holds both sides' timings as filled by alternate.
struct Row
{
    const char *name;
    double goal;
    vrk::bench::Samples samples;
};

Row hashes{"hashPassword / PKCS5_PBKDF2_HMAC", 1.05, {}};
Row reads{"getUserById / five SELECTs", 1.5, {}};
Row lists{"listEntities / one SELECT + JSON", 3.0, {}};

// Set in main only after set-up and cross-checks have passed, and cleared after the run. The
// benchmarks dereference them without checking.
test::UsersStart *start = nullptr;
Libpq *libpq = nullptr;
quint64 userId = 0;

void BM_HashPassword(benchmark::State &state)
{
    // The salt is made once per benchmark run, outside the timed calls, and both sides hash the
    // same password with it.
    const QString salt = vrk::rest::ConfigFeature::generateId();
    vrk::bench::alternate(
        state, hashes.samples,
        [&](long) { return UserFeature::hashPassword(QStringLiteral("Bench-Pass1"), salt).size() == 64; },
        [&](long) { return directHash(QStringLiteral("Bench-Pass1"), salt).size() == 64; });
}

void BM_GetUserById(benchmark::State &state)
{
    const QByteArray id = QByteArray::number(userId);
    // Untimed warm-up of both sides before alternate starts recording.
    for (int i = 0; i < kWarmUp; ++i) {
        start->users.getUserById(userId);
        libpq->readUser(id);
    }
    vrk::bench::alternate(
        state, reads.samples, [&](long) { return start->users.getUserById(userId).id == userId; },
        [&](long) { return libpq->readUser(id); });
}

void BM_ListEntities(benchmark::State &state)
{
    for (int i = 0; i < kWarmUp; ++i) {
        start->users.listEntities(vrk::rest::EntityUser);
        libpq->listUsers();
    }
    vrk::bench::alternate(
        state, lists.samples, [&](long) { return start->users.listEntities(vrk::rest::EntityUser).size() == kUsers; },
        [&](long) { return libpq->listUsers() == kUsers; });
}

// Rows with no samples, or with a zero reference percentile, are skipped so the ratios never
// divide by zero. For example, ours p50 1200 against reference p50 1000 prints 1.20x next to the
// goal.
void printRow(const Row &row)
{
    const Percentiles o = percentiles(row.samples.ours);
    const Percentiles r = percentiles(row.samples.reference);
    if (row.samples.ours.empty() || r.p50 <= 0 || r.p99 <= 0)
        return;
    std::printf("%-34s %10.1f %10.1f %10.1f %10.1f %7.2fx %7.2fx   (goal p50 <= %.2fx)\n", row.name, o.p50, o.p99,
                r.p50, r.p99, o.p50 / r.p50, o.p99 / r.p99, row.goal);
}

} // namespace

// Manual time means only the durations that alternate measures for each side are reported, not the
// loop around them.
BENCHMARK(BM_HashPassword)->Iterations(kHashIterations)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetUserById)->Iterations(kReadIterations)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListEntities)->Iterations(kListIterations)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    QCoreApplication app(argc, argv);
    // Initialize removes the flags it recognises from argv; anything left over ends the run with
    // status 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    // Both sides must compute the same thing before either is timed.
    const QString ours = UserFeature::hashPassword(kVectorPassword, kVectorSalt);
    const QString direct = directHash(kVectorPassword, kVectorSalt);
    if (ours != kVectorHash || direct != kVectorHash) {
        std::fprintf(stderr, "hash check failed: ours %s, direct %s, expected %s\n", qPrintable(ours),
                     qPrintable(direct), qPrintable(kVectorHash));
        return 1;
    }
    std::printf("hash check: both give %s\n", qPrintable(kVectorHash));

    test::PgCluster pg;
    const QString dbname = QStringLiteral("bench");
    if (!vrk::bench::startCluster(pg, dbname))
        return 1;
    QTemporaryDir configDirectory;
    vrk::Extension::ExtensionManager manager(QStringLiteral(VRK_INSTALL_ROOT));
    std::unique_ptr<test::UsersStart> started;
    // setupDbpg calls this at its point in the set-up; the UsersStart it makes is owned by
    // started.
    const auto build = [&] {
        started = std::make_unique<test::UsersStart>(&manager, configDirectory.path(), vrk::rest::PermissionDefaults{});
    };
    if (!vrk::bench::setupDbpg(manager, pg, dbname, build))
        return 1;

    // A second role, the user read on its own, and the rest of the 1,000
    // (the welcome-wizard account is one of them) written straight into the
    // table in the shape the feature stores.
    QString error;
    // addRole gives 0 on failure, which leaves userId at 0 and is caught by the check below.
    const quint64 role =
        started->roles.addRole(QStringLiteral("auditor"), QStringLiteral("Auditor"),
                               {{QStringLiteral("rule"), QStringList{QStringLiteral("read")}}}, error);
    // The roles "1" and the new role give alice the two roles that the read then looks up.
    const vrk::rest::User user(QStringLiteral("alice"), QStringLiteral("Alice"),
                               {QStringLiteral("1"), QString::number(role)}, {{QStringLiteral("theme"), QStringLiteral("dark")}},
                               {{QStringLiteral("email"), QStringLiteral("alice@example.org")},
                                {QStringLiteral("password"), QStringLiteral("Alice-Pass1")}},
                               0, 1, vrk::rest::DirectoryLocal, 1);
    userId = role ? started->users.addUser(user, error) : 0;
    // The three .arg calls fill %1 and %2 with the hash and salt, %3 with the role id and %4 with
    // kUsers - 2. With 1000 that gives generate_series(1, 998): rows user1 to user998, each with
    // roles "1,<role>" like alice.
    const QString fill = QStringLiteral(
        "INSERT INTO setup.users (name, display_name, ui_settings, state, directory_id, data, password_iterations, roles)"
        " SELECT 'user' || g, 'User ' || g, '{\"theme\":\"dark\",\"page_size\":50}', 1, 1,"
        " '{\"email\":\"user' || g || '@example.org\",\"password\":\"%1\",\"salt\":\"%2\","
        "\"last_password_change_timestamp\":1700000000000}', 600000, '1,%3'"
        " FROM generate_series(1, %4) AS g")
                             .arg(kVectorHash, kVectorSalt)
                             .arg(role)
                             .arg(kUsers - 2);
    if (userId == 0 || !pg.exec(dbname, fill)) {
        // Either message part may be empty, depending on whether addUser or the INSERT failed.
        std::fprintf(stderr, "user set-up failed: %s%s\n", qPrintable(error), qPrintable(pg.lastError()));
        return 1;
    }
    Libpq reference;
    if (!reference.open(pg, dbname, &error)) {
        std::fprintf(stderr, "libpq reference set-up failed: %s\n", qPrintable(error));
        return 1;
    }
    // Both sides must see the same users before timing; on a mismatch the calls are repeated only
    // to fill in the message.
    if (!reference.readUser(QByteArray::number(userId)) || reference.listUsers() != kUsers
        || started->users.listEntities(vrk::rest::EntityUser).size() != kUsers) {
        std::fprintf(stderr, "the two sides do not see the same users: read %d, listed %d and %d\n",
                     int(reference.readUser(QByteArray::number(userId))), reference.listUsers(),
                     int(started->users.listEntities(vrk::rest::EntityUser).size()));
        return 1;
    }

    // Published only now, once every check has passed.
    start = started.get();
    libpq = &reference;
    benchmark::RunSpecifiedBenchmarks();

    std::printf("\n%d users, a local user with two roles; microseconds\n", kUsers);
    vrk::bench::printSmokeNote();
    std::printf("%-34s %10s %10s %10s %10s %8s %8s\n", "ours / reference", "ours p50", "ours p99", "ref p50",
                "ref p99", "p50", "p99");
    printRow(hashes);
    printRow(reads);
    printRow(lists);
    std::fflush(stdout);
    // The globals are cleared and UsersStart is destroyed while manager, pg and the application
    // object are still alive.
    start = nullptr;
    libpq = nullptr;
    started.reset();
    benchmark::Shutdown();
    return 0;
}
