#pragma once
// Where PostgreSQL's programs are found.
//
// A bundled installation in the program's folder wins: "<postgres folder>/bin/<tool>"
// when that file is an executable. Otherwise the tool comes from the
// system's installation, the folder that `pg_config --bindir` names.
//
//   QString initdb = vrk::platform::PostgresTools::toolPath(postgresDir, "initdb");
//
// Thread safety: all functions may be called from any thread.

#include <QString>

namespace vrk::platform::PostgresTools {

// The tool's absolute path; the bundled one when present, else the system's.
QString toolPath(const QString &postgresDirectory, const QString &tool);

// True when the bundled installation carries the tool.
bool hasBundledTool(const QString &postgresDirectory, const QString &tool);

// The system installation's program folder, empty when pg_config is missing.
// Asked once per process.
QString systemBinDirectory();

} // namespace vrk::platform::PostgresTools
