// The module's ID token check (Base64url of the three parts, both JSON
// parts, the key by kid, RS256, the claims and their map) of an 800-byte
// token signed with RSA-2048, against EVP_DigestVerify of the same signing
// input with the same key. The check should keep at least 0.75 of
// libcrypto's tokens per second. Both are timed as a pair.
#include "idtoken.h"
#include "jwkset.h"
#include "platform/system/cryptoatexit.h"
#include "support/oidc_provider.h"
#include "support/paired_timing.h"
#include "support/rates.h"
#include "support/smoke.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Times the module's ID token check against a bare EVP_DigestVerify over the same signing input
// and signature. fixture() builds one shared Fixture on first use: a fresh RSA key, a one-key JWK
// set parsed from JSON, and a token whose claims match the Expected values. Each pair in
// verifyIdToken runs kTokensPerRun checks on each side and appends the elapsed milliseconds to
// oursMs and referenceMs. summary converts those lists into tokens per second once the runs are
// done.
const int kTokensPerRun = vrk::bench::rounds(200, 20);
constexpr double kGoal = 0.75; // tokens per second, ours over libcrypto's

// Passed to both compare and pairedMain.
vrk::bench::Pairs pairs;
// One entry per timed run of kTokensPerRun tokens.
std::vector<double> oursMs;
std::vector<double> referenceMs;

using test::base64Url;

// A non-empty error stops construction early, leaving the later fields at their defaults.
struct Fixture
{
    std::shared_ptr<EVP_PKEY> privateKey;
    auth::JwkSet keys;
    EVP_PKEY *publicKey = nullptr;
    QByteArray token;
    QByteArray signingInput;
    QByteArray signature;
    auth::IdTokenVerifier::Expected expected;
    QString error;

    Fixture()
    {
        privateKey = test::makeRsaKey();
        if (!privateKey) {
            error = QStringLiteral("no RSA key");
            return;
        }
        // The same kid is used for the JWK, the lookup and the token header, so the check finds
        // the key by kid.
        const QVariantMap jwk = test::rsaPublicJwk(privateKey.get(), QStringLiteral("2026-rsa-1"));
        const QByteArray jwks = QJsonDocument(QJsonObject::fromVariantMap({{"keys", QVariantList{jwk}}}))
                                    .toJson(QJsonDocument::Compact);
        keys = auth::JwkSet::fromJson(jwks);
        // Null means the JSON key set did not yield the key, which is reported through error.
        publicKey = keys.signingKey(QStringLiteral("2026-rsa-1"), true);
        if (!publicKey) {
            error = QStringLiteral("the key set was not read");
            return;
        }

        // exp is now + 300, so the token stays valid for five minutes after the fixture is built.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        expected = {QStringLiteral("https://login.example.test/realms/staff"), QStringLiteral("velmora-console"),
                    QStringLiteral("q5bEJ1l0gQ2ZrY3HnTsDzXoVfWcA7uKpNmIxLe9Rt8o"), now};
        const QVariantMap header{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "2026-rsa-1"}};
        const QVariantMap claims{{"iss", expected.issuer},
                                 {"aud", expected.clientId},
                                 {"sub", "f3c2a1b0-5d4e-4f60-9a8b-7c6d5e4f3a21"},
                                 {"exp", now + 300},
                                 {"iat", now},
                                 {"auth_time", now},
                                 {"nonce", expected.nonce},
                                 {"name", "Ann Lee"},
                                 {"email", "ann.lee@example.test"},
                                 {"groups", QStringList{"staff", "admins"}}};
        // The signing input is the Base64url of the compact header JSON, a dot, then the Base64url
        // of the compact claims JSON.
        signingInput = base64Url(QJsonDocument(QJsonObject::fromVariantMap(header)).toJson(QJsonDocument::Compact))
                       + '.'
                       + base64Url(QJsonDocument(QJsonObject::fromVariantMap(claims)).toJson(QJsonDocument::Compact));
        signature = test::signRs256(privateKey.get(), signingInput);
        if (signature.isEmpty())
            error = QStringLiteral("signing failed");
        // The token is assembled even when signing failed; the set error makes the benchmark skip.
        token = signingInput + '.' + base64Url(signature);
    }
};

// A function-local static, built on first call and shared by the benchmark and summary.
Fixture &fixture()
{
    static Fixture f;
    return f;
}

// Only a return of 1 from both calls counts as valid; the context is freed on every path.
bool rawVerify(EVP_PKEY *key, const QByteArray &input, const QByteArray &signature)
{
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    const bool good = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1
                      && EVP_DigestVerify(context, reinterpret_cast<const unsigned char *>(signature.constData()),
                                          size_t(signature.size()),
                                          reinterpret_cast<const unsigned char *>(input.constData()),
                                          size_t(input.size()))
                             == 1;
    EVP_MD_CTX_free(context);
    return good;
}

void verifyIdToken(benchmark::State &state)
{
    Fixture &f = fixture();
    if (!f.error.isEmpty()) {
        state.SkipWithError(f.error.toStdString().c_str());
        return;
    }
    // 1/kGoal, about 1.33, states the 0.75 rate goal as a ratio of times.
    pairs.compare(
        state, "ID token check / EVP_DigestVerify", 1.0 / kGoal,
        [&] {
            const double ms = vrk::bench::milliseconds([&] {
                for (int i = 0; i < kTokensPerRun; ++i) {
                    QVariantMap claims;
                    QString error;
                    // Any outcome other than Valid marks the run as skipped, though the loop still
                    // finishes.
                    if (auth::IdTokenVerifier::verify(f.token, f.keys, f.expected, claims, error)
                        != auth::IdTokenVerifier::Outcome::Valid)
                        state.SkipWithError("the token was refused");
                    // Keeps the claims map observable so the check cannot be optimized away.
                    benchmark::DoNotOptimize(claims);
                }
            });
            oursMs.push_back(ms);
        },
        [&] {
            const double ms = vrk::bench::milliseconds([&] {
                for (int i = 0; i < kTokensPerRun; ++i) {
                    if (!rawVerify(f.publicKey, f.signingInput, f.signature))
                        state.SkipWithError("libcrypto refused the signature");
                }
            });
            referenceMs.push_back(ms);
        });
}
BENCHMARK(verifyIdToken)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(vrk::bench::rounds(60, 3));

std::string summary()
{
    // Rates come from kTokensPerRun and the recorded milliseconds of each side.
    const vrk::bench::Rates rates = vrk::bench::rates(kTokensPerRun, oursMs, referenceMs);
    return QString::asprintf("%d-byte RS256 ID token, RSA-2048: check %.0f tokens/s, EVP_DigestVerify %.0f/s, "
                             "ratio %.2fx (goal >= %.2fx)",
                             int(fixture().token.size()), rates.ours, rates.reference, rates.ratio(), kGoal)
        .toStdString();
}

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    return vrk::bench::pairedMain(argc, argv, pairs, summary);
}
