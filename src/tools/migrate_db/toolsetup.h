#pragma once
// What the schema programs share before they touch the database: their
// command line, the product settings (read from the working directory's
// settings file or the machine's settings, like the core) and the
// connection record from the enciphered connection-information file.
//
//   if (const int code = vrk::tools::answerCommandLine(argc, argv, "quorvex-migrate-db", usage); code >= 0)
//       return code;
//   std::unique_ptr<vrk::core::CoreConfigLoader> settings = vrk::tools::loadProductSettings();   // throws
//   vrk::core::PostgresInfo info;
//   QString error;
//   if (!vrk::tools::readConnectionRecord(*settings, info, error)) fail(error);
//
// A signal (SIGTERM, SIGINT, SIGHUP) stops a run: the statement under way is
// cancelled on the server, the connection closed, and the program ends with
// kStoppedExitCode, saying so in one line:
//
//   vrk::platform::StopRequest stop;
//   vrk::platform::StopOnSignals stopSignals(&stop);
//   if (!stopSignals.begin(&error)) fail(error);
//   db.setStopRequest(&stop);
//   if (!work(db) && stop.isRequested()) return vrk::tools::stopped("Upgrade", stopSignals.signal());
//
// Only answerCommandLine and stopped print; error texts never hold a password.

#include "core/postgres/postgresinfo.h"

#include <QString>

#include <memory>

namespace vrk::core {
class CoreConfigLoader;
}

namespace vrk::tools {

// The exit code of a run a signal ended before its work was done.
inline constexpr int kStoppedExitCode = 3;

// Called first: the core's migration thread starts these programs without
// arguments, so any argument comes from a person. -h or --help prints usage
// on standard output and gives 0; any other argument is named on standard
// error and gives 2; no argument gives -1, and the program goes on.
int answerCommandLine(int argc, char **argv, const QString &program, const QString &usage);

// Throws vrk::ConfigException when the settings cannot be read or are
// invalid, with the validator's message and, as its hint, the settings file
// or where none was found.
std::unique_ptr<core::CoreConfigLoader> loadProductSettings();

// Reads the connection-information file named by the settings (the shared
// file when present), as connections use it: a local cluster's host is its
// socket folder in the settings' data directory (clusterconnection.h).
// Never creates the key file: without it the record cannot be deciphered,
// and a fresh key would only confuse the core.
bool readConnectionRecord(const core::CoreConfigLoader &settings, core::PostgresInfo &info, QString &error);

// Says on standard error that what ("Upgrade") was stopped by signo, and
// gives kStoppedExitCode.
int stopped(const QString &what, int signo);

} // namespace vrk::tools
