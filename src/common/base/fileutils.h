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

// The target must exist; stops at the first failure, leaving what was copied.
bool copyDirectory(const QString &source, const QString &target);

// True, removing nothing, when the path is missing or not a directory.
bool removeDirectory(const QString &path, QString &error);

// Creates the file anew (truncating an existing one). Failure is silent.
void recreateFile(const QString &path);

bool isDirectoryEmpty(const QString &path);

// Removes the oldest matching files so that keep remain; answers how many
// removals were attempted.
int removeOldestFiles(const QString &directory, int keep, const QString &pattern);

// The lines from the first one starting with "---" through one starting
// with "...", line ends included; empty when there is no "---" line.
QByteArray readYamlDocument(QIODevice &device);

QString enumValueName(const QMetaObject &metaObject, int value, const char *enumName);

} // namespace vrk
