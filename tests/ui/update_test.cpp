#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QWidget>

#include "project_fakeui.h"
#include "updatecheck.h"
#include "updatechecker.h"

namespace morvane {
namespace {

// A one-file HTTP server on 127.0.0.1: every request gets `status` and `body`, and
// its head is kept for the test to inspect.
class UpdateServer {
  public:
    explicit UpdateServer(int status = 200, QByteArray body = "1.1.0")
        : m_status(status), m_body(std::move(body)) {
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
    quint16 Port() const { return m_server.serverPort(); }
    void Close() { m_server.close(); }

    std::vector<QByteArray> requests;

  private:
    void Answer(QTcpSocket* socket) {
        QByteArray& head = m_partial[socket];
        head += socket->readAll();
        if (!head.contains("\r\n\r\n"))
            return;
        requests.push_back(head);
        m_partial.erase(socket);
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
bool WaitForRequests(QSignalSpy& finished, int count) {
    QElapsedTimer clock;
    clock.start();
    while (finished.count() < count && clock.elapsed() < 10000)
        finished.wait(100);
    return finished.count() == count;
}

struct Shown {
    QMessageBox::Icon icon;
    const char* text;
    QMessageBox::StandardButtons buttons;
};

void ExpectBoxes(const test::RecordingUi& ui, const std::vector<Shown>& expected) {
    ASSERT_EQ(ui.boxes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(ui.boxes[i].title, "Update");
        EXPECT_EQ(ui.boxes[i].icon, expected[i].icon);
        EXPECT_EQ(ui.boxes[i].text, expected[i].text);
        EXPECT_EQ(ui.boxes[i].buttons, expected[i].buttons);
    }
}

// One request at start-up (as the timer starts it), then one after the menu command.
TEST(UpdateCheckUi, WhatFollowsEachAnswerAtStartUpAndAfterTheMenuCommand) {
    const auto info = QMessageBox::Information;
    const auto ok = QMessageBox::StandardButtons(QMessageBox::Ok);
    const auto yesNo = QMessageBox::Yes | QMessageBox::No;
    const char* newer =
        "A new version is available: 1.2.0\n\nDo you want to visit the download "
        "page now?";
    struct Case {
        const char* name;
        int status;
        QByteArray body;
        std::vector<Shown> atStartUp, afterMenu;
    };
    const std::vector<Case> cases = {
        {"same version", 200, "1.1.0", {}, {{info, "No update available.", ok}}},
        {"trailing line break",
         200,
         "1.1.0\r\n",
         {{info,
           "A new version is available: 1.1.0\r\n\n\nDo you want to visit the download "
           "page now?",
           yesNo}},
         {{info,
           "A new version is available: 1.1.0\r\n\n\nDo you want to visit the download "
           "page now?",
           yesNo}}},
        {"newer", 200, "1.2.0", {{info, newer, yesNo}}, {{info, newer, yesNo}}},
        {"empty body", 200, "", {}, {}},
        {"not found",
         404,
         "1.2.0",
         {},
         {{QMessageBox::Warning, "Unable to connect to the Halcrest server. Please try later.",
           ok}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateServer server(c.status, c.body);
        test::RecordingUi ui;
        ui.boxAnswers = {QMessageBox::No, QMessageBox::No};
        QWidget window;
        UpdateChecker checker(ui, &window, server.Host(), "https://home.example/");
        QSignalSpy finished(&checker, &UpdateChecker::requestFinished);

        checker.StartRequest();
        ASSERT_TRUE(WaitForRequests(finished, 1));
        ExpectBoxes(ui, c.atStartUp);
        ui.boxes.clear();

        checker.CheckForUpdate();
        ASSERT_TRUE(WaitForRequests(finished, 2));
        EXPECT_TRUE(checker.ManualCheck());
        ExpectBoxes(ui, c.afterMenu);
        EXPECT_TRUE(ui.opened.empty());  // "No" does nothing
        EXPECT_EQ(server.requests.size(), 2u);
    }
}

TEST(UpdateCheckUi, SendsOneUncachedGetWithTheUserAgent) {
    UpdateServer server(200, "1.2.0");
    test::RecordingUi ui;
    ui.boxAnswers = {QMessageBox::Yes};
    QWidget window;
    UpdateChecker checker(ui, &window, server.Host(), "https://home.example/");
    QSignalSpy finished(&checker, &UpdateChecker::requestFinished);
    checker.StartRequest();
    ASSERT_TRUE(WaitForRequests(finished, 1));

    ASSERT_EQ(server.requests.size(), 1u);
    const QByteArray& head = server.requests[0];
    EXPECT_TRUE(head.startsWith("GET /update.txt HTTP/1.1\r\n")) << head.toStdString();
    EXPECT_TRUE(head.contains("\r\nUser-Agent: Halcrest\r\n")) << head.toStdString();
    EXPECT_TRUE(head.contains("\r\nCache-Control: no-cache\r\n")) << head.toStdString();
    // "Yes" opens the home page.
    ASSERT_EQ(ui.opened.size(), 1u);
    EXPECT_EQ(ui.opened[0], QUrl("https://home.example/"));
}

TEST(UpdateCheckUi, NoServerIsSilentAtStartUpAndReportedAfterTheMenuCommand) {
    UpdateServer gone;
    const QString host = gone.Host();
    gone.Close();  // the port now refuses connections
    test::RecordingUi ui;
    QWidget window;
    UpdateChecker checker(ui, &window, host, "https://home.example/");
    QSignalSpy finished(&checker, &UpdateChecker::requestFinished);

    checker.StartRequest();
    ASSERT_TRUE(WaitForRequests(finished, 1));
    EXPECT_TRUE(ui.boxes.empty());

    checker.CheckForUpdate();
    ASSERT_TRUE(WaitForRequests(finished, 2));
    ExpectBoxes(
        ui, {{QMessageBox::Warning, "Unable to connect to the Halcrest server. Please try later.",
              QMessageBox::Ok}});
}

TEST(UpdateCheckUi, StartUpTimerAsksOnceAndOnlyWithTheSettingOn) {
    for (bool update : {false, true}) {
        SCOPED_TRACE(update);
        UpdateServer server(200, "1.1.0");
        test::RecordingUi ui;
        QWidget window;
        UpdateChecker checker(ui, &window, server.Host(), "https://home.example/");
        QSignalSpy finished(&checker, &UpdateChecker::requestFinished);
        checker.ScheduleStartupCheck(update);
        QTest::qWait(300);
        EXPECT_TRUE(server.requests.empty());  // not before 500 ms
        if (update) {
            ASSERT_TRUE(WaitForRequests(finished, 1));
        }
        QTest::qWait(700);
        EXPECT_EQ(server.requests.size(), update ? 1u : 0u);
        EXPECT_TRUE(ui.boxes.empty());
    }
}

}  // namespace
}  // namespace morvane
