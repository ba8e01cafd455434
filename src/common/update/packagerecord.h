#pragma once
// One row of the package table: an engine or database package kept in a
// package folder of its own. The package database builds records from the
// rows of its package reads; an empty engineId stands for no package.
//
//   const vrk::update::PackageRecord record = database.fetchPackageOfEngine(id, 3);
//   if (!record.engineId.isEmpty())
//       open(baseFolder.absoluteFilePath(record.descPath), record.generated);
//
// Engine ids are three parts joined by "_": name, interface version and
// platform ("scanner_3_linux"). The two texts derived from an id drop or
// widen its interface version:
//
//   engineIdWithoutVersion("scanner_3_linux") == "scanner_linux"
//   engineIdLikePattern("scanner_3_linux")    == "scanner\\_%\\_linux"
//
// Thread safety: a plain value type; the functions keep no state.

#include <QList>
#include <QString>
#include <QtGlobal>

namespace vrk::update {

struct PackageRecord
{
    QString engineId;
    QString name;
    QString type;
    QString version;
    // Relative to the base folder of the store the record came from.
    QString arcPath;
    QString descPath;
    int state = 0;
    quint64 dTime = 0;
    // Last path component of the package folder.
    QString folder;
    // Made by this system, so its descriptor carries no signature.
    bool generated = false;
};

// Every "_<digits>_" becomes "_", scanning left to right and resuming after
// each match: a_1_2_b gives a_2_b.
QString engineIdWithoutVersion(const QString &engineId);

// A LIKE pattern (escape character "\") for the same engine at any interface
// version: every "_<digits>_" becomes "\_%\_". When there is such a part, "\",
// "%" and "_" elsewhere are escaped too, so they match only themselves
// (a_1_2_b gives a\_%\_2\_b); an id without one comes back unchanged.
QString engineIdLikePattern(const QString &engineId);

// Whether the id splits at "_" (empty parts dropped) into exactly three
// parts: a name, the interface version as a decimal unsigned 32-bit number,
// and a platform name of the EnginePlatform table. An id names package
// folders, so one holding "/" or "\" is refused too.
bool isValidEngineId(const QString &engineId);

} // namespace vrk::update
