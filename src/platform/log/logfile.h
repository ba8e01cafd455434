#pragma once
// Opens the log files a process appends to, often as root, so that nobody
// else can make it write elsewhere: the folder must be one only the effective
// user or root can change (the private-folder check), and the file is opened
// through a handle on that folder without following a symbolic link.
//
//   QString error;
//   const int fd = vrk::platform::openLogFile(path, vrk::platform::LogFileCreation::OpenOrCreate, &error);
//   if (fd < 0)
//       report(path, error);
//
// Thread safety: may be called from any thread.

#include <QString>

namespace vrk::platform {

enum class LogFileCreation {
    // Appends to the file, creating it when it is missing.
    OpenOrCreate,
    // Creates the file; one already there, even a link, is refused. For the
    // fresh file after a rotation moved the old one away.
    CreateNew,
};

// A close-on-exec descriptor of a regular file, opened for appending, or -1
// with the reason in error.
int openLogFile(const QString &path, LogFileCreation creation, QString *error);

} // namespace vrk::platform
