#pragma once

#include <QImage>
#include <QWidget>
#include <filesystem>

namespace morvane {

class TImageIO;

// A preview of an image file no larger than `box` (aspect kept, never enlarged), read
// through `io` with the JPEG decoder's scaled decoding; a null image when the file
// cannot be read. The record of `io` is reset to its defaults first, and its bitmap is
// freed afterwards. Runs on the preview worker.
QImage LoadThumbnail(TImageIO& io, const std::filesystem::path& file, QSize box);

// The preview control: draws its image centred and fitted to its own size; paints
// nothing without one, so the pane's colour shows through.
class ThumbnailView : public QWidget {
    Q_OBJECT
  public:
    explicit ThumbnailView(QWidget* parent = nullptr);

    void SetImage(const QImage& image);
    void Clear() { SetImage({}); }
    const QImage& Image() const { return m_image; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QImage m_image;
};

}  // namespace morvane
