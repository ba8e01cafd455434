#pragma once
// The file operations the rest of the program needs where QFile and QDir
// are not careful enough: folders shared with other accounts, files opened
// as root, keys. Nothing here follows a symbolic link unless asked to, every
// descriptor is close-on-exec, and a file that is not regular is refused
// before it is opened, since opening some devices acts on them.
//
//   QByteArray content;
//   if (vrk::platform::readRegularFile(path, vrk::platform::Links::Follow, 4 << 20, &content)
//       != vrk::platform::FileRead::Read) ...;
//   QString error;
//   vrk::platform::replaceFile(path, bytes, 0600, vrk::platform::Durability::Synced, &error);
//
// Thread safety: stateless; any thread may call, except setFileCreationMask,
// which changes the whole process.

#include "platform/files/filehandle.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace vrk::platform {

// Whether a symbolic link at the path itself is followed. Links in the
// folders above it are always followed.
enum class Links { Follow, Refuse };

enum class EntryType {
    // Nothing at the name.
    Missing,
    // The name could not be asked about (no permission, a loop...).
    Unknown,
    Regular,
    Directory,
    SymbolicLink,
    Socket,
    Fifo,
    Device,
};

struct FileEntry
{
    EntryType type = EntryType::Missing;
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 modifiedNs = 0;
    quint32 owner = 0;
    // The permission bits, set-id and sticky bits included.
    quint32 permissions = 0;

    bool isSameFile(const FileEntry &other) const { return device == other.device && inode == other.inode; }
};

// What is at the path; with Links::Refuse a link is reported as one.
FileEntry entryAt(const QString &path, Links links);
// What an open descriptor refers to (a QFile's handle, say); false when it
// cannot be asked.
bool entryOf(int descriptor, FileEntry *entry);

// Whether an open descriptor refers to a file no other account can open: a
// regular file of the effective user without any permission bit for its
// group or for others. A file others could open may already be open
// elsewhere, which no chmod takes back, so such a lock or secret file is
// refused, not repaired. When false, reason (when given) says why, with the
// mode in octal: "other accounts may open it (mode 0644)".
bool isPrivateFile(int descriptor, QString *reason = nullptr);

// How far a file that holds a secret (a key) may be used, judged on the
// entry at its name itself: entryAt with Links::Refuse, or an open
// descriptor's entryOf.
enum class SecretFile {
    // Nothing at the name, or neither a regular file nor a link (a folder,
    // an entry that could not be asked about): no key to judge.
    NoFile,
    // A regular file of the effective user that no other account may open.
    Private,
    // A regular file of the effective user that others may read but not
    // change: its key may be known elsewhere, yet it is still the key this
    // account wrote.
    Readable,
    // A link, another account's file, or one others may write: someone else
    // may have put a key of their own there, and could read whatever is
    // sealed with it. Neither used nor repaired, since who did it is for an
    // operator to find out.
    Foreign,
};

// reason (when given) says why a file is not Private, with its mode and,
// where it matters, its owner: "other accounts may open it (mode 0644)",
// "other accounts may change it (owner user 0, mode 0666)", "it belongs to
// user 65534, not to user 0 (mode 0600)", "it is a symbolic link".
SecretFile judgeSecretFile(const FileEntry &entry, QString *reason = nullptr);

enum class FileAccess { ReadOnly, WriteOnly, ReadWrite };

// An existing regular file, opened non-blocking so that a FIFO swapped in
// cannot hold the caller; a closed handle for anything else.
FileHandle openRegularFile(const QString &path, Links links, FileAccess access = FileAccess::ReadOnly);

enum class FileRead {
    Read,
    // Missing, or the open failed.
    CannotOpen,
    NotRegular,
    // Larger than the cap, or grew past it while being read.
    TooLarge,
    ReadFailed,
};

// The whole of a regular file of at most maxSize bytes into content. A file
// is refused on its size before anything is read, so a path given by a
// client cannot pin memory.
FileRead readRegularFile(const QString &path, Links links, qint64 maxSize, QByteArray *content);

enum class Creation {
    // Only a file made by this call: anything at the name, a link included,
    // makes it fail.
    New,
    // An existing regular file is emptied; a link at the name is refused.
    Truncate,
};

// A file opened for writing (or reading and writing) without following a
// link at the name; mode is the creation mode, which the umask may narrow.
FileHandle createFile(const QString &path, Creation creation, FileAccess access, quint32 mode);

// Writes all size bytes to the descriptor, going on after interrupted and
// short writes; false at the first failed write or one that makes no
// progress (errno tells why).
bool writeAll(int descriptor, const char *data, qint64 size);

// access(2) for reading, with the real user and group ids; when false,
// errno tells why.
bool mayRead(const QString &path);

// Removes the name itself, whatever it is or points to (a folder excepted).
bool removeEntry(const QString &path);
// rename(2): the target name is replaced atomically; a link there is
// replaced, never followed.
bool renameEntry(const QString &from, const QString &to);

enum class Durability {
    // The file and the rename are on disk before the call returns.
    Synced,
    // Left to the kernel's write-back, for files that are cheap to lose.
    Unsynced,
};

enum class FileReplace {
    Replaced,
    // Nothing could be created beside the path; the path is unchanged.
    CannotCreate,
    // The content, its flush or the final rename failed; the path is unchanged.
    CannotWrite,
};

// Writes content to a fresh file beside the path, sets its permissions
// exactly and renames it over the path, so a reader finds the old content or
// the new one and a link at the path is replaced, never written through. On
// failure error (when given) reads "<step> failed: <reason>".
FileReplace replaceFile(const QString &path, const QByteArray &content, quint32 permissions, Durability durability,
                        QString *error = nullptr);

// Copies the files and folders below source into the existing target,
// skipping hidden entries, links and whatever is neither file nor folder;
// each file keeps its permission bits, and a file already there fails. True
// only once the copy is on disk.
bool copyFolderTree(const QString &source, const QString &target);

// Removes the folder and everything below it, walking by folder handles so
// that a folder swapped for a link meanwhile cannot lead the walk out of the
// tree or onto another file system. True, removing nothing, when the path is
// missing or not a folder (a link to one included).
bool removeFolderTree(const QString &path);

// True when the folder can be listed and holds no entry at all.
bool isFolderEmpty(const QString &path);

// umask(2) for the whole process; answers the mask it replaced.
quint32 setFileCreationMask(quint32 mask);

} // namespace vrk::platform
