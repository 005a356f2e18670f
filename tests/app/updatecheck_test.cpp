/*
 * Tests the update check. ClassifyUpdateResponse turns an HTTP status and body into Data, Nothing
 * or Error. DecideUpdateMessage compares the body with the product version and picks a message
 * that depends on whether the check came from the menu. UpdateMessageText gives the text shown for
 * each message.
 */
#include <gtest/gtest.h>

#include <string>

#include "updatecheck.h"
#include "version.h"

namespace morvane {
namespace {

TEST(UpdateCheck, OnlyASuccessfulStatusWithABodyIsData) {
    struct Case {
        int status;
        const char* body;
        UpdateReport report;
    };
    // Any status from 200 to 299 with a non-empty body is Data, and the same range with an empty
    // body is Nothing. Every other status is Error, including -1.
    const Case cases[] = {
        {200, "1.1.0", UpdateReport::Data},  {299, "x", UpdateReport::Data},
        {204, "", UpdateReport::Nothing},    {200, "", UpdateReport::Nothing},
        {300, "1.2.0", UpdateReport::Error}, {404, "Not found", UpdateReport::Error},
        {500, "", UpdateReport::Error},      {-1, "", UpdateReport::Error},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ClassifyUpdateResponse(c.status, c.body), c.report) << c.status;
}

TEST(UpdateCheck, ExactComparisonAndWhatIsShown) {
    using enum UpdateMessage;
    struct Case {
        UpdateReport report;
        const char* body;
        UpdateMessage atStartUp, afterMenu;
    };
    // The comparison is an exact string match, so a trailing line end, a leading space or a suffix
    // all count as a new version. When the versions match, the start-up check stays silent and the
    // menu check reports NoUpdate. An Error is reported only after a menu check.
    const Case cases[] = {
        {UpdateReport::Data, "1.1.0", None, NoUpdate},
        {UpdateReport::Data, "1.1.0\r\n", NewVersion, NewVersion},
        {UpdateReport::Data, "1.1.0\n", NewVersion, NewVersion},
        {UpdateReport::Data, " 1.1.0", NewVersion, NewVersion},
        {UpdateReport::Data, "1.2.0", NewVersion, NewVersion},
        {UpdateReport::Data, "1.0.9", NewVersion, NewVersion},  // lower counts as well
        {UpdateReport::Data, "1.1.0-RC", NewVersion, NewVersion},
        {UpdateReport::Error, "", None, ConnectionFailed},
        {UpdateReport::Nothing, "", None, None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecideUpdateMessage(c.report, c.body, "1.1.0", false), c.atStartUp) << c.body;
        EXPECT_EQ(DecideUpdateMessage(c.report, c.body, "1.1.0", true), c.afterMenu) << c.body;
    }
    // Without a product version every update file is news.
    EXPECT_EQ(DecideUpdateMessage(UpdateReport::Data, "1.1.0", "", true), NewVersion);
    // Pins the build's version to the "1.1.0" the cases above use.
    EXPECT_STREQ(kProductVersion, "1.1.0");
}

TEST(UpdateCheck, MessageTexts) {
    EXPECT_EQ(UpdateMessageText(UpdateMessage::NewVersion, "1.2.0"),
              "A new version is available: 1.2.0\n\nDo you want to visit the download page now?");
    EXPECT_EQ(UpdateMessageText(UpdateMessage::NoUpdate, "1.1.0"), "No update available.");
    EXPECT_EQ(UpdateMessageText(UpdateMessage::ConnectionFailed, ""),
              "Unable to connect to the Halcrest server. Please try later.");
    // None has no text.
    EXPECT_EQ(UpdateMessageText(UpdateMessage::None, "1.1.0"), "");
}

}  // namespace
}  // namespace morvane
