#pragma once
// A folder held open, so that files are made, renamed and removed in the
// folder that was opened even when its name is swapped for a link
// meanwhile. Names given to it are single names: one holding a slash, "."
// or ".." is refused, so nothing reaches outside the folder.
//
//   vrk::platform::Folder folder = vrk::platform::Folder::open(path, vrk::platform::Links::Refuse);
//   vrk::platform::FileHandle out = folder.createFile(name, vrk::platform::FileAccess::WriteOnly, 0644);
//   if (!out.writeAll(bytes) || !out.close()) folder.removeFile(name);
//
// Thread safety: a Folder may be used from several threads at once; it is
// not changed by what it makes.

#include "platform/files/files.h"

#include <utility>

namespace vrk::platform {

class Folder
{
public:
    Folder() = default;

    // With Links::Refuse a link at the path is not opened; on failure a
    // closed folder, with the reason in error when given.
    static Folder open(const QString &path, Links links, QString *error = nullptr);

    bool isOpen() const { return m_handle.isOpen(); }
    int descriptor() const { return m_handle.descriptor(); }
    bool setPermissions(quint32 mode) { return m_handle.setPermissions(mode); }
    bool status(FileEntry *entry) const { return m_handle.status(entry); }

    // A new file made by this call: anything at the name, a link included,
    // makes it fail.
    FileHandle createFile(const QString &name, FileAccess access, quint32 mode) const;
    // An existing regular file, opened as openRegularFile does.
    FileHandle openRegularFile(const QString &name, FileAccess access = FileAccess::ReadOnly) const;
    // Removes the entry itself (a link, never what it points to).
    bool removeFile(const QString &name) const;
    bool rename(const QString &from, const QString &to) const;
    // replaceFile of platform/files/files.h, inside this folder.
    FileReplace replaceFile(const QString &name, const QByteArray &content, quint32 permissions,
                            Durability durability, QString *error = nullptr) const;

private:
    explicit Folder(FileHandle handle) : m_handle(std::move(handle)) {}

    FileHandle m_handle;
};

} // namespace vrk::platform
