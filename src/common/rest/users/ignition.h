#pragma once
// The ignition file: an installer's answers to the first-run questions of the
// web administration (accept the EULA, import a prepared configuration,
// create the first local administrator, set the session cookie's SameSite
// attribute), applied at start-up while the first-run wizard is open.
//
//   auto settings = vrk::rest::openIgnitionSettings(path, &assets);
//   vrk::rest::processIgnitionFile(*settings);   // reports in the log only
//
// The registry must hold the settings store (vrk::rest::ConfigDb), whose own
// assets hold the user feature; the configuration store
// (vrk::schemaconfig::SchemaConfig) is needed only for an import. A missing
// settings store or user feature throws vrk::Exception.
//
// The file is used only when it is a regular file owned by root or by the
// process's user and writable by neither group nor others: whoever can write
// it chooses the administrator's password. After a complete processing the
// password is taken out of the file.
//
// Thread safety: none; the start-up thread runs it once.

#include "common/base/assetregistry.h"

#include <QSettings>
#include <QString>

#include <memory>

namespace vrk::rest {

// The ignition file as INI settings, with the registry the processing finds
// its services in.
class IgnitionSettings : public QSettings
{
public:
    // The file need not exist. The registry may be null and must outlive the
    // object.
    IgnitionSettings(const QString &path, AssetMap *registry);
    ~IgnitionSettings() override;

    AssetMap *registry() const { return m_registry; }

private:
    AssetMap *m_registry;
};

std::unique_ptr<IgnitionSettings> openIgnitionSettings(const QString &path, AssetMap *registry);

// Runs the whole processing and logs its outcome (category
// "common.ignition"). Throws only what the settings store and the user
// feature throw, and vrk::Exception when either is missing.
void processIgnitionFile(IgnitionSettings &settings);

} // namespace vrk::rest
