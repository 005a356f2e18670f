/*
 * Runs the update check: each request is a GET of the host plus the update path, and its reply is
 * turned into at most one message box over the window. web_UpdateFinished reduces the reply to a
 * status and a body, lets ClassifyUpdateResponse and DecideUpdateMessage pick the message, then
 * shows it. m_manualCheck is set by CheckForUpdate and never cleared here, so it is passed to
 * every later decision.
 */
#include "updatechecker.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QWidget>
#include <string>

#include "uiservices.h"
#include "updatecheck.h"
#include "version.h"

namespace morvane {

namespace {

// Uses the view's explicit length, so the text needs no terminating null.
QString ToQString(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

}  // namespace

// Parenting the network manager to this object frees it with the checker; the connection routes
// every finished reply to web_UpdateFinished.
UpdateChecker::UpdateChecker(UiServices& ui, QWidget* window, QString host, QString homePage,
                             QObject* parent)
    : QObject(parent),
      m_ui(ui),
      m_window(window),
      m_host(host.isEmpty() ? ToQString(DefaultUpdateHost()) : std::move(host)),
      m_homePage(homePage.isEmpty() ? ToQString(HomePage()) : std::move(homePage)),
      m_network(new QNetworkAccessManager(this)) {
    setObjectName("web_Update");
    connect(m_network, &QNetworkAccessManager::finished, this, &UpdateChecker::web_UpdateFinished);
}

UpdateChecker::~UpdateChecker() = default;

void UpdateChecker::CheckForUpdate() {
    m_manualCheck = true;
    StartRequest();
}

void UpdateChecker::StartRequest() {
    QUrl url(m_host + ToQString(kUpdatePath));
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, ToQString(kUpdateUserAgent));
    // Always from the server: never answered from a cache, never stored in one.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    m_network->get(request);
}

void UpdateChecker::web_UpdateFinished(QNetworkReply* reply) {
    // Deletion waits for the event loop, so the reply stays readable for the rest of this slot.
    reply->deleteLater();
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // -1 stands for no HTTP status at all, such as a failed connection.
    int status = statusAttribute.isValid() ? statusAttribute.toInt() : -1;
    // A transfer that broke off after a good status gave no whole body.
    if (reply->error() != QNetworkReply::NoError && status < 300)
        status = -1;
    const QByteArray bytes = reply->readAll();
    const std::string body(bytes.constData(), size_t(bytes.size()));

    const UpdateMessage message = DecideUpdateMessage(ClassifyUpdateResponse(status, body), body,
                                                      kProductVersion, m_manualCheck);
    const QString text = ToQString(UpdateMessageText(message, body));
    const QString title = ToQString(kUpdateTitle);
    switch (message) {
        case UpdateMessage::None:
            break;
        case UpdateMessage::NewVersion:
            // Yes is the default button, and only Yes opens the home page.
            if (m_ui.Message(m_window, QMessageBox::Information, title, text,
                             QMessageBox::Yes | QMessageBox::No,
                             QMessageBox::Yes) == QMessageBox::Yes)
                m_ui.OpenUrl(QUrl(m_homePage));
            break;
        case UpdateMessage::NoUpdate:
            m_ui.Message(m_window, QMessageBox::Information, title, text);
            break;
        case UpdateMessage::ConnectionFailed:
            m_ui.Message(m_window, QMessageBox::Warning, title, text);
            break;
    }
    // Emitted for every outcome, None included, after any message box has closed.
    emit requestFinished();
}

}  // namespace morvane
