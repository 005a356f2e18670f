#pragma once

#include <string>
#include <string_view>

namespace morvane {

// The update check's decisions, apart from the HTTP client that fetches the file.

// Where the update file lives and where the maker's home page is: build settings
// (MORVANE_UPDATE_HOST, MORVANE_HOME_PAGE).
std::string_view DefaultUpdateHost();
std::string_view HomePage();
inline constexpr std::string_view kUpdatePath = "/update.txt";
inline constexpr std::string_view kUpdateUserAgent = "Halcrest";
inline constexpr std::string_view kUpdateTitle = "Update";

// What a finished request reports.
enum class UpdateReport {
    Data,     // a status below 300 with a body
    Error,    // a status of 300 and above, or the server not reached
    Nothing,  // a status below 300 with an empty body
};

// `status` is the HTTP status, or -1 when the server was not reached (no status).
UpdateReport ClassifyUpdateResponse(int status, std::string_view body);

// The message box that follows a report.
enum class UpdateMessage {
    None,
    NewVersion,        // question, Yes and No, information icon; Yes opens the home page
    NoUpdate,          // information icon
    ConnectionFailed,  // warning icon
};

// Any body that is not exactly `productVersion` (case-sensitive, nothing trimmed) is a
// new version. An unchanged version and a failed request are shown only after the
// user asked for the check (`manualCheck`).
UpdateMessage DecideUpdateMessage(UpdateReport report, std::string_view body,
                                  std::string_view productVersion, bool manualCheck);

// The message's text (empty for None); `body` is the update file's content as text.
std::string UpdateMessageText(UpdateMessage message, std::string_view body);

}  // namespace morvane
