#pragma once
// The order of update package versions, which keeps the pool from taking a
// package older than one it holds.
//
//   using namespace vrk::update;
//   comparePackageVersions(ContentType::Engine, "1.10", "1.9");    // > 0
//   comparePackageVersions(ContentType::Engine, "2", "2.0");       // 0
//   comparePackageVersions(ContentType::Database, "10", "9");      // > 0
//   comparePackageVersions(ContentType::Database, "1.0", "2.0");   // < 0, as text (logged once)
//
// Engine package versions are dotted sequences of whole numbers ("1",
// "1.10", "2.0.3"), compared part by part as numbers; a missing part counts
// as 0, so "2" and "2.0" are the same place in the order. Database package
// versions are whole numbers ("2026121301"). Numbers have no size limit and
// leading zeros do not count ("010" is 10). A version of neither form (one
// with letters, signs, spaces, an empty part, or empty), and every version
// of another content type, is compared with the other one as plain text, by
// UTF-16 code units; that fallback is logged once per content type and
// version text for the whole process (warning 7311).
//
// Thread safety: any thread; the record of texts already logged has a lock
// of its own.

#include <QString>

namespace vrk::update {

// Negative, 0 or positive as a is older than, level with or newer than b.
int comparePackageVersions(int contentType, const QString &a, const QString &b);

// Whether version has the ordered form of its content type (see above).
bool isOrderedPackageVersion(int contentType, const QString &version);

} // namespace vrk::update
