/*
 * Runs UpdateChecker against a local UpdateServer, with a RecordingUi logging message boxes and
 * opened URLs. Each test starts a check with StartRequest or CheckForUpdate, waits for
 * requestFinished through WaitForRequests, then compares the logged boxes with ExpectBoxes. The
 * cases show a start-up check staying silent on the same version, an empty body and server errors,
 * while the menu command reports them.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QWidget>

#include "project_fakeui.h"
#include "update_server.h"
#include "updatecheck.h"
#include "updatechecker.h"

namespace morvane {
namespace {

// One expected box; its title is always "Update", so ExpectBoxes checks that itself.
struct Shown {
    QMessageBox::Icon icon;
    const char* text;
    QMessageBox::StandardButtons buttons;
};

void ExpectBoxes(const test::RecordingUi& ui, const std::vector<Shown>& expected) {
    // Asserting the count first stops the loop from indexing past the logged boxes.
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
    // "trailing line break" shows the body is not trimmed: "1.1.0\r\n" is offered as a new
    // version, its \r\n kept in the text. An empty body gives no box either time; 404 is silent at
    // start-up and a warning after the menu command.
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
        test::UpdateServer server(c.status, c.body);
        test::RecordingUi ui;
        // Two No answers cover the at most two Yes/No boxes a case raises, one per request.
        ui.boxAnswers = {QMessageBox::No, QMessageBox::No};
        QWidget window;
        // The last argument is the page opened when the user answers Yes.
        UpdateChecker checker(ui, &window, server.Host(), "https://home.example/");
        QSignalSpy finished(&checker, &UpdateChecker::requestFinished);

        checker.StartRequest();
        ASSERT_TRUE(test::WaitForRequests(finished, 1));
        ExpectBoxes(ui, c.atStartUp);
        // Clearing the log lets the menu command's boxes be compared alone.
        ui.boxes.clear();

        checker.CheckForUpdate();
        ASSERT_TRUE(test::WaitForRequests(finished, 2));
        // The flag stays set after the menu request finishes.
        EXPECT_TRUE(checker.ManualCheck());
        ExpectBoxes(ui, c.afterMenu);
        EXPECT_TRUE(ui.opened.empty());  // "No" does nothing
        EXPECT_EQ(server.requests.size(), 2u);
    }
}

TEST(UpdateCheckUi, SendsOneUncachedGetWithTheUserAgent) {
    test::UpdateServer server(200, "1.2.0");
    test::RecordingUi ui;
    ui.boxAnswers = {QMessageBox::Yes};
    QWidget window;
    UpdateChecker checker(ui, &window, server.Host(), "https://home.example/");
    QSignalSpy finished(&checker, &UpdateChecker::requestFinished);
    checker.StartRequest();
    ASSERT_TRUE(test::WaitForRequests(finished, 1));

    ASSERT_EQ(server.requests.size(), 1u);
    const QByteArray& head = server.requests[0];
    EXPECT_TRUE(head.startsWith("GET /update.txt HTTP/1.1\r\n")) << head.toStdString();
    EXPECT_TRUE(head.contains("\r\nUser-Agent: Halcrest\r\n")) << head.toStdString();
    EXPECT_TRUE(head.contains("\r\nCache-Control: no-cache\r\n")) << head.toStdString();
    // "Yes" opens the home page.
    ASSERT_EQ(ui.opened.size(), 1u);
    // The home page given to the constructor is opened, not the server host.
    EXPECT_EQ(ui.opened[0], QUrl("https://home.example/"));
}

TEST(UpdateCheckUi, NoServerIsSilentAtStartUpAndReportedAfterTheMenuCommand) {
    test::UpdateServer gone;
    const QString host = gone.Host();
    // Keeping the host after closing makes the checker meet a refused connection.
    gone.Close();  // the port now refuses connections
    test::RecordingUi ui;
    QWidget window;
    UpdateChecker checker(ui, &window, host, "https://home.example/");
    QSignalSpy finished(&checker, &UpdateChecker::requestFinished);

    checker.StartRequest();
    ASSERT_TRUE(test::WaitForRequests(finished, 1));
    // A failed start-up check shows nothing.
    EXPECT_TRUE(ui.boxes.empty());

    checker.CheckForUpdate();
    ASSERT_TRUE(test::WaitForRequests(finished, 2));
    ExpectBoxes(
        ui, {{QMessageBox::Warning, "Unable to connect to the Halcrest server. Please try later.",
              QMessageBox::Ok}});
}

}  // namespace
}  // namespace morvane
