#pragma once
// Files and folders in a folder the tools' account owns (the cluster folder),
// read or written by a process that may be root.
//
// The account may put anything where such a file belongs: a link to a file
// it may not read, a FIFO that blocks whoever opens it, another name of a
// file it does not own. So a file is opened without following a link and
// without waiting (O_NOFOLLOW | O_NONBLOCK), and anything but a regular
// file with one name is refused; a file is replaced, never written in place.
//
//   QByteArray text;
//   bool missing = false;
//   QString error;
//   if (!vrk::platform::ClusterFiles::read(path, 1 << 20, text, &error, &missing) && !missing)
//       fail(error);
//   if (!vrk::platform::ClusterFiles::replace(path, text + "x = 1\n", &error)) fail(error);
//
// Thread safety: none of their own; every call works on its own handles.

#include "platform/files/filehandle.h"

#include <QByteArray>
#include <QString>

namespace vrk::platform::ClusterFiles {

// Reads at most maxBytes of the regular file at path. False with error set
// when there is no such file (missing then set too), when it is a link, a
// FIFO, a folder or anything else but a regular file, when it has more than
// one name, or when it cannot be read.
bool read(const QString &path, qint64 maxBytes, QByteArray &content, QString *error, bool *missing = nullptr);

// Writes content to a fresh file beside path (created exclusively, owner
// access only), gives it to the tools' account and renames it over path:
// whatever was at path (a link, a FIFO, a file) is replaced, never opened.
bool replace(const QString &path, const QByteArray &content, QString *error);

// Creates the folder (owner access only) when nothing is at path and gives
// it to the tools' account through its handle. True when a folder is there
// afterwards, made here or not; a link is never followed.
bool makeFolder(const QString &path, QString *error);

// How prepareFolder treats a folder already at the name.
enum class Existing {
    // Taken as it is: the cluster folder, an empty volume mounted there.
    Take,
    // Refused: the name is one only this making gives, so whatever is there
    // was put there by somebody else.
    Refuse,
};

// Makes the folder at path (owner access only), or takes the one there
// with Existing::Take, in parent, an open handle of the folder that holds
// it; opens it without following a link, closes it to others (0700) and
// gives it and all it holds to the tools' account, each change through the
// opened folder's own handle. The account may own parent and put a link at
// the name between two steps: a link, or anything but a folder, is refused
// and what it points to is left as it was. The open folder, or a closed
// handle with error set.
FileHandle prepareFolder(int parent, const QString &path, Existing existing, QString *error);

// Renames the folder from to to (an empty folder at to is replaced) in one
// step and makes the rename durable, so that after a crash or a power cut
// the folder is at one name or the other, never half at both. Both names
// are in one folder that the program's own account owns.
bool moveFolder(const QString &from, const QString &to, QString *error);

// Moves every entry of the folder into the folder that holds it, one rename
// each, none replacing a name already there, and makes the renames durable;
// the emptied folder stays. Neither folder may be a link. Run again after a
// cut, it moves what is left.
//
// Some file systems (the NFS client, CIFS, some OpenZFS versions) refuse a
// rename that keeps an existing name (RENAME_NOREPLACE) with EINVAL; there
// each entry goes by a plain rename once its name is found free, and note
// (when given) is set to a line saying so, for the caller's log.
bool moveEntriesUp(const QString &folder, QString *error, QString *note = nullptr);

} // namespace vrk::platform::ClusterFiles
