#pragma once
// The process-wide cache of parsed descriptors, keyed on path and on the
// skipSignature flag they were read with.
//
//   std::shared_ptr<const PackageDescriptor> d = vrk::update::getCachedDescriptor(path, false);
//   ...
//   vrk::update::removeCachedDescriptor(path); // package retired or replaced
//
// A descriptor handed out stays valid for its holder after removal. Failures
// of reading or parsing throw vrk::Exception and cache nothing.
// Thread safety: both functions may be called from any thread.

#include "common/update/packagedescriptor.h"

#include <QString>

#include <memory>

namespace vrk::update {

std::shared_ptr<const PackageDescriptor> getCachedDescriptor(const QString &path, bool skipSignature);

// Forgets the path under either flag.
void removeCachedDescriptor(const QString &path);

} // namespace vrk::update
