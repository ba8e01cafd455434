#pragma once
// Small file and directory helpers. None of them logs.
//
//   QString error;
//   if (!vrk::removeDirectory(path, error)) report(error);
//   vrk::removeOldestFiles(logDir, 29, "*.gz");
//
// Symbolic links are never followed: copy and removal stay inside the tree.

#include <QByteArray>
#include <QMetaObject>
#include <QString>

class QIODevice;

namespace vrk {

// Copies the files and folders below source into target, skipping hidden
// entries; each file keeps its permission bits. The target must exist; a
// file already there is a failure. Stops at the first failure, leaving what
// was copied; true only once the copy is on disk.
bool copyDirectory(const QString &source, const QString &target);

// True, removing nothing, when the path is missing or not a directory (a
// link to one included). Walks by folder handles, never by path: each entry
// is removed through the handle of its folder, a link is removed and never
// followed, and the walk stays on the folder's file system, so another
// account that can write the tree cannot steer the removal elsewhere by
// swapping a folder for a link while it runs. The path's parent folders
// must not be writable by another account. On failure the error names the
// path and what could not be removed is left.
bool removeDirectory(const QString &path, QString &error);

// Creates the file anew (truncating an existing one). Failure is silent.
void recreateFile(const QString &path);

// Writes all size bytes to the open descriptor fd, again after an
// interrupted or partial write; false on an error or a write that makes no
// progress.
bool writeAll(int fd, const char *data, qint64 size);

// True when the folder can be listed and holds no entry at all, hidden ones
// and links included; false when it cannot be listed (missing included).
bool isDirectoryEmpty(const QString &path);

// Removes the oldest matching files so that keep remain; answers how many
// removals were attempted.
int removeOldestFiles(const QString &directory, int keep, const QString &pattern);

// The lines from the first one starting with "---" through one starting
// with "...", line ends included; empty when there is no "---" line.
QByteArray readYamlDocument(QIODevice &device);

QString enumValueName(const QMetaObject &metaObject, int value, const char *enumName);

} // namespace vrk
