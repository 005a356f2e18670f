/*
 * Decodes an image file into a small preview and paints it in a widget. LoadThumbnail drives the
 * shared TImageIO: it resets its parameters, decodes at reduced size, converts to 24-bit RGB,
 * copies the pixels into a QImage, then frees the bitmap and resets the parameters again.
 * ThumbnailView only stores the result and scales it to fit when painting.
 */
#include "thumbnail.h"

#include <QPainter>
#include <cstring>

#include "ioframe.h"

namespace morvane {

QImage LoadThumbnail(TImageIO& io, const std::filesystem::path& file, QSize box) {
    if (box.width() <= 0 || box.height() <= 0)
        return {};
    // The parameters belong to `io` and are shared with its other users, so they are reset before
    // and after this load.
    TImageParams& params = io.Params();
    params.SetDefaultParams();
    // JpegScale 0: the largest reduction that still covers the box.
    params.JpegScale = 0;
    params.Width = box.width();
    params.Height = box.height();
    // Clears any earlier abort so it cannot cancel this load; an abort raised during the load
    // yields a null image.
    io.Aborting.store(false);
    QImage image;
    try {
        io.LoadFile(file);
        TImageBuffer* bitmap = io.IOBitmap();
        if (!io.Aborting.load() && bitmap && !bitmap->IsEmpty()) {
            if (bitmap->PixelFormat() != pf24RGB)
                bitmap->PixelFormat(pf24RGB);
            // Transparent parts over the pane's white.
            if (bitmap->HasTransparency())
                bitmap->DropAlpha(true, MakeColor(255, 255, 255));
            // Checked again because the conversion may not reach pf24RGB; in that case the image
            // stays null.
            if (bitmap->PixelFormat() == pf24RGB) {
                // pf24RGB keeps blue, green, red in that byte order.
                image = QImage(bitmap->Width(), bitmap->Height(), QImage::Format_BGR888);
                if (!image.isNull()) {
                    // Rows are copied one at a time because QImage pads each scan line to a 4-byte
                    // boundary; for example, 101 pixels give 303 bytes per row, padded to 304.
                    const size_t rowBytes = size_t(bitmap->Width()) * 3;
                    for (int y = 0; y < bitmap->Height(); ++y)
                        std::memcpy(image.scanLine(y), bitmap->RowPointer(y), rowBytes);
                }
            }
        }
    } catch (...) {
        // Any exception from decoding or copying gives a null image.
        image = QImage();
    }
    // Runs on every path, including after an exception, so no decoded bitmap stays held by `io`.
    if (TImageBuffer* bitmap = io.IOBitmap())
        bitmap->FreeImage();
    params.SetDefaultParams();
    // Only shrinks: a 320 x 240 decode into a 160 x 160 box becomes 160 x 120, and a smaller image
    // is left as it is.
    if (!image.isNull() && (image.width() > box.width() || image.height() > box.height()))
        image = image.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

ThumbnailView::ThumbnailView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void ThumbnailView::SetImage(const QImage& image) {
    m_image = image;
    update();
}

void ThumbnailView::paintEvent(QPaintEvent*) {
    if (m_image.isNull())
        return;
    // Uses the device-independent size so a high-density image is not drawn at twice its size.
    QSize size = m_image.deviceIndependentSize().toSize();
    if (size.width() > width() || size.height() > height())
        size.scale(this->size(), Qt::KeepAspectRatio);
    QRect target(QPoint(0, 0), size);
    target.moveCenter(rect().center());
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, m_image);
}

}  // namespace morvane
