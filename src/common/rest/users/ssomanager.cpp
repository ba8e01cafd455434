#include "common/rest/users/ssomanager.h"

namespace vrk::rest {

SsoManager::SsoManager(AssetMap *, QObject *parent) : QObject(parent) {}

SsoManager::~SsoManager() = default;

} // namespace vrk::rest
