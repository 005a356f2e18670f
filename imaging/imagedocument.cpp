/*
 * Keeps a document's layers as a list of owned TImageLayer objects that never becomes empty, plus
 * an index m_current naming the layer whose buffer CurrentBuffer returns. Adding, removing and
 * resetting layers keep that index inside the list. The fill helpers act on whichever buffer is
 * current, so methods set the index before filling. MergeAllLayers sizes a pf24RGB canvas and
 * hands each visible layer to DrawLayer, which converts source rows to blue, green, red bytes with
 * RowAsBGR and mixes them in with BlendRow; the result is left as layer 0's buffer and the other
 * layers are dropped. Proc creates the processor on first use and forwards its events.
 */
#include "imagedocument.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace morvane {

namespace {

std::array<uint8_t, 16> NewIdentity() {
    std::random_device device;
    std::array<uint8_t, 16> id{};
    // Four draws of 32 bits fill the 16 bytes; memcpy copies each draw without any alignment
    // demand on the array.
    for (size_t i = 0; i < id.size(); i += 4) {
        const uint32_t r = device();
        std::memcpy(id.data() + i, &r, 4);
    }
    id[6] = uint8_t((id[6] & 0x0F) | 0x40);  // RFC 4122 version 4
    // The top two bits of byte 8 become binary 10, the variant of that same layout.
    id[8] = uint8_t((id[8] & 0x3F) | 0x80);
    return id;
}

// Converts `count` pixels of row `y`, starting at column `x`, to blue, green, red bytes.
// Returns the pf24RGB row itself where no conversion is needed.
const uint8_t* RowAsBGR(const TImageBuffer& buffer, int y, int x, int count,
                        std::vector<uint8_t>& scratch) {
    const uint8_t* row = buffer.RowPointer(y);
    // No scratch is used here: the caller gets a pointer into the buffer's own row, offset by 3
    // bytes a pixel, and must only read through it.
    if (buffer.PixelFormat() == pf24RGB) return row + size_t(x) * 3;
    scratch.resize(size_t(count) * 3);
    uint8_t* out = scratch.data();
    for (int i = 0; i < count; ++i) {
        const int sx = x + i;
        TBGRTriple c;
        switch (buffer.PixelFormat()) {
            case pf1g: {
                // One bit a pixel, leftmost pixel in the high bit: column 10 reads byte 1 with
                // mask 0x80 >> 2 = 0x20. A set bit gives white, a clear one black.
                const uint8_t v = (row[sx >> 3] & (0x80 >> (sx & 7))) ? 255 : 0;
                c = {v, v, v};
                break;
            }
            case pf8g:
                c = {row[sx], row[sx], row[sx]};
                break;
            case pf8p:
                c = buffer.PaletteEntry(row[sx]);
                break;
            case pf32RGBX:
                c = {row[4 * sx], row[4 * sx + 1], row[4 * sx + 2]};
                break;
            default:
                c = buffer.PixelAsRGB(sx, y);
                break;
        }
        out[3 * i] = c.rgbtBlue;
        out[3 * i + 1] = c.rgbtGreen;
        out[3 * i + 2] = c.rgbtRed;
    }
    // The result lives in scratch, which is reused from row to row; it stays valid only until the
    // next call that resizes scratch.
    return out;
}

// d + floor((s - d) * a / 256) per channel, with a = weights[i] for pixel i.
void BlendRow(uint8_t* __restrict dst, const uint8_t* __restrict src,
              const uint8_t* __restrict weights, int count) {
    for (int i = 0; i < count; ++i) {
        const int32_t a = weights[i];
        for (int c = 0; c < 3; ++c) {
            const int32_t d = dst[3 * i + c];
            // Negative differences are shifted too, so the step rounds down: d 200, s 100, a 128
            // gives -12800 >> 8 = -50, so 150. The result always lies between d and s. A weight of
            // 255 stops one short of an s above d: d 0, s 255 gives 254.
            dst[3 * i + c] = uint8_t(d + (((int32_t(src[3 * i + c]) - d) * a) >> 8));
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TImageLayer

TImageLayer::TImageLayer(TImageDocument* owner) : Owner(owner), Identity(NewIdentity()) {}

// Owner, Identity and LayerBitmap are left untouched; DisplayWidth and DisplayHeight of 0 make the
// layer's size follow its buffer again.
void TImageLayer::ResetSettings(bool isBackground) {
    DisplayWidth = DisplayHeight = 0;
    Angle = 0;
    LayerVisible = true;
    ShowFrame = !isBackground;
    LayerOpacity = 255;
    LayerX = LayerY = 0;
    DrawnLeft = DrawnTop = DrawnRight = DrawnBottom = 0;
    ClipToBackground = false;
    Locked = isBackground;
    Selectable = true;
    BlendOperation = lbNormal;
    ResampleFilter = rfNone;
    UseResampleFilter = false;
    Name.clear();
    IsMaskLayer = false;
    RotationCenterX = RotationCenterY = 0.5;
}

int32_t TImageLayer::LayerWidth() const {
    return DisplayWidth != 0 ? DisplayWidth : LayerBitmap.Width();
}

int32_t TImageLayer::LayerHeight() const {
    return DisplayHeight != 0 ? DisplayHeight : LayerBitmap.Height();
}

// ---------------------------------------------------------------------------------------
// TImageDocument

TImageDocument::TImageDocument() {
    // Layer 0 exists from here on; CurrentBuffer, ClipToBackground and the merges index
    // m_layers[0] without checking.
    m_layers.push_back(std::make_unique<TImageLayer>(this));
    m_layers[0]->ResetSettings(true);
}

TImageDocument::~TImageDocument() = default;

TImageLayer* TImageDocument::LayerAt(int index) {
    if (index < 0 || index >= LayerCount()) return nullptr;
    return m_layers[size_t(index)].get();
}

const TImageLayer* TImageDocument::LayerAt(int index) const {
    if (index < 0 || index >= LayerCount()) return nullptr;
    return m_layers[size_t(index)].get();
}

int32_t TImageDocument::LayerWidth(int index) const {
    const TImageLayer* layer = LayerAt(index);
    return layer ? layer->LayerWidth() : 0;
}

int32_t TImageDocument::LayerHeight(int index) const {
    const TImageLayer* layer = LayerAt(index);
    return layer ? layer->LayerHeight() : 0;
}

// No bounds check: m_current is kept inside the list by CurrentLayer, RemoveLayer and the resets.
TImageBuffer& TImageDocument::CurrentBuffer() { return m_layers[size_t(m_current)]->LayerBitmap; }

void TImageDocument::CurrentLayer(int index) {
    if (index < 0 || index >= LayerCount() || index == m_current) return;
    while (index > 0 && !m_layers[size_t(index)]->Selectable) --index;
    // An unselectable layer passes the choice down: with layers 3 and 2 not Selectable, asking for
    // 3 lands on 1. Layer 0 is taken whether it is Selectable or not.
    m_current = index;
}

TImageProcessor& TImageDocument::Proc() {
    // Created once; later calls return the same processor, whose handlers capture this document.
    if (!m_proc) {
        m_proc = std::make_unique<TImageProcessor>(this);
        // Forward to the document's handlers as they are at the time of the event.
        m_proc->OnProgress = [this](void* sender, int percent) {
            if (OnProgress) OnProgress(sender, percent);
        };
        m_proc->OnFinishWork = [this](void* sender) {
            if (OnFinishWork) OnFinishWork(sender);
        };
    }
    return *m_proc;
}

void TImageDocument::SetResolution(int dpiX, int dpiY) {
    m_dpiX = dpiX;
    m_dpiY = dpiY;
}

void TImageDocument::FillWithBackground() {
    TImageBuffer& buffer = CurrentBuffer();
    // An empty buffer is left empty, but ImageChanged is still called.
    if (!buffer.IsEmpty()) buffer.Fill(double(Background));
    ImageChanged();
}

int TImageDocument::AddLayer(bool blank) {
    TImageBuffer& current = CurrentBuffer();
    auto layer = std::make_unique<TImageLayer>(this);
    // The new buffer takes the current buffer's Location before Allocate below, so its pixels are
    // placed by the same setting.
    if (layer->LayerBitmap.Location() != current.Location())
        layer->LayerBitmap.Location(current.Location());
    // Only a blank layer gets pixels, at the current buffer's size and format; if that buffer is
    // empty, the new one stays empty too.
    if (blank && !current.IsEmpty())
        layer->LayerBitmap.Allocate(current.Width(), current.Height(), current.PixelFormat());
    layer->ResetSettings(false);
    m_layers.push_back(std::move(layer));
    // The new layer must be current before FillWithBackground, which fills CurrentBuffer; in the
    // other order the previous layer would be blanked.
    m_current = LayerCount() - 1;
    if (blank)
        FillWithBackground();
    else
        ImageChanged();
    return m_current;
}

void TImageDocument::RemoveLayer(int index) {
    if (LayerCount() < 2 || index < 0 || index >= LayerCount()) return;
    int count = 1;
    // A mask layer belongs to the layer below it; keep at least one layer in the list.
    if (index + 1 < LayerCount() && m_layers[size_t(index) + 1]->IsMaskLayer &&
        LayerCount() > 2)
        count = 2;
    // Example with layers 0 to 3 and 2 a mask: removing 1 erases 1 and 2, leaving two layers. With
    // only two layers, removing 0 erases just that one even if 1 is a mask.
    m_layers.erase(m_layers.begin() + index, m_layers.begin() + index + count);
    // A current layer inside the erased range moves to the layer now at index, or to the last one
    // when the range was at the end. A current layer above the range shifts down by count: current
    // 3 becomes 2 after removing index 1.
    if (m_current >= index && m_current < index + count) {
        m_current = std::min(index, LayerCount() - 1);
    } else if (m_current >= index + count) {
        m_current -= count;
    }
}

void TImageDocument::RemoveAllLayers() {
    while (LayerCount() > 1) m_layers.pop_back();
    m_current = 0;
    // Only the settings are reset, so layer 0's buffer keeps its size. FillWithBackground then
    // blanks it, because m_current is already 0.
    m_layers[0]->ResetSettings(true);
    FillWithBackground();
}

void TImageDocument::DrawLayer(TImageLayer& layer, TImageBuffer& canvas, int64_t ox, int64_t oy) {
    // tw and th are the drawn size, DisplayWidth/DisplayHeight when set; ox and oy move everything
    // by the canvas's origin shift from MergeAllLayers.
    const int64_t tw = layer.LayerWidth(), th = layer.LayerHeight();
    if (tw < 1 || th < 1) return;
    const int64_t tx = ox + layer.LayerX, ty = oy + layer.LayerY;

    // Target rectangle cut to the canvas, and to layer 0 for ClipToBackground.
    int64_t left = std::max<int64_t>(tx, 0), top = std::max<int64_t>(ty, 0);
    // Example: tx -10, width 50 and a canvas 30 wide give left 0 and right 30, so 30 pixels are
    // drawn starting at source column 10.
    int64_t right = std::min<int64_t>(tx + tw, canvas.Width());
    int64_t bottom = std::min<int64_t>(ty + th, canvas.Height());
    if (layer.ClipToBackground) {
        const TImageLayer& base = *m_layers[0];
        const int64_t bx = ox + base.LayerX, by = oy + base.LayerY;
        left = std::max(left, bx);
        top = std::max(top, by);
        right = std::min(right, bx + base.LayerWidth());
        bottom = std::min(bottom, by + base.LayerHeight());
    }
    // Empty after cutting, for a layer off the canvas or outside layer 0.
    if (left >= right || top >= bottom) return;

    // A layer drawn at another size is resampled first.
    TImageBuffer* source = &layer.LayerBitmap;
    TImageBuffer scaled;
    if (tw != source->Width() || th != source->Height()) {
        // The layer's own filter wins only when UseResampleFilter is set; otherwise the document's
        // DisplayFilter is used.
        const TResampleFilter filter = layer.UseResampleFilter ? layer.ResampleFilter : DisplayFilter;
        ResampleInto(*source, scaled, int32_t(tw), int32_t(th), filter);
        // A failed resample skips the layer rather than drawing unscaled pixels at the wrong size.
        if (scaled.IsEmpty()) return;
        source = &scaled;
    }
    const TImageBuffer* alpha = source->AlphaIfAny();
    // Alpha rows are read one byte a pixel at the source's coordinates, so an alpha of another
    // size makes the layer be skipped.
    if (alpha && (alpha->Width() != source->Width() || alpha->Height() != source->Height()))
        return;

    const int32_t opacity = std::clamp(layer.LayerOpacity, 0, 255);
    const bool alphaCounts = EnableAlphaChannel && source->HasTransparency();
    const int count = int(right - left);
    // sx and sy translate canvas coordinates into the source: the first drawn column lies left -
    // tx pixels into the layer.
    const int sx = int(left - tx);
    std::vector<uint8_t> scratch;
    // Opacity stands in for the alpha of a layer without one, so both run the same blend.
    std::vector<uint8_t> weights(size_t(count), static_cast<uint8_t>(opacity));
    for (int64_t y = top; y < bottom; ++y) {
        const int sy = int(y - ty);
        const uint8_t* src = RowAsBGR(*source, sy, sx, count, scratch);
        uint8_t* dst = canvas.RowPointer(int(y)) + size_t(left) * 3;
        // A fully opaque layer without alpha is a plain copy; BlendRow with weight 255 would leave
        // the result one short of the source where the source is brighter.
        if (opacity == 255 && !alphaCounts) {
            std::memcpy(dst, src, size_t(count) * 3);
            continue;
        }
        if (alphaCounts) {
            const uint8_t* a = alpha->RowPointer(sy) + sx;
            // Each pixel's weight is the smaller of opacity and its alpha: opacity 128 with alpha
            // 200 gives 128, and with alpha 50 it gives 50.
            for (int i = 0; i < count; ++i) weights[size_t(i)] = std::min<uint8_t>(uint8_t(opacity), a[i]);
        }
        BlendRow(dst, src, weights.data(), count);
    }
}

void TImageDocument::MergeAllLayers() {
    // Canvas: layer 0's rectangle grown by every layer not clipped to it; layers at
    // negative positions shift the origin.
    const TImageLayer& base = *m_layers[0];
    // Example: layer 0 is 100 by 80 at 0,0 and another layer 50 by 50 sits at -20,10. Right stays
    // 100, bottom stays 80 and ox becomes 20, so the canvas is 120 by 80 and layer 0 is drawn at x
    // 20. Invisible layers enlarge the canvas as well.
    int64_t right = int64_t(base.LayerX) + base.LayerWidth();
    int64_t bottom = int64_t(base.LayerY) + base.LayerHeight();
    int64_t ox = 0, oy = 0;
    for (const auto& layer : m_layers) {
        if (layer->ClipToBackground) continue;
        right = std::max(right, int64_t(layer->LayerX) + layer->LayerWidth());
        bottom = std::max(bottom, int64_t(layer->LayerY) + layer->LayerHeight());
        if (layer->LayerX < 0) ox = std::max(ox, -int64_t(layer->LayerX));
        if (layer->LayerY < 0) oy = std::max(oy, -int64_t(layer->LayerY));
    }
    const int64_t width = ox + right, height = oy + bottom;

    TImageBuffer& b0 = m_layers[0]->LayerBitmap;
    const TImageBuffer& current = CurrentBuffer();
    const TImageBuffer* currentAlpha = current.AlphaIfAny();
    const bool drawable =
        !current.IsEmpty() && current.Width() > 0 && current.Height() > 0 &&
        (!currentAlpha ||
         (currentAlpha->Width() == current.Width() && currentAlpha->Height() == current.Height()));
    // The background shows only where layer 0 does not replace every pixel: a whole image
    // filled and then copied over is time spent for nothing.
    const bool baseCovers = drawable && base.LayerVisible && base.LayerOpacity >= 255 &&
                            base.Angle == 0 && !b0.IsEmpty() &&
                            !(b0.Width() < 2 && b0.Height() < 2) &&
                            base.LayerWidth() == b0.Width() && base.LayerHeight() == b0.Height() &&
                            !(EnableAlphaChannel && b0.HasTransparency());
    // The usual watermark: an opaque 24-bit picture at the origin that the canvas would
    // exactly cover. The other layers are drawn straight onto it, sparing a whole-image
    // canvas, the copy of layer 0 into it and the copy of the canvas back.
    const bool inPlace = baseCovers && ox == 0 && oy == 0 && base.LayerX == 0 &&
                         base.LayerY == 0 && width == b0.Width() && height == b0.Height() &&
                         b0.PixelFormat() == pf24RGB &&
                         b0.RowAlignment() == TImageBuffer().RowAlignment();

    TImageBuffer result;
    // In place, layer 0's own buffer is the canvas. Otherwise the canvas stays null until result
    // is allocated, and a size beyond int32 or a failed Allocate leaves no layer drawn.
    TImageBuffer* canvas = inPlace ? &b0 : nullptr;
    if (!inPlace && width >= 1 && height >= 1 && width <= INT32_MAX && height <= INT32_MAX &&
        result.Allocate(int32_t(width), int32_t(height), pf24RGB)) {
        canvas = &result;
        if (baseCovers) {
            const int x0 = int(ox + base.LayerX), y0 = int(oy + base.LayerY);
            // The background fills only the strips around layer 0's rectangle, with inclusive
            // corners: top and bottom across the full width, left and right within its rows. In
            // the example above x0 is 20 and x1 is 120, the canvas width, so only the left strip 0
            // to 19 is filled.
            const int x1 = x0 + b0.Width(), y1 = y0 + b0.Height();  // exclusive
            const int w = int(width), h = int(height);
            const double fill = double(Background);
            if (y0 > 0) result.FillArea(0, 0, w - 1, y0 - 1, fill);
            if (y1 < h) result.FillArea(0, y1, w - 1, h - 1, fill);
            if (x0 > 0) result.FillArea(0, y0, x0 - 1, y1 - 1, fill);
            if (x1 < w) result.FillArea(x1, y0, w - 1, y1 - 1, fill);
        } else {
            result.Fill(double(Background));
        }
    }
    if (canvas && drawable) {
        // In place, layer 0 is already where it would be drawn.
        for (size_t i = inPlace ? 1 : 0; i < m_layers.size(); ++i) {
            TImageLayer& layer = *m_layers[i];
            const TImageBuffer& b = layer.LayerBitmap;
            // Buffers under 2 pixels in both directions are skipped here, as in baseCovers.
            if (!layer.LayerVisible || b.IsEmpty() || (b.Width() < 2 && b.Height() < 2))
                continue;
            DrawLayer(layer, *canvas, ox, oy);
        }
    }

    while (LayerCount() > 1) m_layers.pop_back();
    // Layers are dropped only after drawing, since DrawLayer reads layer 0 for ClipToBackground.
    m_current = 0;
    m_layers[0]->ResetSettings(true);
    if (inPlace) {
        // What the copy of a fresh canvas would have left: no alpha, no palette, the
        // defaults of a new buffer.
        b0.SetAlpha(nullptr);
        b0.MonoMethod = TImageBuffer().MonoMethod;
        b0.FullyOpaque = false;
        b0.NeedsReallocate = true;
    } else {
        // Otherwise layer 0 takes the merged canvas.
        b0.Assign(result);
    }
    ImageChanged();
}

}  // namespace morvane
