#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

namespace morvane {

class UiServices;

// The About box: the program's icon, name and version, the terms of use and a link to
// the home page. Created when opened and destroyed when closed; "OK", Enter, Esc and
// the close box close it.
class Tfrm_About : public QDialog {
    Q_OBJECT
  public:
    // `homePage` defaults to the build setting.
    explicit Tfrm_About(UiServices& ui, QWidget* parent = nullptr, QString homePage = {});

    // The terms of use shown in the box.
    static QString TermsOfUse();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void lbl_LinkClick();

    UiServices& m_ui;
    QString m_homePage;
    QLabel* lbl_Version;
    QLabel* lbl_Link;
    QPushButton* btn_OK;
};

}  // namespace morvane
