#pragma once
// Settings of a front end whose nginx serves on a loopback port and keeps
// its folders below one root: "prefix", "lib" and "run". No extra
// configuration is included and, unless the root has a "static" folder, no
// static content is served.
//
//   test::LoopbackRestSettings settings(dir.path(), quint16(test::freeLoopbackPort()));
//   vrk::rest::RestBackend backend(settings, configDir, dataDir, &manager, nullptr, nullptr);

#include "common/config/restconfiguration.h"

#include <QHostAddress>
#include <QString>

#include <utility>

namespace test {

class LoopbackRestSettings : public vrk::config::RestConfiguration
{
public:
    explicit LoopbackRestSettings(QString root = QString(), quint16 port = 0) : root(std::move(root)), port(port) {}

    QHostAddress restAddress() const override { return QHostAddress(QHostAddress::LocalHost); }
    quint16 restPort() const override { return port; }
    QString restSocketName() const override { return QStringLiteral("rest.sock"); }
    QString nginxPrefix() const override { return root + QStringLiteral("/prefix/"); }
    QString nginxLibraryPath() const override { return root + QStringLiteral("/lib"); }
    QString runtimeDirectory() const override { return root + QStringLiteral("/run"); }
    // A pattern no file matches.
    QString includedRestConfig() const override { return root + QStringLiteral("/lib/none-*.conf"); }
    QString staticContentDirectory() const override { return root + QStringLiteral("/static"); }
    bool nginxLogRotation() const override { return false; }

    QString root;
    quint16 port = 0;
};

} // namespace test
