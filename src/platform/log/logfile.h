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
// A fresh installation has no log folder yet: makeLogFolder makes the
// missing folders of a log file's path first.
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

// Makes the folders of the log file's path that are missing, each with mode
// 0755 exactly: writable by this process's user alone, and open to the
// accounts that pass through the data folder (the cluster's, nginx's
// workers, which reopen nginx's log there). A link at a name it would make
// is never followed, and what exists already is left for openLogFile to
// judge. False with the reason in error when a folder cannot be made.
bool makeLogFolder(const QString &path, QString *error);

} // namespace vrk::platform
