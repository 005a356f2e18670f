/*
 * Turns a finished update request into a report, the report into a message, and the message into
 * its text, each step's result feeding the next. The functions hold no state, and the body passed
 * to each is the same text.
 */
#include "updatecheck.h"

#include "updatesettings.h"

namespace morvane {

std::string_view DefaultUpdateHost() {
    return kBuildUpdateHost;
}

std::string_view HomePage() {
    return kBuildHomePage;
}

UpdateReport ClassifyUpdateResponse(int status, std::string_view body) {
    // A negative status (server not reached) and every 3xx, 4xx or 5xx status are failures; 204
    // with an empty body gives Nothing.
    if (status < 0 || status >= 300)
        return UpdateReport::Error;
    return body.empty() ? UpdateReport::Nothing : UpdateReport::Data;
}

UpdateMessage DecideUpdateMessage(UpdateReport report, std::string_view body,
                                  std::string_view productVersion, bool manualCheck) {
    switch (report) {
        case UpdateReport::Nothing:
            return UpdateMessage::None;
        case UpdateReport::Error:
            return manualCheck ? UpdateMessage::ConnectionFailed : UpdateMessage::None;
        case UpdateReport::Data:
            // The comparison is exact, so a body of "1.2.0\n" against a product version of "1.2.0"
            // reports a new version.
            if (body != productVersion)
                return UpdateMessage::NewVersion;
            return manualCheck ? UpdateMessage::NoUpdate : UpdateMessage::None;
    }
    return UpdateMessage::None;
}

std::string UpdateMessageText(UpdateMessage message, std::string_view body) {
    switch (message) {
        case UpdateMessage::None:
            return {};
        case UpdateMessage::NewVersion:
            // A blank line between the two sentences.
            return "A new version is available: " + std::string(body) +
                   "\n\nDo you want to visit the download page now?";
        case UpdateMessage::NoUpdate:
            return "No update available.";
        case UpdateMessage::ConnectionFailed:
            return "Unable to connect to the Halcrest server. Please try later.";
    }
    return {};
}

}  // namespace morvane
