// A whole update cycle from a real nginx over HTTPS: with the test
// authority trusted the offered packages land and validate; without it the
// offer itself is refused and nothing is fetched.
#include "transfer_fixture.h"

#include "common/network/httpdownloader.h"
#include "common/log/qstring_printer.h"
#include "common/update/updatedownloader.h"
#include "support/log_capture.h"
#include "support/nginx_https_server.h"
#include "support/wait_until.h"

#include <QDirIterator>
#include <QSslConfiguration>

#include <memory>

namespace {

const QString kEngineId = QStringLiteral("scanner_1_linux");

// Fixture that serves a signed offer of one engine package and one database package from a local
// nginx over HTTPS, with a running downloader pointed at it. Each test starts one manual cycle and
// watches the pool's rows and the log.
class HttpsUpdateCycle : public test::TransferFixture
{
protected:
    HttpsUpdateCycle() : TransferFixture(QStringLiteral("httpscycle")) {}

    void SetUp() override
    {
        TransferFixture::SetUp();
        // The base SetUp may skip or fail the test. Nothing below is started then, and TearDown
        // only resets what exists.
        if (HasFatalFailure() || IsSkipped())
            return;
        // Saved before any change, because trustTestAuthority alters Qt's process-wide default TLS
        // configuration and TearDown must restore the one it found.
        m_savedTls = QSslConfiguration::defaultConfiguration();
        QString error;
        ASSERT_TRUE(nginx.start(&error)) << qPrintable(error);
        publishOffer();

        ASSERT_TRUE(work.isValid());
        // A relative URL, resolved against the source's base URL set below, which is nginx's
        // document root.
        pool->metadescriptorFile().url = QUrl(QStringLiteral("offer/metadescriptor.yml"));
        pool->metadescriptorFile().filePath = work.filePath(QStringLiteral("metadescriptor.yml"));
        source = std::make_unique<vrk::HttpDownloader>(nginx.url(QStringLiteral("/")));
        source->start();
        // The downloader is given raw pointers to the source and the pool, so TearDown destroys it
        // before the source.
        downloader = std::make_unique<vrk::update::UpdateDownloader>(source.get(), pool.get(), &status);
        downloader->start();
    }

    void TearDown() override
    {
        // Both use the pool, which the fixture's TearDown stops.
        downloader.reset();
        source.reset();
        TransferFixture::TearDown();
        // Restored last, once every object that could open a connection is gone.
        QSslConfiguration::setDefaultConfiguration(m_savedTls);
    }

    void trustTestAuthority()
    {
        // Adds the test authority to the default configuration. Only connections opened afterwards
        // see it, so the test calls this before the cycle starts.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificate(nginx.caCertificate());
        QSslConfiguration::setDefaultConfiguration(tls);
    }

    // An engine package and a database package of one engine, each under
    // its own folder and fetched by URLs relative to its descriptor; the
    // metadescriptor names the descriptors relative to the update source.
    void publishOffer()
    {
        const QDir docs(nginx.documentRoot());
        // Serial 1 and an expiry far ahead. Each pass of the loop below appends its kind's
        // descriptor URL and hash to the one package entry.
        QByteArray offer = "serial: 1\nexpires: 2100-01-01T00:00:00Z\n"
                           "packages:\n  - engine_id: " + kEngineId.toUtf8() + "\n    engine_version: \"1.0\"\n"
                           "    database_version: \"2026010101\"\n";
        for (int kind : {test::kEngine, test::kDatabase}) {
            const QString folder = (kind == test::kEngine ? QStringLiteral("engines/") : QStringLiteral("databases/"))
                + kEngineId;
            ASSERT_TRUE(docs.mkpath(folder));
            const QByteArray archive = archiveOf(kind, spec);
            test::DescriptorText d = describe(kind, kEngineId, spec, archive);
            d.archive.url = spec.archiveName;
            // Each file's URL is its hash. Only the archive and the descriptor are written to
            // nginx's folders, so nothing is published under those names.
            for (vrk::update::FileInfo &file : d.files)
                file.url = file.hash;
            const QByteArray descriptor = test::signedDescriptor(d.document());
            ASSERT_TRUE(test::writeBytes(docs.filePath(folder + "/" + spec.archiveName), archive));
            ASSERT_TRUE(test::writeBytes(docs.filePath(folder + "/packagedescriptor.yml"), descriptor));
            const QByteArray prefix = kind == test::kEngine ? "engine" : "database";
            offer += "    " + prefix + "_descriptor_url: " + folder.toUtf8() + "/packagedescriptor.yml\n";
            // The hash covers the signed bytes exactly as written, so the offer pins the very file
            // nginx serves.
            offer += "    " + prefix + "_descriptor_hash: " + test::sha256Hex(descriptor).toUtf8() + "\n";
        }
        ASSERT_TRUE(docs.mkpath(QStringLiteral("offer")));
        ASSERT_TRUE(test::writeBytes(docs.filePath(QStringLiteral("offer/metadescriptor.yml")),
                                     test::signedDescriptor(offer)));
    }

    // True only when each kind has exactly one row and that row's column 2 reads as the given
    // state. A second row of either kind makes it false.
    bool rowsSettledAt(int state)
    {
        for (int kind : {test::kEngine, test::kDatabase}) {
            const auto found = rows(kind);
            if (found.size() != 1 || found.first().value(2) != QString::number(state))
                return false;
        }
        return true;
    }

    // Every regular file under the pool's package folders.
    QStringList packageFiles() const
    {
        QStringList files;
        for (const QDir &dir : {enginesDir, databasesDir}) {
            // Hidden files are listed too, so a leftover dot file still fails the emptiness check.
            QDirIterator it(dir.absolutePath(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext())
                files << it.next();
        }
        return files;
    }

    test::LogCapture capture;
    test::NginxHttpsServer nginx;
    test::PackageSpec spec;
    QTemporaryDir work;
    vrk::update::UpdateStatus status;
    std::unique_ptr<vrk::HttpDownloader> source;
    std::unique_ptr<vrk::update::UpdateDownloader> downloader;

private:
    QSslConfiguration m_savedTls;
};

TEST_F(HttpsUpdateCycle, WithTheAuthorityTrustedBothPackagesLand)
{
    trustTestAuthority();
    // Starts a manual cycle through the signal rather than a direct call; the test then only polls
    // for its outcome.
    emit downloader->update_signal(true);

    ASSERT_TRUE(test::waitUntil([&] { return rowsSettledAt(test::PackageState::Downloaded); }, 60000))
        << "engine rows " << rows(test::kEngine).size() << ", database rows " << rows(test::kDatabase).size() << "\n"
        << capture.joined().toStdString();
    ASSERT_TRUE(test::waitUntil([&] { return !status.updating && !status.downloading; }));
    // The entries that the other suites expect on a failed metadescriptor (282) and on a failed
    // package transfer (838) must both be absent.
    EXPECT_FALSE(capture.contains(282));
    EXPECT_FALSE(capture.contains(838));

    // The engine package keeps its archive; the database package is
    // unpacked into files named by their hashes.
    const QDir engineFolder(enginesDir.filePath(rows(test::kEngine).first().value(1)));
    QFile archive(engineFolder.filePath(spec.archiveName));
    ASSERT_TRUE(archive.open(QIODevice::ReadOnly));
    EXPECT_EQ(archive.readAll(), archiveOf(test::kEngine, spec));
    const QDir databaseFolder(databasesDir.filePath(rows(test::kDatabase).first().value(1)));
    for (const auto &file : spec.files) {
        QFile stored(databaseFolder.filePath(test::sha256Hex(file.second)));
        ASSERT_TRUE(stored.open(QIODevice::ReadOnly)) << stored.fileName().toStdString();
        EXPECT_EQ(stored.readAll(), file.second);
    }
}

TEST_F(HttpsUpdateCycle, WithoutTheAuthorityTheOfferIsRefused)
{
    emit downloader->update_signal(true);

    // Entry 282 carries the failure. The certificate refusal must be logged as well, and entry
    // 622, which every successful cycle logs, must not be.
    ASSERT_TRUE(test::waitUntil([&] { return capture.contains(282); }, 60000)) << capture.joined().toStdString();
    EXPECT_EQ(capture.find(282)->field(QStringLiteral("message")), QStringLiteral("Could not download metadescriptor"));
    EXPECT_TRUE(capture.contains(486)) << "not refused for its certificate";
    EXPECT_FALSE(capture.contains(622));
    // The flags are cleared just after the line is logged.
    EXPECT_TRUE(test::waitUntil([&] { return !status.updating && !status.downloading; }));
    // No transfer is left pending, and neither kind has a row or any file on disk.
    EXPECT_EQ(downloader->pendingCount(), 0);
    EXPECT_TRUE(rows(test::kEngine).isEmpty());
    EXPECT_TRUE(rows(test::kDatabase).isEmpty());
    EXPECT_TRUE(packageFiles().isEmpty()) << packageFiles().join(QLatin1Char(' ')).toStdString();
}

} // namespace
