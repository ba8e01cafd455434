#pragma once
// The temporary folders nginx's workers write in the prefix folder
// (client-body, proxy-temp, ...), removed whole at a start whatever the
// workers' account left in them: a tree deeper than a process has
// descriptors, any number of entries, links to anything.
//
// A folder is first renamed into ".removed-temp" beside it, a folder of this
// account's that no other may enter, so the workers' account reaches nothing
// of it from then on. There it is emptied one folder at a time: a folder
// that holds a folder with entries moves that one up beside itself, so the
// removal holds a few descriptors, never one per level, whatever the depth.
// It never
// follows a link (a link is removed, not what it names) and never leaves
// the prefix's file system: a mount point inside stops it. What a start cut
// short left in ".removed-temp" goes at the next one.
//
//   QString why;
//   if (!vrk::platform::NginxTempFolders::remove(prefix, QStringLiteral("client-body"), {}, &why))
//       fail(why);
//
// Thread safety: one removal at a time per prefix folder.

#include <QString>
#include <QtGlobal>

namespace vrk::platform {

class NginxTempFolders
{
public:
    // What one removal may cost; past either bound it stops and says which.
    struct Bound
    {
        // Entries met, each folder's own and each link's included.
        qint64 entries = 2000000;
        int ms = 120000;
    };

    // The folder in the prefix that a removal moves a folder into.
    static const char *asideName();

    // Removes prefix/name (a folder, or whatever else stands at the name)
    // and what an earlier removal left aside. True when nothing of either is
    // left; else false with why saying what stopped it.
    static bool remove(const QString &prefix, const QString &name, const Bound &bound, QString *why);
};

} // namespace vrk::platform
