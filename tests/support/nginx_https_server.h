#pragma once
// A private nginx serving HTTPS on 127.0.0.1 with a certificate authority
// made for this run by openssl.
//
//   test::NginxHttpsServer nginx;
//   QString error;
//   ASSERT_TRUE(nginx.start(&error)) << qPrintable(error);
//   QFile::copy(source, nginx.documentRoot() + "/file.bin");
//   QUrl url = nginx.url("/file.bin");
//
// Everything (keys, certificates, configuration, pid file, temp paths,
// logs) lives in a temporary folder removed on stop. nginx runs as a child
// process in the foreground; as root its workers run as root too, so they
// can read the private folder. nginx ends with the test process however
// that ends: a watchdog stops it when the process is gone, and start() first
// stops the servers of test processes that no longer run. The server certificate names IP 127.0.0.1
// and is sent with its issuer, so a peer sees a chain of two.
//
// Thread safety: none; start and stop from one thread.

#include "support/server_folder.h"
#include "support/server_watchdog.h"

#include <QByteArray>
#include <QProcess>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

namespace test {

class NginxHttpsServer
{
public:
    // Extra directives placed inside the server block.
    explicit NginxHttpsServer(QByteArray serverDirectives = {});
    ~NginxHttpsServer();
    NginxHttpsServer(const NginxHttpsServer &) = delete;
    NginxHttpsServer &operator=(const NginxHttpsServer &) = delete;

    bool start(QString *error);
    void stop();

    quint16 port() const { return m_port; }
    QUrl url(const QString &path) const;
    QString documentRoot() const;
    // The authority that issued the server certificate.
    QSslCertificate caCertificate() const { return m_ca; }

private:
    bool makeCertificates(QString *error);
    bool launch(QString *error);
    QString filePath(const QString &name) const;
    QStringList nginxArguments() const;

    QByteArray m_serverDirectives;
    ServerFolder m_folder;
    ServerWatchdog m_watchdog;
    QProcess m_process;
    quint16 m_port = 0;
    QSslCertificate m_ca;
};

} // namespace test
