#pragma once
// The signals of one connection attempt: it either connects or fails.
//
//   connect(connector, &Connector::connected_signal, this, &Client::start);
//   connect(connector, &Connector::error_signal, this, &Client::retryLater);

#include <QObject>

namespace vrk::communication {

class Connector : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void connected_signal();
    void error_signal();
};

} // namespace vrk::communication
