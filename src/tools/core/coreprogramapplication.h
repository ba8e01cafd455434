#pragma once
// The core program's application object: beside the vrk::Exception that
// vrk::CoreApplication catches, any other std::exception leaving a slot is
// caught as well, so nothing unwinds through Qt's event loop.
//
//   vrk::tools::CoreProgramApplication app(argc, argv);
//   const int code = app.exec();
//   if (!app.failure().isEmpty()) report(app.failure());
//
// On a vrk::BaseThread the error becomes that thread's failure and ends its
// loop; on any other thread the application exits with code 1 and keeps the
// message.
//
// Thread safety: notify runs on every thread with an event loop; failure()
// may be read from any thread.

#include "common/base/coreapplication.h"

#include <QMutex>
#include <QString>

namespace vrk::tools {

class CoreProgramApplication : public CoreApplication
{
    Q_OBJECT
public:
    CoreProgramApplication(int &argc, char **argv);

    bool notify(QObject *receiver, QEvent *event) override;

    // The message of the error that ended the application, empty if none.
    QString failure() const;
    // What to look at for it (vrk::Exception::hint), empty if none.
    QString failureHint() const;

private:
    mutable QMutex m_mutex;
    QString m_failure;
};

} // namespace vrk::tools
