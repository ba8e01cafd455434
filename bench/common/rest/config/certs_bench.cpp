// The certificate list's check of 50 entries (25 RSA-2048 and 25 P-256 pairs
// that the openssl program makes at start) against reading and parsing the
// same files with libcrypto alone: the file checks, Qt's certificate parse
// and the name checks should keep at least 0.7 of libcrypto's pairs per
// second. Both are timed as a pair.
#include "common/rest/config/certsvalidator.h"
#include "platform/system/cryptoatexit.h"
#include "support/paired_timing.h"
#include "support/smoke.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QVariantList>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Generates RSA-2048 and P-256 certificate and key pairs once with the openssl command, then times
// CertsValidator::validate on a list of all of them against loading each pair with libcrypto's PEM
// readers. The fixture is built lazily on first use and records failures in error rather than
// stopping; the benchmark turns that error into a skip. Each iteration runs both sides through
// pairs.compare, and each side's wall time goes into its own vector. summary turns the two medians
// into pairs per second and their ratio, and main passes both to pairedMain.
const int kPairsPerKind = vrk::bench::rounds(25, 2);
// compare receives 1.0 / kGoal, about 1.43, as the permitted time ratio, because keeping 0.7 of
// the rate means taking at most 1/0.7 of the time.
constexpr double kGoal = 0.7; // pairs per second, ours over libcrypto's

vrk::bench::Pairs pairs;
std::vector<double> oursMs;
std::vector<double> referenceMs;

struct Fixture
{
    QTemporaryDir dir;
    QVariantMap document;
    // Paths are converted with QFile::encodeName so that libcrypto's file open gets names in the
    // local 8-bit encoding.
    std::vector<std::pair<QByteArray, QByteArray>> files; // certificate, key
    QString error;

    Fixture()
    {
        QVariantList entries;
        // Indices below kPairsPerKind are RSA and the rest are EC. With 25 of each, the names run
        // from rsa-0 to rsa-24 and then from ec-25 to ec-49, because the index is not reset for
        // the second kind.
        for (int i = 0; i < 2 * kPairsPerKind; ++i) {
            const bool rsa = i < kPairsPerKind;
            const QString name = QStringLiteral("%1-%2").arg(rsa ? "rsa" : "ec").arg(i);
            const QString cert = dir.filePath(name + ".crt");
            const QString key = dir.filePath(name + ".key");
            QStringList arguments{"req", "-x509", "-newkey", rsa ? "rsa:2048" : "ec"};
            // An EC key needs its curve named through -pkeyopt. -nodes leaves the key unencrypted,
            // so noPassphrase is sufficient when it is read back.
            if (!rsa)
                arguments << "-pkeyopt" << "ec_paramgen_curve:P-256";
            arguments << "-nodes" << "-keyout" << key << "-out" << cert << "-subj" << "/CN=" + name << "-days" << "30";
            QProcess openssl;
            // Standard input comes from the null device, so openssl cannot wait on a prompt.
            openssl.setStandardInputFile(QProcess::nullDevice());
            openssl.start(QStringLiteral("openssl"), arguments);
            // A 60-second timeout or a nonzero exit stops generation at the first failure and
            // leaves the document without "certs". The benchmark then skips instead of timing a
            // partial list.
            if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0) {
                error = QStringLiteral("openssl failed: ") + QString::fromLocal8Bit(openssl.readAllStandardError());
                return;
            }
            entries << QVariantMap{{"name", name}, {"cert", cert}, {"key", key}};
            files.emplace_back(QFile::encodeName(cert), QFile::encodeName(key));
        }
        document.insert("certs", entries);
    }
};

Fixture &fixture()
{
    // The function-local static is built once, on the first call; its temporary directory and
    // files remain until static destruction.
    static Fixture f;
    return f;
}

// This passphrase callback supplies zero characters, so reading an encrypted key fails instead of
// prompting.
int noPassphrase(char *, int, int, void *)
{
    return 0;
}

// What libcrypto does for one pair when asked directly.
bool readPair(const QByteArray &certPath, const QByteArray &keyPath)
{
    BIO *certBio = BIO_new_file(certPath.constData(), "r");
    // A file that fails to open gives a null certificate; the free calls that follow accept null,
    // so each step can fail on its own.
    X509 *certificate = certBio ? PEM_read_bio_X509(certBio, nullptr, noPassphrase, nullptr) : nullptr;
    BIO_free(certBio);
    BIO *keyBio = BIO_new_file(keyPath.constData(), "r");
    EVP_PKEY *key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, noPassphrase, nullptr) : nullptr;
    BIO_free(keyBio);
    const bool read = certificate && key;
    X509_free(certificate);
    EVP_PKEY_free(key);
    // Failed reads leave entries on libcrypto's thread error queue, and this clears them so they
    // don't pile up over iterations.
    if (!read)
        ERR_clear_error();
    return read;
}

void validateList(benchmark::State &state)
{
    Fixture &f = fixture();
    if (!f.error.isEmpty()) {
        state.SkipWithError(f.error.toStdString().c_str());
        return;
    }
    // The validator is built before either timed lambda, so its construction isn't measured.
    const vrk::rest::CertsValidator validator(nullptr);
    pairs.compare(
        state, "validate / libcrypto", 1.0 / kGoal,
        [&] {
            const double ms = vrk::bench::milliseconds([&] {
                // A non-empty result is a refusal, so the run is marked as skipped instead of
                // timing a rejected list.
                if (!validator.validate(f.document).isEmpty())
                    state.SkipWithError("the list was refused");
            });
            oursMs.push_back(ms);
        },
        [&] {
            const double ms = vrk::bench::milliseconds([&] {
                for (const auto &pair : f.files) {
                    if (!readPair(pair.first, pair.second))
                        state.SkipWithError("libcrypto refused a pair");
                }
            });
            referenceMs.push_back(ms);
        });
}
// Each lambda measures itself in milliseconds, so the benchmark uses manual time over a fixed
// number of iterations.
BENCHMARK(validateList)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(vrk::bench::rounds(60, 3));

std::string summary()
{
    const double pairsPerRun = 2.0 * kPairsPerKind;
    const double ours = vrk::bench::median(oursMs);
    const double reference = vrk::bench::median(referenceMs);
    // For example, 50 pairs with a median of 25 ms give 50 * 1000 / 25 = 2000 pairs/s. A zero
    // median gives a rate of 0 instead of a division by zero.
    const double oursRate = ours > 0 ? pairsPerRun * 1000.0 / ours : 0;
    const double referenceRate = reference > 0 ? pairsPerRun * 1000.0 / reference : 0;
    return QString::asprintf("%d certificate entries (%d RSA-2048, %d P-256): validate %.0f pairs/s, libcrypto "
                             "%.0f pairs/s, ratio %.2fx (goal >= %.2fx)",
                             2 * kPairsPerKind, kPairsPerKind, kPairsPerKind, oursRate, referenceRate,
                             referenceRate > 0 ? oursRate / referenceRate : 0.0, kGoal)
        .toStdString();
}

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    return vrk::bench::pairedMain(argc, argv, pairs, summary);
}
