#pragma once
// The name tables of update packages: package states, content types, update
// methods and engine platforms, each a code with its exact, case-sensitive
// name as descriptors and the package table write it.
//
//   const int code = vrk::update::PackageState::names().value("downloaded", -1); // 1
//   if (state == vrk::update::PackageState::ContentInvalid) ...
//
// Thread safety: each table is built once, on first use, and never changes;
// any thread may read it.

#include <QHash>
#include <QString>

namespace vrk::update {

namespace PackageState {
enum : int {
    Downloading = 0,
    Downloaded = 1,
    Staging = 2,
    Production = 3,
    Removed = 4,
    TemporarilyFailed = 5,
    PermanentlyFailed = 6,
    ContentInvalid = 7,
    DownloadFailed = 8,
    Disabled = 9,
    Exporting = 10,
    Ready = 11,
};
// "downloading" -> 0 ... "ready" -> 11.
const QHash<QString, int> &names();
} // namespace PackageState

namespace ContentType {
enum : int {
    Engine = 0,
    Database = 1,
};
// "engine" -> 0, "database" -> 1.
const QHash<QString, int> &names();
} // namespace ContentType

namespace UpdateMethod {
// Archive: the content is the zip archive, its entries named by the files'
// names. File: single files, each stored under its hash as file name.
enum : int {
    Archive = 0,
    File = 1,
};
// "archive" -> 0, "file" -> 1.
const QHash<QString, int> &names();
} // namespace UpdateMethod

namespace EnginePlatform {
enum : int {
    Any = 0,
    Linux = 1,
    Windows = 2,
    Wine = 3,
    Mac = 4,
};
// "any" -> 0, "linux" -> 1, "windows" -> 2, "wine" -> 3, "mac" -> 4.
const QHash<QString, int> &names();
} // namespace EnginePlatform

} // namespace vrk::update
