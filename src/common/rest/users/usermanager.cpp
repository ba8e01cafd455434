/*
 * Gives UserManager a constructor that only sets its QObject parent, and a defaulted destructor.
 */
#include "common/rest/users/usermanager.h"

#include "common/rest/config/sessionhandler.h"

namespace vrk::rest {

UserManager::UserManager(QObject *parent) : QObject(parent) {}

// Defaulted here, where SessionHandler is a complete type, so the unique_ptr member can delete it.
UserManager::~UserManager() = default;

} // namespace vrk::rest
