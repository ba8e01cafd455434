#pragma once
// What the schema programs share before they touch the database: the
// product settings (read from the working directory's settings file or the
// machine's settings, like the core) and the connection record from the
// enciphered connection-information file.
//
//   std::unique_ptr<vrk::core::CoreConfigLoader> settings = vrk::tools::loadProductSettings();
//   vrk::core::PostgresInfo info;
//   QString error;
//   if (!vrk::tools::readConnectionRecord(*settings, info, error)) fail(error);
//
// Neither prints anything; error texts never hold a password.

#include "core/postgres/postgresinfo.h"

#include <QString>

#include <memory>

namespace vrk::core {
class CoreConfigLoader;
}

namespace vrk::tools {

// Throws vrk::ConfigException (and the validator's errors) when the settings
// cannot be read or are invalid.
std::unique_ptr<core::CoreConfigLoader> loadProductSettings();

// Reads the connection-information file named by the settings (the shared
// file when present). Never creates the key file: without it the record
// cannot be deciphered, and a fresh key would only confuse the core.
bool readConnectionRecord(const core::CoreConfigLoader &settings, core::PostgresInfo &info, QString &error);

} // namespace vrk::tools
