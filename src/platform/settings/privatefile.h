#pragma once
// Small files only the running user may read (keys and the like): written
// whole with mode 0600, never through a symbolic link, and replaced
// atomically, so a reader finds either the old content or the new one.
//
//   QString error;
//   if (vrk::platform::writePrivateFile(keyPath, keyBytes, &error) != vrk::platform::PrivateFileWrite::Written)
//       VRK_LOG(Log::LevelWarning, ..., logField("error", error));
//
// Thread safety: may be called from any thread. Two writers of one path
// leave one of the two contents whole.

#include <QByteArray>
#include <QString>

namespace vrk::platform {

enum class PrivateFileWrite {
    Written,
    // Nothing could be created in the file's folder; the path is unchanged.
    CannotCreate,
    // The content, its flush or the final rename failed; the path is unchanged.
    CannotWrite,
};

// Writes the content to a new file in the path's folder and renames it over
// the path. A symbolic link at the path is replaced, not followed. On
// failure the error (when given) names the path and the reason.
PrivateFileWrite writePrivateFile(const QString &path, const QByteArray &content, QString *error = nullptr);

// Writes all of content to the descriptor, going on after interrupted and
// short writes; false at the first failed write (errno tells why).
bool writeAll(int fd, const QByteArray &content);

} // namespace vrk::platform
