#pragma once
// Shared by the halves of platform/files: the descriptor-relative forms the
// path functions and Folder both build on.

#include "platform/files/files.h"

namespace vrk::platform::detail {

// Opens name relative to folder (AT_FDCWD for a path) as openRegularFile
// describes.
FileHandle openRegularAt(int folder, const QByteArray &name, Links links, FileAccess access);
FileHandle createAt(int folder, const QByteArray &name, Creation creation, FileAccess access, quint32 mode);
// name is a single name when folder is a descriptor, a path with AT_FDCWD.
FileReplace replaceAt(int folder, const QByteArray &name, const QByteArray &content, quint32 permissions,
                      Durability durability, QString *error);
QString systemError(int code);

} // namespace vrk::platform::detail
