/*
 * Checks a newly arrived package on its own thread and leaves the verdict in the caller's state
 * cell; the constructor refuses null inputs up front so that run() can dereference both without
 * checks.
 */
#include "common/update/packagevalidator.h"

#include "common/base/exception.h"
#include "common/update/packagestate.h"
#include "common/update/updatepackage.h"

namespace vrk::update {

PackageValidator::PackageValidator(UpdatePackage *package, int *state, bool ownsState, QObject *parent)
    : QThread(parent), m_package(package), m_state(state), m_ownsState(ownsState)
{
    if (!package || !state)
        throw Exception(QStringLiteral("PackageValidator needs a package and a state cell"));
}

PackageValidator::~PackageValidator() = default;

void PackageValidator::run()
{
    const PackageDescriptor *descriptor = m_package->descriptor();
    if (!descriptor) {
        *m_state = PackageState::DownloadFailed;
        return;
    }
    // An update method other than Archive and File leaves the cell as it was.
    if (descriptor->updateMethod == UpdateMethod::Archive) {
        if (*m_state != PackageState::Downloaded)
            *m_state = m_package->validateArchive(false, QString());
    } else if (descriptor->updateMethod == UpdateMethod::File) {
        *m_state = m_package->validateFiles(UpdatePackage::byHash, true, true, true);
    }
}

} // namespace vrk::update
