/*
 * Answers HTTP requests on a loopback port the system picks, so update-check tests need no real
 * server. Each accepted socket is joined to Answer, which gathers that socket's bytes in m_partial
 * until the request head is complete, records the head in requests, writes one fixed response and
 * disconnects. Sockets free themselves on disconnect. WaitForRequests lets a test block on a
 * QSignalSpy until a set number of checks have finished.
 */
#pragma once

#include <gtest/gtest.h>
#include <QByteArray>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <map>
#include <vector>

namespace morvane::test {

// A one-file HTTP server on 127.0.0.1: every request gets `status` and `body`, and
// its head is kept for the test to inspect.
class UpdateServer {
  public:
    explicit UpdateServer(int status = 200, QByteArray body = "1.1.0")
        : m_status(status), m_body(std::move(body)) {
        // Port 0 lets the system choose a free port, which Host reads back through serverPort.
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket,
                                 [this, socket] { Answer(socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QString Host() const { return "http://127.0.0.1:" + QString::number(m_server.serverPort()); }
    void Close() { m_server.close(); }

    std::vector<QByteArray> requests;

  private:
    void Answer(QTcpSocket* socket) {
        // operator[] makes an empty buffer on a socket's first read, so a head split over several
        // readyRead signals is joined before it is answered.
        QByteArray& head = m_partial[socket];
        head += socket->readAll();
        if (!head.contains("\r\n\r\n"))
            return;
        requests.push_back(head);
        m_partial.erase(socket);
        // Content-Length is the body size, e.g. 5 for "1.1.0"; Connection: close matches the
        // disconnect that follows.
        socket->write("HTTP/1.1 " + QByteArray::number(m_status) +
                      " Status\r\nContent-Type: text/plain\r\nContent-Length: " +
                      QByteArray::number(m_body.size()) + "\r\nConnection: close\r\n\r\n" + m_body);
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    int m_status;
    QByteArray m_body;
    std::map<QTcpSocket*, QByteArray> m_partial;
};

// Waits until `count` requests in all have been handled.
inline bool WaitForRequests(QSignalSpy& finished, int count) {
    QElapsedTimer clock;
    clock.start();
    // Waiting in 100 ms slices lets the 10000 ms limit be checked between them.
    while (finished.count() < count && clock.elapsed() < 10000)
        finished.wait(100);
    // Also false when more than `count` have finished, so an unexpected extra request fails the
    // test.
    return finished.count() == count;
}

}  // namespace morvane::test
