#include "unit_Insert.h"

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "workerthread.h"

namespace morvane {

namespace {

constexpr int kWidth = 350;
constexpr int kHeight = 102;
constexpr int kRefreshMs = 500;

// The dialog's picture: a folder with a magnifying glass over it, drawn at 32 x 32
// (device-pixel aware, so it stays sharp on high-density screens).
QPixmap SearchPicture(qreal devicePixelRatio) {
    QPixmap pixmap(QSize(32, 32) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);

    const QColor edge(150, 110, 20);
    QPainterPath back;  // folder back with its tab
    back.moveTo(2, 7);
    back.lineTo(11, 7);
    back.lineTo(14, 10);
    back.lineTo(27, 10);
    back.lineTo(27, 26);
    back.lineTo(2, 26);
    back.closeSubpath();
    p.setPen(QPen(edge, 1));
    p.setBrush(QColor(232, 180, 60));
    p.drawPath(back);
    p.setBrush(QColor(250, 208, 95));  // folder front
    p.drawRoundedRect(QRectF(2, 13, 25, 13), 1.5, 1.5);

    p.setPen(QPen(QColor(60, 60, 70), 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(24.5, 24.5), QPointF(29.5, 29.5));  // handle
    p.setPen(QPen(QColor(60, 60, 70), 2));
    p.setBrush(QColor(210, 232, 250, 220));  // lens
    p.drawEllipse(QPointF(20, 20), 6, 6);
    p.setPen(QPen(Qt::white, 1.2, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(QRectF(16.5, 16.5, 7, 7), 100 * 16, 70 * 16);  // glint
    return pixmap;
}

}  // namespace

Tfrm_Insert::Tfrm_Insert(std::vector<std::filesystem::path> pendingPaths,
                         std::vector<ImageEntry> existingRows, TImageIO& sizeIO, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint),
      m_pendingPaths(std::move(pendingPaths)),
      m_existingRows(std::move(existingRows)),
      m_readSize(
          [&sizeIO](const std::filesystem::path& file) { return ReadSizeText(sizeIO, file); }) {
    setObjectName(QStringLiteral("frm_Insert"));
    setModal(true);
    setFixedSize(kWidth, kHeight);

    // The flat frame around the borderless box.
    auto* frame = new QFrame(this);
    frame->setFrameShape(QFrame::Box);
    frame->setFrameShadow(QFrame::Plain);
    frame->setLineWidth(1);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(frame);

    img_Insert = new QLabel(frame);
    img_Insert->setObjectName(QStringLiteral("img_Insert"));
    img_Insert->setFixedSize(32, 32);
    img_Insert->setPixmap(SearchPicture(devicePixelRatioF()));

    lbl_Add = new QLabel(QStringLiteral("Searching for photos..."), frame);
    lbl_Add->setObjectName(QStringLiteral("lbl_Add"));
    lbl_Add->setAlignment(Qt::AlignCenter);

    btn_Abort = new QPushButton(QStringLiteral("Abort"), frame);
    btn_Abort->setObjectName(QStringLiteral("btn_Abort"));
    btn_Abort->setAutoDefault(false);
    connect(btn_Abort, &QPushButton::clicked, this, &Tfrm_Insert::btn_AbortClick);

    auto* top = new QHBoxLayout;
    top->addWidget(img_Insert, 0, Qt::AlignVCenter);
    top->addWidget(lbl_Add, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    bottom->addWidget(btn_Abort);
    bottom->addStretch();
    auto* inner = new QVBoxLayout(frame);
    inner->setContentsMargins(12, 8, 12, 8);
    inner->addLayout(top);
    inner->addLayout(bottom);

    thr_Search = new WorkerThread(QStringLiteral("thr_Search"), this);
    thr_Search->Body = [this] { thr_SearchExecute(); };
    thr_Add = new WorkerThread(QStringLiteral("thr_Add"), this);
    thr_Add->Body = [this] { thr_AddExecute(); };
    // The dialog lives on the UI thread: these end notifications are queued behind
    // every row and text the phase posted.
    connect(thr_Search, &QThread::finished, this, &Tfrm_Insert::thr_SearchFinish);
    connect(thr_Add, &QThread::finished, this, &Tfrm_Insert::thr_AddFinish);

    tmr_Refresh = new QTimer(this);
    tmr_Refresh->setObjectName(QStringLiteral("tmr_Refresh"));
    tmr_Refresh->setInterval(kRefreshMs);
    connect(tmr_Refresh, &QTimer::timeout, this, &Tfrm_Insert::tmr_RefreshTimer);
}

Tfrm_Insert::~Tfrm_Insert() {
    m_import.Abort();
    thr_Search->wait();
    thr_Add->wait();
}

void Tfrm_Insert::SetSizeReader(FolderImport::SizeReader reader) {
    m_readSize = std::move(reader);
}

void Tfrm_Insert::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (m_started)
        return;
    m_started = true;
    tmr_Refresh->start();
    thr_Search->Start();
}

void Tfrm_Insert::reject() {
    if (Running()) {
        btn_AbortClick();
        return;
    }
    QDialog::reject();
}

void Tfrm_Insert::closeEvent(QCloseEvent* event) {
    if (Running()) {
        btn_AbortClick();
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

bool Tfrm_Insert::Running() const {
    // From the start of the search until the last phase's end notification has run, so
    // the moment between a worker's end and its notification counts as running too.
    return m_started && !m_ended;
}

void Tfrm_Insert::btn_AbortClick() {
    m_abortClicked.store(true);
    m_import.Abort();
}

void Tfrm_Insert::thr_SearchExecute() {
    m_import.Search(m_pendingPaths, [this](const std::string& text) { PostProgress(text); });
}

void Tfrm_Insert::thr_AddExecute() {
    m_import.Add(
        m_existingRows, m_readSize,
        [this](ImageEntry entry) {
            QMetaObject::invokeMethod(
                this, [this, entry = std::move(entry)] { emit rowAdded(entry); },
                Qt::QueuedConnection);
        },
        [this](const std::string& text) {
            // The add phase clears the abort request when it starts; one made after the
            // search ended is made again here, before the next file.
            if (m_abortClicked.load())
                m_import.Abort();
            PostProgress(text);
        });
}

void Tfrm_Insert::PostProgress(const std::string& text) {
    QMetaObject::invokeMethod(
        this,
        [this, text = QString::fromStdString(text)] {
            lbl_Add->setText(text);
            emit progressChanged(text);
        },
        Qt::QueuedConnection);
}

void Tfrm_Insert::thr_SearchFinish() {
    thr_Search->wait();
    if (m_import.ImportAborted.load()) {
        m_ended = true;
        tmr_Refresh->stop();
        QDialog::done(QDialog::Rejected);
        return;
    }
    thr_Add->Start();
}

void Tfrm_Insert::thr_AddFinish() {
    thr_Add->wait();
    m_ended = true;
    tmr_Refresh->stop();
    QDialog::done(QDialog::Accepted);
}

void Tfrm_Insert::tmr_RefreshTimer() {
    // Keeps the box painted while the workers run, even if its events back up.
    update();
}

}  // namespace morvane
