#pragma once
// The application object of the programs that run event-loop workers.
//
// A vrk::Exception thrown inside a slot must not unwind through Qt's event
// loop. notify() catches it: on a BaseThread it becomes that thread's
// failure and ends its loop; on any other thread the application exits
// with code 1 and keeps the message and its hint.
//
//   vrk::CoreApplication app(argc, argv);
//   return app.exec();

#include <QCoreApplication>
#include <QMutex>
#include <QString>

namespace vrk {

class CoreApplication : public QCoreApplication
{
    Q_OBJECT
public:
    CoreApplication(int &argc, char **argv);

    bool notify(QObject *receiver, QEvent *event) override;

    // Message of the last failure that ended the application, empty if none.
    QString lastFailure() const;
    // Its hint (vrk::Exception::hint), empty if none.
    QString lastFailureHint() const;

private:
    mutable QMutex m_mutex;
    QString m_lastFailure;
    QString m_lastFailureHint;
};

} // namespace vrk
