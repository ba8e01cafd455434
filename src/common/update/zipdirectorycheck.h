#pragma once
// Checks a zip's central directory before the zip library reads it.
//
//   QFile archive(path);
//   if (archive.open(QIODevice::ReadOnly) && !zipDirectoryFitsFile(archive))
//       return refuse();
//
// The zip library walks an entry's extra field in small steps and does not
// stop at the end of the file, so an entry that claims a 64 KiB extra field
// in a short file costs it a long time on every pass over the directory, and
// a name look-up passes over the whole directory. Such an archive is damaged
// anyway; it is refused here in one pass.
//
// The directory is the one the library will walk, found by its own rules:
// the last end record within the file's last 64 KiB, or the zip64 record
// only where the library takes it (a locator naming disk 0 and one disk, a
// record at a non-zero offset with its signature), fields that the end of
// the file cuts short read as the library reads them, and every entry the
// end record counts is walked (0xffff counts none: on to the first entry
// without its signature, as the library goes). Only an entry whose header,
// name, extra field or comment runs past the end of the file fails the
// check; anything else the library would trip over is left to it.
//
// Thread safety: no state; any thread, one device per call.

#include <QIODevice>

namespace vrk::update {

// False when an entry of the central directory runs past the end of the
// device. Reads the device through seek and read; its position is left
// undefined. A device that cannot be read passes, for the library to refuse.
bool zipDirectoryFitsFile(QIODevice &device);

} // namespace vrk::update
