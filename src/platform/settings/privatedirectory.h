#pragma once
// Folders that only the running user may change: the program's temporary and
// run-time folders, and (owned by root also) the folders it writes logs into.
// A folder under a shared parent such as /tmp can be planted by another user,
// so an existing one is accepted only when it is a real folder (not a
// symbolic link) owned by the effective user and writable by nobody else.
//
//   QString error;
//   if (!vrk::platform::makePrivateDirectory(path, &error))
//       throw vrk::ConfigException(error);
//
// Thread safety: every function may be called from any thread.

#include <QString>

namespace vrk::platform {

// True when the process runs with the superuser's effective user id.
bool runsAsRoot();

// Who may own a folder that passes the check.
enum class FolderOwner {
    EffectiveUser,
    // Also root: a folder an installer made for a service that runs as
    // another account.
    EffectiveUserOrRoot,
};

// The system's folder for run-time files of services ("/run").
QString systemRuntimeDirectory();

// Creates path (mode 0755, parents must exist) when it is missing, then
// checks it as above. On failure returns false and, when error is given,
// a message naming the folder and the reason.
bool makePrivateDirectory(const QString &path, QString *error);

// The same check without creating anything; a missing folder fails.
bool checkPrivateDirectory(const QString &path, QString *error,
                           FolderOwner owner = FolderOwner::EffectiveUser);

// The check on a folder already open (a descriptor from open(2) with
// O_DIRECTORY), so that what was checked is what files are then made in;
// path only names the folder in the error.
bool checkPrivateDirectory(int folder, const QString &path, QString *error, FolderOwner owner);

} // namespace vrk::platform
