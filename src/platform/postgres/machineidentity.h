#pragma once
// The machine-bound identifier: QSysInfo::machineUniqueId(), the text of
// the system's machine id. Its callers need at least ten characters and
// refuse a shorter one.
//
//   QString id = vrk::platform::machineIdentifier();
//
// Thread safety: machineIdentifier() may be called from any thread; the
// replacement is meant for a test's set-up, before threads use it.

#include <QString>

#include <optional>

namespace vrk::platform {

QString machineIdentifier();

// Replaces the identifier for the rest of the process (tests only);
// std::nullopt restores the system's.
void replaceMachineIdentifier(const std::optional<QString> &identifier);

} // namespace vrk::platform
