#pragma once

#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;
class QWidget;

namespace morvane {

class UiServices;

// The update check: one GET of "/update.txt" on the update host per request, its
// outcome shown in message boxes over `window`. Requests are independent; each reports
// on its own once it ends. The request runs in the background; the outcome is handled
// on the UI thread.
class UpdateChecker : public QObject {
    Q_OBJECT
  public:
    // `host`: scheme and authority of the update server, for example
    // "http://127.0.0.1:8080"; `homePage`: what "Yes" opens. Both default to the build
    // settings.
    UpdateChecker(UiServices& ui, QWidget* window, QString host = {}, QString homePage = {},
                  QObject* parent = nullptr);
    ~UpdateChecker() override;

    // "Check for Update...": ManualCheck := true, then a request.
    void CheckForUpdate();
    // One request, reported when it ends (the start-up timer calls this).
    void StartRequest();
    // Another update server, for requests started from now on.
    void SetHost(const QString& host) { m_host = host; }

    bool ManualCheck() const { return m_manualCheck; }

  signals:
    // A request's outcome has been handled (its message box, if any, closed).
    void requestFinished();

  private:
    void web_UpdateFinished(QNetworkReply* reply);

    UiServices& m_ui;
    QWidget* m_window;
    QString m_host;
    QString m_homePage;
    bool m_manualCheck = false;
    QNetworkAccessManager* m_network;
};

}  // namespace morvane
