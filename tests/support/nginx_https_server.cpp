/*
 * Runs nginx serving HTTPS on a loopback port from a private server folder, for tests of clients
 * against it. start() first ends and deletes folders left by earlier runs, makes a fresh folder
 * with a www document root, ties nginx to this process's life through a watchdog, makes a
 * throwaway CA and server certificate with openssl, then writes a config and launches nginx on a
 * probed port, retrying with new ports. stop(), also run by the destructor, ends the process,
 * removes the folder and releases the watchdog.
 */
#include "support/nginx_https_server.h"
#include "support/folder_processes.h"
#include "support/free_port.h"
#include "support/process_probe.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <unistd.h>

namespace test {

namespace {

// A server left behind that was asked to stop is killed after this.
constexpr int kLeftStopMs = 10000;

// Runs program in folder with stdout and stderr merged; not finishing within a minute, a crash or
// a nonzero exit fills *error with the command and its output and returns false, so error must not
// be null.
bool runTool(const QString &program, const QStringList &arguments, const QString &folder, QString *error)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QStringLiteral("%1 %2 failed: %3")
                     .arg(program, arguments.join(' '), QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // True only when the whole content was written; a short write counts as failure.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

NginxHttpsServer::NginxHttpsServer(QByteArray serverDirectives)
    : m_serverDirectives(std::move(serverDirectives))
{
}

NginxHttpsServer::~NginxHttpsServer()
{
    stop();
}

QUrl NginxHttpsServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(m_port).arg(path));
}

QString NginxHttpsServer::filePath(const QString &name) const
{
    return m_folder.path() + QLatin1Char('/') + name;
}

QString NginxHttpsServer::documentRoot() const
{
    return m_folder.isValid() ? filePath(QStringLiteral("www")) : QString();
}

bool NginxHttpsServer::makeCertificates(QString *error)
{
    const QString folder = m_folder.path();
    const QString openssl = QStringLiteral("openssl");
    const QStringList ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    // Self-signed P-256 CA valid for two days, with an unencrypted key (-nodes) so nginx needs no
    // passphrase.
    if (!runTool(openssl,
                 QStringList{"req", "-x509"} + ecKey
                     + QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                                   "/O=Loopback Test Authority/OU=Test Unit/CN=Loopback Test CA"},
                 folder, error))
        return false;
    if (!runTool(openssl,
                 QStringList{"req"} + ecKey
                     + QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj",
                                   "/O=Loopback Test Server/OU=Test Unit/CN=127.0.0.1"},
                 folder, error))
        return false;
    if (!writeFile(filePath("server.ext"),
                   "basicConstraints=CA:FALSE\n"
                   "keyUsage=digitalSignature,keyEncipherment\n"
                   "extendedKeyUsage=serverAuth\n"
                   "subjectAltName=IP:127.0.0.1\n")) {
        *error = QStringLiteral("cannot write server.ext");
        return false;
    }
    if (!runTool(openssl,
                 {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                  "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
                 folder, error))
        return false;
    const QByteArray ca = readFile(filePath("ca.pem"));
    // nginx sends the chain file as given: the server certificate first, then the CA.
    if (!writeFile(filePath("chain.pem"), readFile(filePath("server.pem")) + ca)) {
        *error = QStringLiteral("cannot write chain.pem");
        return false;
    }
    // Clients are to trust this certificate; a null one means the PEM did not parse, which fails
    // start().
    m_ca = QSslCertificate(ca, QSsl::Pem);
    return !m_ca.isNull();
}

bool NginxHttpsServer::launch(QString *error)
{
    const QString folder = m_folder.path();
    QByteArray config;
    config += "daemon off;\n"
              "worker_processes 1;\n"
              "pid " + QFile::encodeName(folder) + "/nginx.pid;\n"
              "error_log " + QFile::encodeName(folder) + "/error.log warn;\n";
    // As root, nginx would otherwise run its worker under its default unprivileged user, which may
    // not be able to read the files in this folder.
    if (::geteuid() == 0)
        config += "user root;\n";
    config += "events { worker_connections 64; }\n"
              "http {\n"
              "  access_log off;\n"
              "  sendfile on;\n"
              "  default_type application/octet-stream;\n";
    // Every temporary path lies in the server folder, so removing the folder clears whatever nginx
    // wrote there.
    for (const char *kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        config += QByteArray("  ") + kind + "_temp_path " + QFile::encodeName(folder) + "/tmp_" + kind + ";\n";
    // The caller's directives go into the server block verbatim after root, so they can add
    // locations and other server-level settings.
    config += "  server {\n"
              "    listen 127.0.0.1:" + QByteArray::number(m_port) + " ssl;\n"
              "    ssl_protocols TLSv1.2 TLSv1.3;\n"
              "    ssl_certificate " + QFile::encodeName(folder) + "/chain.pem;\n"
              "    ssl_certificate_key " + QFile::encodeName(folder) + "/server.key;\n"
              "    root " + QFile::encodeName(documentRoot()) + ";\n"
              + m_serverDirectives + "\n"
              "  }\n"
              "}\n";
    if (!writeFile(filePath("nginx.conf"), config)) {
        *error = QStringLiteral("cannot write nginx.conf");
        return false;
    }
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // Its working folder is how a stop tells it and its workers as this
    // folder's: nginx writes its title over its arguments.
    m_process.setWorkingDirectory(m_folder.path());
    m_process.start(QStringLiteral("/usr/sbin/nginx"), nginxArguments());
    if (!m_process.waitForStarted(10000)) {
        *error = QStringLiteral("nginx did not start: %1").arg(m_process.errorString());
        return false;
    }
    // Ready once it accepts; a port taken meanwhile ends the process instead.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // A process that stopped, for instance because the port was taken between probe and bind,
        // ends the wait at once rather than after all 100 tries.
        if (m_process.state() != QProcess::Running)
            break;
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, m_port);
        if (probe.waitForConnected(200))
            return true;
        // Up to 100 tries of at most about 250 ms each, so roughly 25 seconds in all.
        QThread::msleep(50);
    }
    *error = QStringLiteral("nginx is not serving: %1 %2")
                 .arg(QString::fromLocal8Bit(m_process.readAll()),
                      QString::fromLocal8Bit(readFile(filePath("error.log"))));
    m_process.kill();
    m_process.waitForFinished(5000);
    return false;
}

QStringList NginxHttpsServer::nginxArguments() const
{
    // -p sets the prefix that relative paths resolve against, and -e points nginx's own error log
    // into the folder too.
    return {"-p", m_folder.path() + "/", "-c", filePath("nginx.conf"), "-e", filePath("error.log")};
}

bool NginxHttpsServer::start(QString *error)
{
    // Folders that ServerFolder::abandoned reports for nginx under this effective uid get their
    // processes ended and are deleted before a new folder is made.
    for (const QString &left : ServerFolder::abandoned(QStringLiteral("nginx"), ::geteuid())) {
        FolderProcesses(left).end(kLeftStopMs);
        QDir(left).removeRecursively();
    }
    if (!m_folder.create(QStringLiteral("nginx"), error))
        return false;
    if (!QDir(m_folder.path()).mkpath(QStringLiteral("www"))) {
        *error = QStringLiteral("cannot create the server folder");
        return false;
    }
    // nginx ends with this process, however it ends.
    if (!m_watchdog.startEnding(m_folder.path(), std::nullopt, error))
        return false;
    if (!makeCertificates(error))
        return false;
    // Another program may take the probed port before nginx binds it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A zero port means no free port was found; that attempt is skipped and the next draws
        // again.
        m_port = quint16(test::freeLoopbackPort());
        if (m_port != 0 && launch(error))
            return true;
    }
    return false;
}

void NginxHttpsServer::stop()
{
    // The process is ended before its folder is removed, and the watchdog is released last, once
    // nothing is left for it to end.
    endProcess(m_process);
    m_folder.remove();
    m_watchdog.release();
}

} // namespace test
