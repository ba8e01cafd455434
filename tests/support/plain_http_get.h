#pragma once
// One HTTP/1.0 GET on a loopback port, answered 200: whether a server is
// up yet, or a request that only has to reach its log.
//
//   for (int i = 0; i < 100 && !test::plainGetAnswers200(port, "/ready"); ++i)
//       QThread::msleep(50);

#include <QByteArray>
#include <QHostAddress>
#include <QTcpSocket>

namespace test {

// Waits at most about seven seconds.
inline bool plainGetAnswers200(quint16 port, const QByteArray &path)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(2000))
        return false;
    socket.write("GET " + path + " HTTP/1.0\r\n\r\n");
    QByteArray answer;
    for (int i = 0; i < 50 && socket.state() == QAbstractSocket::ConnectedState; ++i) {
        socket.waitForReadyRead(100);
        answer += socket.readAll();
    }
    answer += socket.readAll();
    return answer.startsWith("HTTP/1.1 200");
}

} // namespace test
