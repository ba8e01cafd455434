#pragma once
// What the web front end's manager needs to know of the settings: where the
// REST service listens and the folders and template values of its nginx.
//
//   const vrk::config::RestConfiguration &rest = coreConfig;
//   server.listen(rest.restAddress(), rest.restPort());
//
// Thread safety: as the settings object that implements it.

#include <QHostAddress>
#include <QString>

namespace vrk::config {

class RestConfiguration
{
public:
    virtual ~RestConfiguration();

    // Throw vrk::MissingKeyException / vrk::InvalidValueException.
    virtual QHostAddress restAddress() const = 0;
    virtual quint16 restPort() const = 0;
    virtual QString restSocketName() const = 0;
    virtual QString nginxPrefix() const = 0;
    virtual QString nginxLibraryPath() const = 0;
    virtual QString runtimeDirectory() const = 0;
    virtual QString includedRestConfig() const = 0;
    virtual QString staticContentDirectory() const = 0;
    // "%INCLUDED_CONFIG_LOCATION%"
    virtual QString includedConfigPlaceholder() const;
    virtual bool nginxLogRotation() const = 0;
    // <program folder>/nginx
    virtual QString defaultNginxDirectory() const;
};

} // namespace vrk::config
