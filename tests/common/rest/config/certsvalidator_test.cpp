// The certificate list's checks against key and certificate files that the
// openssl program makes in a temporary folder for each test program, and
// against the stored HTTPS settings served by the scripted fake module.

#include "common/base/exception.h"
#include "common/rest/config/baseconfig.h"
#include "common/rest/config/certsvalidator.h"
#include "common/rest/config/validator_rows.h"
#include "common/sql/dbschemas.h"
#include "support/account_files.h"
#include "support/fake_dbpg_fixture.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QTemporaryDir>

#include <openssl/err.h>

#include <sys/inotify.h>

#include <chrono>
#include <csignal>
#include <thread>

using vrk::rest::CertsValidator;

namespace {

constexpr int kFileLimit = 4 * 1024 * 1024;

// What validate gave: an answer, or the code and message it threw.
struct Outcome
{
    QString answer;
    int code = 0;
    QString message;

    bool operator==(const Outcome &other) const
    {
        return answer == other.answer && code == other.code && message == other.message;
    }
};

void PrintTo(const Outcome &outcome, std::ostream *out)
{
    if (outcome.code)
        *out << "throws " << outcome.code << " \"" << outcome.message.toStdString() << "\"";
    else
        *out << "answers \"" << outcome.answer.toStdString() << "\"";
}

Outcome answers(const char *answer)
{
    return {QString::fromLatin1(answer), 0, QString()};
}

Outcome throws500(const char *message)
{
    return {QString(), 500, QString::fromLatin1(message)};
}

const Outcome kValid = answers("");
const Outcome kInvalid = answers("INVALID_PARAMETERS");
const Outcome kNotAbsolute = throws500("The given path is not absolute or the file does not exist");
const Outcome kCertUnopened = throws500("Could not open cert file for reading");
const Outcome kCertInvalid = throws500("The cert file is not valid");
const Outcome kKeyUnopened = throws500("Could not open private key file for reading");
const Outcome kKeyInvalid = throws500("The private key file is not valid");

Outcome run(const CertsValidator &validator, const QVariantMap &document)
{
    try {
        return {validator.validate(document), 0, QString()};
    } catch (const vrk::RestException &e) {
        return {QString(), e.code(), e.message()};
    }
}

// The key and certificate files of the tests, made once per program by the
// openssl program.
class CertFolder
{
public:
    static const CertFolder &instance()
    {
        static const CertFolder folder;
        return folder;
    }

    // A document from JSON text in which $D/ stands for the folder.
    QVariantMap document(const char *json) const
    {
        return test::postedDocument(
            QByteArray(json).replace("$D/", QFile::encodeName(m_dir.path() + QLatin1Char('/'))));
    }
    QString path(const char *name) const { return m_dir.filePath(QString::fromLatin1(name)); }
    QByteArray read(const char *name) const
    {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    const QString &error() const { return m_error; }

private:
    CertFolder()
    {
        const char *const ec = "ec_paramgen_curve:P-256";
        const QList<QStringList> commands{
            {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "rsa.key", "-out", "rsa.crt", "-subj",
             "/CN=rsa", "-days", "30"},
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", "ec.key", "-out", "ec.crt",
             "-subj", "/CN=ec", "-days", "30"},
            {"req", "-x509", "-newkey", "ed25519", "-nodes", "-keyout", "ed.key", "-out", "ed.crt", "-subj", "/CN=ed",
             "-days", "30"},
            {"pkey", "-in", "rsa.key", "-traditional", "-out", "rsa-traditional.key"},
            {"pkey", "-in", "ec.key", "-aes256", "-passout", "pass:hidden", "-out", "encrypted.key"},
            {"x509", "-in", "rsa.crt", "-outform", "DER", "-out", "rsa.der"},
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", "ca.key", "-out", "ca.crt",
             "-subj", "/CN=ca", "-days", "30"},
            {"req", "-new", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", "leaf.key", "-out", "leaf.csr",
             "-subj", "/CN=leaf"},
            {"x509", "-req", "-in", "leaf.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-set_serial", "2", "-days", "30",
             "-out", "leaf.crt"},
            {"x509", "-req", "-in", "leaf.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-set_serial", "3", "-days", "-1",
             "-out", "expired.crt"},
        };
        for (const QStringList &arguments : commands) {
            if (!openssl(arguments))
                return;
        }
        write("chain.crt", read("leaf.crt") + read("ca.crt"));
        write("combined.pem", read("rsa.crt") + read("rsa.key"));
        write("damaged.crt", damaged(read("rsa.crt")));
        write("damaged.key", damaged(read("rsa.key")));
        write("damaged-then-good.crt", damaged(read("rsa.crt")) + read("ec.crt"));
        write("damaged-then-good.key", damaged(read("rsa.key")) + read("ec.key"));
        // Text around a PEM block is allowed, so padding keeps the files valid
        // up to the size limit.
        write("limit.crt", padded(read("rsa.crt"), kFileLimit));
        write("big.crt", padded(read("rsa.crt"), kFileLimit + 1));
        write("limit.key", padded(read("rsa.key"), kFileLimit));
        write("big.key", padded(read("rsa.key"), kFileLimit + 1));
        link("rsa.crt", "link.crt");
        link("missing.crt", "dangling.crt");
        if (::mkfifo(QFile::encodeName(path("fifo")).constData(), 0600) != 0)
            m_error = QStringLiteral("mkfifo failed");
        link("fifo", "fifo-link");
        if (!QDir().mkdir(path("folder")))
            m_error = QStringLiteral("mkdir failed");
    }

    bool openssl(const QStringList &arguments)
    {
        QProcess process;
        process.setWorkingDirectory(m_dir.path());
        process.setStandardInputFile(QProcess::nullDevice());
        process.start(QStringLiteral("openssl"), arguments);
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
            || process.exitCode() != 0) {
            process.kill();
            process.waitForFinished();
            m_error = QStringLiteral("openssl %1: %2")
                          .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAllStandardError()));
            return false;
        }
        return true;
    }

    void write(const char *name, const QByteArray &content)
    {
        QFile file(path(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            m_error = QStringLiteral("cannot write %1").arg(QString::fromLatin1(name));
    }

    void link(const char *target, const char *name)
    {
        if (!QFile::link(path(target), path(name)))
            m_error = QStringLiteral("cannot link %1").arg(QString::fromLatin1(name));
    }

    // The block's body cut after its first line: the armour stays, the DER
    // inside is truncated.
    static QByteArray damaged(const QByteArray &pem)
    {
        QList<QByteArray> lines = pem.split('\n');
        return lines.value(0) + '\n' + lines.value(1) + '\n' + lines.value(lines.size() - 2) + '\n';
    }

    static QByteArray padded(QByteArray pem, int size)
    {
        pem += '\n';
        while (pem.size() < size)
            pem += QByteArray(qMin(64, size - pem.size() - 1), '#') + '\n';
        return pem.left(size);
    }

    QTemporaryDir m_dir;
    QString m_error;
};

class CertsValidatorTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(files().error().isEmpty()) << files().error().toStdString(); }

    static const CertFolder &files() { return CertFolder::instance(); }

    CertsValidator validator{nullptr};
};

struct Row
{
    const char *name;
    const char *json;
    Outcome expected;
};

TEST_F(CertsValidatorTest, FixtureFilesAreWhatTheirNamesSay)
{
    EXPECT_TRUE(files().read("rsa-traditional.key").startsWith("-----BEGIN RSA PRIVATE KEY-----"));
    EXPECT_TRUE(files().read("encrypted.key").startsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
    EXPECT_EQ(QFileInfo(files().path("limit.crt")).size(), kFileLimit);
    EXPECT_EQ(QFileInfo(files().path("big.crt")).size(), kFileLimit + 1);
    const QList<QSslCertificate> expired = QSslCertificate::fromPath(files().path("expired.crt"));
    ASSERT_EQ(expired.size(), 1);
    EXPECT_LT(expired[0].expiryDate(), QDateTime::currentDateTimeUtc());
    EXPECT_EQ(QSslCertificate::fromPath(files().path("chain.crt")).size(), 2);
}

TEST_F(CertsValidatorTest, StructureOfTheList)
{
    const Row rows[] = {
        {"empty list", R"({"certs": []})", kValid},
        {"no certs", R"({})", kInvalid},
        {"certs a number", R"({"certs": 5})", kInvalid},
        {"certs a map", R"({"certs": {}})", kInvalid},
        {"certs null", R"({"certs": null})", kInvalid},
        {"entry a text", R"({"certs": ["web"]})", kInvalid},
        {"entry a list", R"({"certs": [[]]})", kInvalid},
        {"no name", R"({"certs": [{"cert": "$D/rsa.crt", "key": "$D/rsa.key"}]})", kInvalid},
        {"name a list", R"({"certs": [{"name": ["a"], "cert": "$D/rsa.crt", "key": "$D/rsa.key"}]})", kInvalid},
        {"name a map", R"({"certs": [{"name": {}, "cert": "$D/rsa.crt", "key": "$D/rsa.key"}]})", kInvalid},
        {"name a number converts", R"({"certs": [{"name": 5, "cert": "$D/rsa.crt", "key": "$D/rsa.key"}]})", kValid},
        {"name None", R"({"certs": [{"name": "None", "cert": "$D/rsa.crt", "key": "$D/rsa.key"}]})", kInvalid},
        {"name none differs from None", R"({"certs": [{"name": "none", "cert": "$D/rsa.crt", "key": "$D/rsa.key"}]})",
         kValid},
        {"repeated name", R"({"certs": [{"name": "a", "cert": "$D/rsa.crt", "key": "$D/rsa.key"},
                                        {"name": "a", "cert": "$D/ec.crt", "key": "$D/ec.key"}]})",
         kInvalid},
        {"names differing in case", R"({"certs": [{"name": "a", "cert": "$D/rsa.crt", "key": "$D/rsa.key"},
                                                  {"name": "A", "cert": "$D/ec.crt", "key": "$D/ec.key"}]})",
         kValid},
        {"no cert", R"({"certs": [{"name": "a", "key": "$D/rsa.key"}]})", kInvalid},
        {"cert a list", R"({"certs": [{"name": "a", "cert": ["$D/rsa.crt"], "key": "$D/rsa.key"}]})", kInvalid},
        {"no key", R"({"certs": [{"name": "a", "cert": "$D/rsa.crt"}]})", kInvalid},
        {"key a map", R"({"certs": [{"name": "a", "cert": "$D/rsa.crt", "key": {}}]})", kInvalid},
        {"secret entry opens nothing", R"({"certs": [{"name": "a", "cert": "x", "key": "", "secret_key": "s"}]})",
         kValid},
        {"secret_key of any value", R"({"certs": [{"name": "a", "cert": "x", "key": "y", "secret_key": null}]})",
         kValid},
        {"secret entry still needs a key", R"({"certs": [{"name": "a", "cert": "x", "secret_key": "s"}]})", kInvalid},
        {"secret entry still needs a name", R"({"certs": [{"cert": "x", "key": "y", "secret_key": "s"}]})", kInvalid},
        // The name is checked before the files, the certificate before the
        // key's presence, and the first failing entry ends the check.
        {"repeated name with bad files", R"({"certs": [{"name": "a", "cert": "$D/rsa.crt", "key": "$D/rsa.key"},
                                                       {"name": "a", "cert": "rel", "key": "rel"}]})",
         kInvalid},
        {"bad cert before missing key", R"({"certs": [{"name": "a", "cert": "$D/rsa.der"}]})", kCertInvalid},
        {"structural fault before a bad file", R"({"certs": [{"name": "None"}, {"name": "b", "cert": "rel"}]})",
         kInvalid},
        {"bad file before a structural fault", R"({"certs": [{"name": "b", "cert": "rel"}, {"name": "None"}]})",
         kNotAbsolute},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(run(validator, files().document(row.json)), row.expected);
    }
}

TEST_F(CertsValidatorTest, KeysAndCertificates)
{
    const Row rows[] = {
        {"RSA-2048", R"({"certs": [{"name": "a", "cert": "$D/rsa.crt", "key": "$D/rsa.key"}]})", kValid},
        {"P-256", R"({"certs": [{"name": "a", "cert": "$D/ec.crt", "key": "$D/ec.key"}]})", kValid},
        {"Ed25519", R"({"certs": [{"name": "a", "cert": "$D/ed.crt", "key": "$D/ed.key"}]})", kValid},
        {"traditional RSA key", R"({"certs": [{"name": "a", "cert": "$D/rsa.crt", "key": "$D/rsa-traditional.key"}]})",
         kValid},
        {"chain of two", R"({"certs": [{"name": "a", "cert": "$D/chain.crt", "key": "$D/leaf.key"}]})", kValid},
        {"key and cert in one file", R"({"certs": [{"name": "a", "cert": "$D/combined.pem", "key": "$D/combined.pem"}]})",
         kValid},
        // Neither expiry nor the key's match is checked.
        {"expired", R"({"certs": [{"name": "a", "cert": "$D/expired.crt", "key": "$D/leaf.key"}]})", kValid},
        {"another pair's key", R"({"certs": [{"name": "a", "cert": "$D/rsa.crt", "key": "$D/ec.key"}]})", kValid},
        {"several entries", R"({"certs": [{"name": "r", "cert": "$D/rsa.crt", "key": "$D/rsa.key"},
                                          {"name": "e", "cert": "$D/ec.crt", "key": "$D/ec.key"},
                                          {"name": "s", "cert": "", "key": "", "secret_key": "k"}]})",
         kValid},
        {"DER cert", R"({"certs": [{"name": "a", "cert": "$D/rsa.der", "key": "$D/rsa.key"}]})", kCertInvalid},
        {"damaged cert", R"({"certs": [{"name": "a", "cert": "$D/damaged.crt", "key": "$D/rsa.key"}]})", kCertInvalid},
        {"key file as cert", R"({"certs": [{"name": "a", "cert": "$D/rsa.key", "key": "$D/rsa.key"}]})", kCertInvalid},
        {"cert file as key", R"({"certs": [{"name": "a", "cert": "$D/rsa.crt", "key": "$D/rsa.crt"}]})", kKeyInvalid},
        {"damaged key", R"({"certs": [{"name": "a", "cert": "$D/rsa.crt", "key": "$D/damaged.key"}]})", kKeyInvalid},
        // Both parses skip the damaged block and find the good one. The first
        // leaves its error queued; left there, it made the next row's key
        // parse give up at the damaged block.
        {"damaged cert block, then a good one",
         R"({"certs": [{"name": "a", "cert": "$D/damaged-then-good.crt", "key": "$D/ec.key"}]})", kValid},
        {"damaged key block, then a good one",
         R"({"certs": [{"name": "a", "cert": "$D/ec.crt", "key": "$D/damaged-then-good.key"}]})", kValid},
        {"DER file as key", R"({"certs": [{"name": "a", "cert": "$D/rsa.crt", "key": "$D/rsa.der"}]})", kKeyInvalid},
        {"second entry's key bad", R"({"certs": [{"name": "r", "cert": "$D/rsa.crt", "key": "$D/rsa.key"},
                                                 {"name": "e", "cert": "$D/ec.crt", "key": "$D/ec.crt"}]})",
         kKeyInvalid},
        {"cert at the size limit", R"({"certs": [{"name": "a", "cert": "$D/limit.crt", "key": "$D/rsa.key"}]})", kValid},
        {"cert over the size limit", R"({"certs": [{"name": "a", "cert": "$D/big.crt", "key": "$D/rsa.key"}]})",
         kCertInvalid},
        {"key at the size limit", R"({"certs": [{"name": "a", "cert": "$D/rsa.crt", "key": "$D/limit.key"}]})", kValid},
        {"key over the size limit", R"({"certs": [{"name": "a", "cert": "$D/rsa.crt", "key": "$D/big.key"}]})",
         kKeyInvalid},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(run(validator, files().document(row.json)), row.expected);
        // A failed parse leaves nothing for the thread's next libcrypto call.
        EXPECT_EQ(ERR_peek_error(), 0UL);
    }
}

TEST_F(CertsValidatorTest, PathsThatAreNoReadableFile)
{
    const Row rows[] = {
        {"relative cert", R"({"certs": [{"name": "a", "cert": "rsa.crt", "key": "$D/rsa.key"}]})", kNotAbsolute},
        {"empty cert path", R"({"certs": [{"name": "a", "cert": "", "key": "$D/rsa.key"}]})", kNotAbsolute},
        {"null cert path", R"({"certs": [{"name": "a", "cert": null, "key": "$D/rsa.key"}]})", kNotAbsolute},
        {"missing cert", R"({"certs": [{"name": "a", "cert": "$D/missing.crt", "key": "$D/rsa.key"}]})", kNotAbsolute},
        {"dangling link as cert", R"({"certs": [{"name": "a", "cert": "$D/dangling.crt", "key": "$D/rsa.key"}]})",
         kNotAbsolute},
        {"link to a cert", R"({"certs": [{"name": "a", "cert": "$D/link.crt", "key": "$D/rsa.key"}]})", kValid},
        {"directory as cert", R"({"certs": [{"name": "a", "cert": "$D/", "key": "$D/rsa.key"}]})", kCertUnopened},
        {"device as cert", R"({"certs": [{"name": "a", "cert": "/dev/zero", "key": "$D/rsa.key"}]})", kCertUnopened},
        {"relative key", R"({"certs": [{"name": "a", "cert": "$D/rsa.crt", "key": "rsa.key"}]})", kNotAbsolute},
        {"missing key", R"({"certs": [{"name": "a", "cert": "$D/rsa.crt", "key": "$D/missing.key"}]})", kNotAbsolute},
        {"directory as key", R"({"certs": [{"name": "a", "cert": "$D/rsa.crt", "key": "$D/"}]})", kKeyUnopened},
        {"device as key", R"({"certs": [{"name": "a", "cert": "$D/rsa.crt", "key": "/dev/zero"}]})", kKeyUnopened},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(run(validator, files().document(row.json)), row.expected);
    }
}

// Whether anything opened the path since the watch began, as inotify saw it.
class OpenWatch
{
public:
    explicit OpenWatch(const QString &path)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          m_watch(m_fd < 0 ? -1 : ::inotify_add_watch(m_fd, QFile::encodeName(path).constData(), IN_OPEN))
    {
    }
    ~OpenWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isValid() const { return m_watch >= 0; }
    bool opened() const
    {
        alignas(inotify_event) char buffer[4096];
        return ::read(m_fd, buffer, sizeof buffer) > 0;
    }

private:
    int m_fd;
    int m_watch;
};

// Opening some devices acts (a tape rewinds, a modem line is raised), so
// nothing but a regular file is opened at all; and a FIFO's open would wait
// for a writer.
TEST_F(CertsValidatorTest, NonRegularFilesAreRefusedUnopened)
{
    const struct
    {
        const char *name;
        const char *watched;
        const char *json;
        Outcome expected;
    } rows[] = {
        {"FIFO as cert", "fifo", R"({"certs": [{"name": "a", "cert": "$D/fifo", "key": "$D/rsa.key"}]})",
         kCertUnopened},
        {"FIFO as key", "fifo", R"({"certs": [{"name": "a", "cert": "$D/rsa.crt", "key": "$D/fifo"}]})", kKeyUnopened},
        {"link to a FIFO", "fifo", R"({"certs": [{"name": "a", "cert": "$D/fifo-link", "key": "$D/rsa.key"}]})",
         kCertUnopened},
        {"directory as cert", "folder", R"({"certs": [{"name": "a", "cert": "$D/folder", "key": "$D/rsa.key"}]})",
         kCertUnopened},
        {"directory as key", "folder", R"({"certs": [{"name": "a", "cert": "$D/rsa.crt", "key": "$D/folder"}]})",
         kKeyUnopened},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const OpenWatch watch(files().path(row.watched));
        ASSERT_TRUE(watch.isValid());
        Outcome outcome;
        EXPECT_TRUE(test::returnsWithin(10, files().path("fifo"),
                                        [&] { outcome = run(validator, files().document(row.json)); }));
        EXPECT_EQ(outcome, row.expected);
        EXPECT_FALSE(watch.opened());
    }
}

// Runs step in a child with no controlling terminal and standard input on
// /dev/null, its standard error going to errorFile; true when it returned
// true within 30 seconds. A child that is still running then is killed.
template <typename Step>
bool returnsTrueDetached(const QString &errorFile, Step step)
{
    const QByteArray errorPath = QFile::encodeName(errorFile);
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        const int input = ::open("/dev/null", O_RDONLY);
        const int error = ::open(errorPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::setsid() < 0 || input < 0 || error < 0 || ::dup2(input, 0) < 0 || ::dup2(error, 2) < 0)
            ::_exit(3);
        ::_exit(step() ? 0 : 1);
    }
    int status = 0;
    for (int waited = 0; waited < 1500; ++waited) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return false;
}

TEST_F(CertsValidatorTest, EncryptedKeyIsRefusedWithoutAskingForAPassPhrase)
{
    QTemporaryDir scratch;
    const QString errorFile = scratch.filePath(QStringLiteral("stderr"));
    const QVariantMap document =
        files().document(R"({"certs": [{"name": "a", "cert": "$D/ec.crt", "key": "$D/encrypted.key"}]})");
    EXPECT_TRUE(returnsTrueDetached(errorFile, [&] { return run(validator, document) == kKeyInvalid; }));
    QFile error(errorFile);
    ASSERT_TRUE(error.open(QIODevice::ReadOnly));
    EXPECT_FALSE(error.readAll().contains("pass phrase"));
}

TEST_F(CertsValidatorTest, UnreadableFilesCannotBeOpened)
{
    // A folder others may enter, so that the unprivileged child of a root run
    // finds the files and only their mode keeps it out.
    QTemporaryDir folder;
    ASSERT_TRUE(QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                         | QFile::ExeGroup | QFile::ExeOther));
    const QString cert = folder.filePath(QStringLiteral("locked.crt"));
    const QString key = folder.filePath(QStringLiteral("locked.key"));
    ASSERT_TRUE(QFile::copy(files().path("rsa.crt"), cert));
    ASSERT_TRUE(QFile::copy(files().path("rsa.key"), key));
    ASSERT_TRUE(QFile::setPermissions(cert, QFile::WriteOwner));
    ASSERT_TRUE(QFile::setPermissions(key, QFile::WriteOwner));
    // The readable files others may read too.
    const QString readableCert = folder.filePath(QStringLiteral("open.crt"));
    const QString readableKey = folder.filePath(QStringLiteral("open.key"));
    ASSERT_TRUE(QFile::copy(files().path("rsa.crt"), readableCert));
    ASSERT_TRUE(QFile::copy(files().path("rsa.key"), readableKey));
    for (const QString &path : {readableCert, readableKey})
        ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadOther));

    auto entry = [](const QString &certPath, const QString &keyPath) {
        return QVariantMap{{"certs", QVariantList{QVariantMap{{"name", "a"}, {"cert", certPath}, {"key", keyPath}}}}};
    };
    const QVariantMap unreadableCert = entry(cert, readableKey);
    const QVariantMap unreadableKey = entry(readableCert, key);
    const QVariantMap readable = entry(readableCert, readableKey);
    const uid_t uid = ::geteuid() == 0 ? 65534 : ::geteuid();
    const gid_t gid = ::geteuid() == 0 ? 65534 : ::getegid();
    EXPECT_TRUE(test::runAs(uid, gid, [&] { return run(validator, unreadableCert) == kCertUnopened; }));
    EXPECT_TRUE(test::runAs(uid, gid, [&] { return run(validator, unreadableKey) == kKeyUnopened; }));
    EXPECT_TRUE(test::runAs(uid, gid, [&] { return run(validator, readable) == kValid; }));
}

// Stands for a stored HTTPS document that cannot be read.
const char kReadFails[] = "(read fails)";

// The HTTPS settings as stored for this instance, served by the fake module.
class CertsValidatorHttpsTest : public test::FakeDbpgFixture
{
protected:
    CertsValidatorHttpsTest() : FakeDbpgFixture(3) {}

    void SetUp() override
    {
        FakeDbpgFixture::SetUp();
        ASSERT_TRUE(CertFolder::instance().error().isEmpty()) << CertFolder::instance().error().toStdString();
    }

    // A fresh parameter store per case: it caches what it reads.
    Outcome validateWithStored(const char *storedSsl, const char *posted)
    {
        fake().reset();
        fake().setResults(QStringLiteral("utils.getSchemaVersion"),
                          QVariantList{QVariant(QVariantList{vrk::sql::schemaVersion::setup})});
        const QString fetch = QStringLiteral("setup.fetchPrivateParameter");
        if (storedSsl == kReadFails)
            fake().setFailure(fetch, -1, QStringLiteral("connection lost"));
        else if (storedSsl)
            fake().setResults(fetch, QVariantList{QVariant(QVariantList{QString::fromUtf8(storedSsl)})});
        else
            fake().setResults(fetch, QVariantList{});
        vrk::rest::BaseConfig parameters;
        parameters.setup(&manager);
        return run(CertsValidator(&parameters), CertFolder::instance().document(posted));
    }
};

TEST_F(CertsValidatorHttpsTest, CertificateInUseByHttpsStays)
{
    const char *const onWeb = R"({"enabled": true, "cert": "web"})";
    const char *const withWeb = R"({"certs": [{"name": "web", "cert": "", "key": "", "secret_key": "k"}]})";
    const char *const withOther = R"({"certs": [{"name": "other", "cert": "", "key": "", "secret_key": "k"}]})";
    const Outcome kUsed = answers("CANNOT_REMOVE_USED_BY_HTTPS");
    struct
    {
        const char *name;
        const char *stored; // null: nothing stored; kReadFails
        const char *posted;
        Outcome expected;
    } const rows[] = {
        {"nothing stored", nullptr, R"({"certs": []})", kValid},
        {"default document", R"({ "enabled": false, "cert": "" })", R"({"certs": []})", kValid},
        {"enabled, its cert removed", onWeb, R"({"certs": []})", kUsed},
        {"enabled, its cert kept", onWeb, withWeb, kValid},
        {"enabled, another cert only", onWeb, withOther, kUsed},
        {"names compared exactly", onWeb, R"({"certs": [{"name": "Web", "cert": "", "key": "", "secret_key": 1}]})",
         kUsed},
        {"kept among others", onWeb, R"({"certs": [{"name": "other", "cert": "", "key": "", "secret_key": 1},
                                                    {"name": "web", "cert": "$D/rsa.crt", "key": "$D/rsa.key"}]})",
         kValid},
        {"disabled", R"({"enabled": false, "cert": "web"})", R"({"certs": []})", kValid},
        {"enabled 1", R"({"enabled": 1, "cert": "web"})", R"({"certs": []})", kUsed},
        {"enabled 0", R"({"enabled": 0, "cert": "web"})", R"({"certs": []})", kValid},
        {"enabled \"yes\"", R"({"enabled": "yes", "cert": "web"})", R"({"certs": []})", kUsed},
        {"enabled \"false\"", R"({"enabled": "false", "cert": "web"})", R"({"certs": []})", kValid},
        {"enabled without cert", R"({"enabled": true})", R"({"certs": []})", kUsed},
        {"enabled without cert, empty name kept", R"({"enabled": true})",
         R"({"certs": [{"name": "", "cert": "", "key": "", "secret_key": 1}]})", kValid},
        {"stored text not JSON", "enabled", R"({"certs": []})", kValid},
        {"stored JSON not an object", R"([{"enabled": true, "cert": "web"}])", R"({"certs": []})", kValid},
        // Whether HTTPS uses a certificate is unknown.
        {"stored document unreadable", kReadFails, R"({"certs": []})", kUsed},
        {"stored document unreadable, list kept", kReadFails, withWeb, kUsed},
        // The entries are checked first.
        {"structural fault before the unreadable document", kReadFails,
         R"({"certs": [{"name": "None", "cert": "", "key": "", "secret_key": 1}]})", kInvalid},
        {"structural fault first", onWeb, R"({"certs": [{"name": "None", "cert": "", "key": "", "secret_key": 1}]})",
         kInvalid},
        {"bad file first", onWeb, R"({"certs": [{"name": "x", "cert": "$D/rsa.der", "key": "$D/rsa.key"}]})",
         kCertInvalid},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(validateWithStored(r.stored, r.posted), r.expected);
    }
}

} // namespace
