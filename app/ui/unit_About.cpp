/*
 * Builds the About dialog: the icon, the product name and the version at the top, the terms of use
 * in a read-only text box, and the home-page link with the OK button below. The link is a plain
 * label that the dialog watches through its own event filter; a left click hands the full address
 * to the shell's "open" verb through UiServices. The label shows a shortened form of the address,
 * while the click uses the address as stored.
 */
#include "unit_About.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include "uiservices.h"
#include "updatecheck.h"
#include "version.h"

namespace morvane {

namespace {

// The address as people write it: no scheme, no final slash.
QString ShownAddress(const QString& url) {
    QString shown = url;
    // Only one leading scheme is removed, and it is matched case-sensitively.
    for (const char* scheme : {"https://", "http://"})
        if (shown.startsWith(QLatin1String(scheme)))
            shown.remove(0, int(qstrlen(scheme)));
    while (shown.endsWith('/'))
        shown.chop(1);
    return shown;
}

}  // namespace

QString Tfrm_About::TermsOfUse() {
    return QStringLiteral(
        "Terms of use\n\n"
        "Morvane is free to use, at home and at work, on as many computers as you like.\n\n"
        "You may pass the program on to others unchanged and free of charge, together with "
        "its help file and this text.\n\n"
        "The images you process stay yours: the program reads the files you add and writes "
        "new files only into the output folder you choose. It never changes or deletes the "
        "files in your list.\n\n"
        "When \"Check for Update on Startup\" is on, and whenever you choose \"Check for "
        "Update...\", the program asks the Morvane update server for the number of the "
        "newest version. Nothing else is sent: no file names, no images, no settings.\n\n"
        "The program is provided \"as is\", without warranty of any kind. Keep copies of "
        "images you cannot replace; the authors are not liable for any loss or damage that "
        "comes from using it.");
}

// An empty `homePage` falls back to HomePage(), converted from UTF-8 with its explicit length so
// it does not depend on a terminating zero.
Tfrm_About::Tfrm_About(UiServices& ui, QWidget* parent, QString homePage)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint),
      m_ui(ui),
      m_homePage(homePage.isEmpty()
                     ? QString::fromUtf8(HomePage().data(), qsizetype(HomePage().size()))
                     : std::move(homePage)) {
    setObjectName("frm_About");
    setWindowTitle("About");
    setFixedSize(434, 325);
    // Qt does not delete the dialog when it closes, so whoever created it decides how long it
    // lives.
    setAttribute(Qt::WA_DeleteOnClose, false);

    auto* img_Logo = new QLabel(this);
    img_Logo->setObjectName("img_Logo");
    // The icon comes from the parent's window, then the application, then a standard style icon,
    // whichever is first not null.
    QIcon icon = parent ? parent->window()->windowIcon() : QIcon();
    if (icon.isNull())
        icon = QApplication::windowIcon();
    if (icon.isNull())
        icon = style()->standardIcon(QStyle::SP_ComputerIcon);
    img_Logo->setPixmap(icon.pixmap(48, 48));
    img_Logo->setFixedSize(48, 48);

    auto* lbl_Product = new QLabel(QString::fromUtf8("Morvane\u2122"), this);
    lbl_Product->setObjectName("lbl_Product");
    QFont productFont = lbl_Product->font();
    // The name is drawn 1.6 times the label's default point size, in bold.
    productFont.setPointSizeF(productFont.pointSizeF() * 1.6);
    productFont.setBold(true);
    lbl_Product->setFont(productFont);

    lbl_Version = new QLabel("Version " + QString::fromLatin1(kProductVersion), this);
    lbl_Version->setObjectName("lbl_Version");

    auto* txt_Terms = new QPlainTextEdit(TermsOfUse(), this);
    txt_Terms->setObjectName("txt_Terms");
    txt_Terms->setReadOnly(true);
    txt_Terms->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    lbl_Link = new QLabel(ShownAddress(m_homePage), this);
    lbl_Link->setObjectName("lbl_Link");
    QPalette linkPalette = lbl_Link->palette();
    // Only the text colour changes; the label still has no link behaviour of its own.
    linkPalette.setColor(QPalette::WindowText, QColor(255, 0, 0));
    lbl_Link->setPalette(linkPalette);
    lbl_Link->setCursor(Qt::PointingHandCursor);
    // The filter sends clicks on the label to eventFilter below.
    lbl_Link->installEventFilter(this);

    auto* bvl_Line = new QFrame(this);
    bvl_Line->setObjectName("bvl_Line");
    bvl_Line->setFrameShape(QFrame::HLine);
    bvl_Line->setFrameShadow(QFrame::Sunken);

    btn_OK = new QPushButton("OK", this);
    btn_OK->setObjectName("btn_OK");
    // As the default button, Enter triggers OK; QDialog itself rejects on Esc.
    btn_OK->setDefault(true);
    btn_OK->setAutoDefault(true);
    connect(btn_OK, &QPushButton::clicked, this, &QDialog::accept);

    auto* heading = new QVBoxLayout;
    heading->addWidget(lbl_Product);
    heading->addWidget(lbl_Version);
    heading->addStretch();
    auto* top = new QHBoxLayout;
    top->addWidget(img_Logo, 0, Qt::AlignTop);
    top->addSpacing(12);
    top->addLayout(heading, 1);

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(lbl_Link);
    bottom->addStretch();
    bottom->addWidget(btn_OK);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(txt_Terms, 1);
    layout->addWidget(bvl_Line);
    layout->addLayout(bottom);
    // Focus is set after the layout is built, so OK starts with the keyboard focus rather than the
    // text box.
    btn_OK->setFocus();
}

// Only a left-button release on the link is consumed; presses, other buttons and other widgets go
// to the normal handling.
bool Tfrm_About::eventFilter(QObject* watched, QEvent* event) {
    if (watched == lbl_Link && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        lbl_LinkClick();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void Tfrm_About::lbl_LinkClick() {
    // The stored address is opened, scheme included, not the shortened text the label shows.
    m_ui.OpenUrl(QUrl(m_homePage));
}

}  // namespace morvane
