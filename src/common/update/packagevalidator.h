#pragma once
// Runs the content check of a newly arrived package on a one-shot thread
// and writes its answer into the package's state cell.
//
//   auto *validator = new vrk::update::PackageValidator(package, state, ownsState);
//   connect(validator, &QThread::finished, this, [=] {
//       use(*validator->state());
//       ... dispose of the validator, the package and an owned cell ...
//   });
//   validator->start();
//
// An archive package whose cell already holds 1 (accepted before) keeps it
// unopened; any other archive package gets the archive check, a package of
// single files the check of its folder by hash with every check on, and a
// package without a descriptor 8.
//
// Thread safety: the package and the cell belong to the validator's thread
// while it runs; the owner reads them after finished().

#include <QThread>

namespace vrk::update {

class UpdatePackage;

class PackageValidator : public QThread
{
public:
    // Neither package nor state may be null (vrk::Exception); both stay the
    // caller's. ownsState is carried for the caller.
    PackageValidator(UpdatePackage *package, int *state, bool ownsState, QObject *parent = nullptr);
    ~PackageValidator() override;

    UpdatePackage *package() const { return m_package; }
    int *state() const { return m_state; }
    bool ownsState() const { return m_ownsState; }

protected:
    void run() override;

private:
    UpdatePackage *m_package;
    int *m_state;
    bool m_ownsState;
};

} // namespace vrk::update
