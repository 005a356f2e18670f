/*
 * Tests TImageDocument's layer list and its merge, reading results through each layer's bitmap. A
 * test usually assigns an image to layer 0 through CurrentBuffer, then calls AddLayer, then
 * assigns to the new current buffer. That order matters: AddLayer moves the current layer, and
 * CurrentBuffer follows it. A blank layer takes its size from layer 0. After MergeAllLayers one
 * layer is left, so merge results are read from layer 0's bitmap.
 */
#include "imagedocument.h"

#include <gtest/gtest.h>

#include <vector>

#include "pixelfixtures.h"

namespace morvane {
namespace {

using test::ColourAt;
using test::MakeImage;
using test::MakeSolid;

constexpr TBGRTriple kBlack{0, 0, 0};
constexpr TBGRTriple kWhite{255, 255, 255};
// Equals the document's default Background; blank layers and canvas areas no layer covers are
// filled with it.
constexpr TBGRTriple kBackground{240, 240, 240};

// A document whose layer 0 holds a solid image; layer 1 (current) a solid layer.
struct TwoLayers {
    TImageDocument doc;
    TImageLayer* layer = nullptr;

    // Layer 0 is filled before AddLayer, because AddLayer makes layer 1 current and the second
    // Assign must go to the new layer. The layer pointer is taken only once that layer exists.
    TwoLayers(int w0, int h0, TBGRTriple c0, int w1, int h1, TBGRTriple c1, int x, int y) {
        doc.CurrentBuffer().Assign(*MakeSolid(w0, h0, c0));
        doc.AddLayer();
        doc.CurrentBuffer().Assign(*MakeSolid(w1, h1, c1));
        layer = doc.LayerAt(1);
        layer->LayerX = x;
        layer->LayerY = y;
    }
    // The const_cast lets a const helper call LayerAt on the document; layer 0 is the only layer
    // left after a merge.
    const TImageBuffer& Merged() const { return const_cast<TImageDocument&>(doc).LayerAt(0)->LayerBitmap; }
};

// --- layer list -------------------------------------------------------------------------

TEST(ImageDocumentLayers, NewDocumentAndAddLayer) {
    TImageDocument doc;
    // A new document has one locked layer. LayerAt returns nullptr past the last index.
    EXPECT_EQ(doc.LayerCount(), 1);
    EXPECT_EQ(doc.CurrentLayer(), 0);
    EXPECT_EQ(doc.Background, MakeColor(240, 240, 240));
    EXPECT_TRUE(doc.LayerAt(0)->Locked);
    EXPECT_FALSE(doc.LayerAt(0)->ShowFrame);
    EXPECT_EQ(doc.LayerAt(1), nullptr);

    // Filled first so the blank layer added next copies its 640 by 480 size.
    doc.CurrentBuffer().Assign(*MakeSolid(640, 480, kBlack));
    EXPECT_EQ(doc.AddLayer(), 1);
    EXPECT_EQ(doc.CurrentLayer(), 1);
    TImageBuffer& added = doc.CurrentBuffer();
    EXPECT_EQ(&added, &doc.LayerAt(1)->LayerBitmap);
    // The blank layer copies layer 0's size but is 24-bit with no alpha, filled with the
    // background colour.
    EXPECT_EQ(added.Width(), 640);
    EXPECT_EQ(added.Height(), 480);
    EXPECT_EQ(added.PixelFormat(), pf24RGB);
    EXPECT_FALSE(added.HasAlpha());
    EXPECT_EQ(ColourAt(added, 0, 0), kBackground);
    EXPECT_EQ(ColourAt(added, 639, 479), kBackground);
    EXPECT_EQ(ColourAt(doc.LayerAt(0)->LayerBitmap, 5, 5), kBlack);  // not touched

    TImageLayer& layer = *doc.LayerAt(1);
    EXPECT_TRUE(layer.LayerVisible);
    EXPECT_EQ(layer.LayerOpacity, 255);
    EXPECT_FALSE(layer.Locked);
    EXPECT_NE(layer.Identity, doc.LayerAt(0)->Identity);
    // DisplayWidth overrides the width LayerWidth reports. The height stays the bitmap's 480
    // because DisplayHeight is left unset.
    layer.DisplayWidth = 50;
    EXPECT_EQ(doc.LayerWidth(1), 50);
    EXPECT_EQ(doc.LayerHeight(1), 480);

    // A layer that is about to be loaded into starts empty, with the same settings.
    EXPECT_EQ(doc.AddLayer(/*blank=*/false), 2);
    EXPECT_EQ(doc.CurrentLayer(), 2);
    // Passing false gives an empty buffer instead of a filled one, while opacity and visibility
    // get the same defaults.
    EXPECT_TRUE(doc.CurrentBuffer().IsEmpty());
    EXPECT_EQ(doc.LayerAt(2)->LayerOpacity, 255);
    EXPECT_EQ(ColourAt(doc.LayerAt(0)->LayerBitmap, 5, 5), kBlack);
}

TEST(ImageDocumentLayers, RemoveLayerTakesItsMaskAndMovesTheCurrentIndex) {
    TImageDocument doc;
    doc.CurrentBuffer().Assign(*MakeSolid(4, 4, kBlack));
    // Four calls give layers 0 to 4, with 4 current.
    for (int i = 0; i < 4; ++i) doc.AddLayer();  // layers 0..4, current 4
    doc.LayerAt(2)->IsMaskLayer = true;
    doc.LayerAt(3)->Name = "three";

    // A layer marked as a mask is taken along with the layer below it, so 5 layers become 3. The
    // current index 4 drops by 2 to 2, and the old layer 3 moves to index 1.
    doc.RemoveLayer(1);  // removes 1 and its mask 2; the current layer was above
    ASSERT_EQ(doc.LayerCount(), 3);
    EXPECT_EQ(doc.CurrentLayer(), 2);
    EXPECT_EQ(doc.LayerAt(1)->Name, "three");

    // Removing the current, topmost layer leaves the new last layer, index 1, current.
    doc.RemoveLayer(2);  // the current one: the last layer becomes current
    EXPECT_EQ(doc.LayerCount(), 2);
    EXPECT_EQ(doc.CurrentLayer(), 1);

    // Indices outside 0 to count-1 are ignored.
    doc.RemoveLayer(7);
    doc.RemoveLayer(-1);
    EXPECT_EQ(doc.LayerCount(), 2);
    doc.RemoveLayer(0);
    // The second call does nothing, because the last remaining layer is never removed.
    doc.RemoveLayer(0);  // never the last one
    EXPECT_EQ(doc.LayerCount(), 1);
    EXPECT_EQ(doc.CurrentLayer(), 0);
}

TEST(ImageDocumentLayers, CurrentLayerSkipsDownOverUnselectableLayers) {
    TImageDocument doc;
    doc.CurrentBuffer().Assign(*MakeSolid(4, 4, kBlack));
    doc.AddLayer();
    doc.AddLayer();
    doc.AddLayer();  // current 3
    doc.LayerAt(2)->Selectable = false;
    doc.LayerAt(1)->Selectable = false;
    // Layers 2 and 1 are both unselectable, so asking for 2 walks down to 0.
    doc.CurrentLayer(2);
    EXPECT_EQ(doc.CurrentLayer(), 0);
    // An index past the end leaves the current layer at 0.
    doc.CurrentLayer(9);
    EXPECT_EQ(doc.CurrentLayer(), 0);
    doc.CurrentLayer(3);
    EXPECT_EQ(doc.CurrentLayer(), 3);
    EXPECT_EQ(&doc.CurrentBuffer(), &doc.LayerAt(3)->LayerBitmap);
}

TEST(ImageDocumentLayers, RemoveAllLayersResetsAndBlanksLayerZero) {
    TImageDocument doc;
    doc.CurrentBuffer().Assign(*MakeSolid(30, 20, kBlack));
    doc.LayerAt(0)->LayerOpacity = 10;
    doc.LayerAt(0)->LayerX = 5;
    // With one layer, RemoveAllLayers keeps the 30 by 20 size but refills it with the background
    // colour and resets opacity and position.
    doc.RemoveAllLayers();  // a single layer is blanked as well
    EXPECT_EQ(doc.CurrentBuffer().Width(), 30);
    EXPECT_EQ(ColourAt(doc.CurrentBuffer(), 29, 19), kBackground);
    EXPECT_EQ(doc.LayerAt(0)->LayerOpacity, 255);
    EXPECT_EQ(doc.LayerAt(0)->LayerX, 0);

    doc.AddLayer();
    doc.AddLayer();
    doc.RemoveAllLayers();
    EXPECT_EQ(doc.LayerCount(), 1);
    EXPECT_EQ(doc.CurrentLayer(), 0);
}

TEST(ImageDocumentLayers, ProcessorWorksOnTheCurrentLayer) {
    TImageDocument doc;
    doc.CurrentBuffer().Assign(*MakeSolid(64, 48, kBlack));
    doc.AddLayer();
    doc.CurrentBuffer().Assign(*MakeSolid(20, 10, kWhite));
    int finished = 0;
    doc.OnFinishWork = [&](void*) { ++finished; };
    // A height of -1 keeps the aspect ratio, so 20 by 10 becomes 10 by 5. Only the current layer,
    // 1, changes.
    doc.Proc().Resample(10, -1, rfTriangle);
    EXPECT_EQ(doc.LayerAt(1)->LayerBitmap.Width(), 10);
    EXPECT_EQ(doc.LayerAt(1)->LayerBitmap.Height(), 5);
    EXPECT_EQ(doc.LayerAt(0)->LayerBitmap.Width(), 64);
    // OnFinishWork fires twice for this one Resample call.
    EXPECT_EQ(finished, 2);
}

// --- merge ------------------------------------------------------------------------------

TEST(ImageDocumentMerge, OpaqueLayerReplacesItsRectangle) {
    // The white layer covers x 530 to 629 and y 425 to 474. The checks below probe one pixel past
    // each of its edges.
    TwoLayers t(640, 480, kBlack, 100, 50, kWhite, 530, 425);
    t.doc.MergeAllLayers();
    const TImageBuffer& out = t.Merged();
    EXPECT_EQ(t.doc.LayerCount(), 1);
    EXPECT_EQ(out.Width(), 640);
    EXPECT_EQ(out.Height(), 480);
    EXPECT_EQ(out.PixelFormat(), pf24RGB);
    EXPECT_EQ(ColourAt(out, 530, 425), kWhite);
    EXPECT_EQ(ColourAt(out, 629, 474), kWhite);
    EXPECT_EQ(ColourAt(out, 529, 425), kBlack);
    EXPECT_EQ(ColourAt(out, 630, 425), kBlack);
    EXPECT_EQ(ColourAt(out, 530, 424), kBlack);
    EXPECT_EQ(ColourAt(out, 530, 475), kBlack);
}

// Each result is under + floor((over - under) * weight / 256), with weight the smaller of opacity
// and alpha. For example, 0 + floor(255 * 128 / 256) = 127. Full alpha gives floor(255 * 255 /
// 256) = 254, so it never fully replaces the pixel.
TEST(ImageDocumentMerge, WeightIsTheSmallerOfOpacityAndAlphaOverTwoFiftySix) {
    struct Case {
        TBGRTriple under, over;
        int opacity;
        int alpha;  // -1: the layer has no alpha buffer
        int expected;
    };
    const Case cases[] = {
        {kBlack, kWhite, 128, -1, 127},   // floor(255 * 128 / 256)
        {kWhite, kBlack, 128, -1, 127},   // 255 + floor(-127.5)
        {kBlack, kWhite, 200, 100, 99},   // weight 100
        {kBlack, kWhite, 50, 255, 49},    // weight 50
        {kBlack, kWhite, 255, 255, 254},  // alpha that counts: 1/256 of the difference stays
        {kBlack, kWhite, 0, -1, 0},
    };
    for (const Case& c : cases) {
        // The 4 by 4 layer at 2,2 covers 2 to 5, so pixel 3,3 is blended and pixel 0,0 is not.
        TwoLayers t(8, 8, c.under, 4, 4, c.over, 2, 2);
        t.layer->LayerOpacity = c.opacity;
        if (c.alpha >= 0) {
            TImageBuffer* alpha = t.doc.CurrentBuffer().Alpha();
            alpha->Fill(c.alpha);
            // Without this the filled alpha buffer would not affect the merge.
            alpha->FullyOpaque = false;  // an alpha buffer that counts
        }
        t.doc.MergeAllLayers();
        const TBGRTriple got = ColourAt(t.Merged(), 3, 3);
        EXPECT_EQ(got, (TBGRTriple{uint8_t(c.expected), uint8_t(c.expected), uint8_t(c.expected)}))
            << "opacity " << c.opacity << ", alpha " << c.alpha;
        EXPECT_EQ(ColourAt(t.Merged(), 0, 0), c.under);
    }
}

// A 24-bit picture at the origin is drawn on in place; any other base goes through a
// canvas. Both must give the same bytes: the same base once with the default row
// alignment and once with byte-aligned rows (which takes the canvas), under a
// half-transparent mark, a semi-opaque one and one hanging off the bottom-right edge.
TEST(ImageDocumentMerge, InPlaceAndCanvasMergesGiveTheSameBytes) {
    struct Mark {
        int x, y, opacity;
        bool alpha;
    };
    // The first mark is fully opaque with alpha at 5,3. The second is at 0,0 with opacity 100 and
    // no alpha. The third reaches 15,11, past the 13 by 9 base, and stays inside only because of
    // ClipToBackground.
    for (const Mark& m : {Mark{5, 3, 255, true}, Mark{0, 0, 100, false}, Mark{9, 7, 255, true}}) {
        // Slot 0 keeps the rows merged with 32-bit alignment, slot 1 those with byte-aligned rows.
        std::vector<std::vector<uint8_t>> rows[2];
        for (int alignment : {32, 8}) {
            TImageDocument doc;
            TImageBuffer& base = doc.CurrentBuffer();
            base.RowAlignment(alignment);
            base.Allocate(13, 9, pf24RGB);
            for (int y = 0; y < 9; ++y)
                for (int x = 0; x < 13 * 3; ++x) base.RowPointer(y)[x] = uint8_t(x * 7 + y * 31);
            base.Alpha();  // an opaque alpha buffer: gone after the merge either way
            doc.AddLayer(false);
            doc.CurrentBuffer().Assign(*MakeImage(6, 4, pf24RGB, [](int x, int y, int c) {
                return 40 * c + 9 * x + 17 * y;
            }));
            if (m.alpha) {
                TImageBuffer* a = doc.CurrentBuffer().Alpha();
                for (int y = 0; y < 4; ++y)
                    for (int x = 0; x < 6; ++x) a->RowPointer(y)[x] = uint8_t(x * 50 + y * 3);
                a->FullyOpaque = false;
            }
            doc.LayerAt(1)->LayerX = m.x;
            doc.LayerAt(1)->LayerY = m.y;
            doc.LayerAt(1)->LayerOpacity = m.opacity;
            doc.LayerAt(1)->ClipToBackground = true;
            doc.MergeAllLayers();
            const TImageBuffer& out = doc.LayerAt(0)->LayerBitmap;
            ASSERT_EQ(out.Width(), 13);
            ASSERT_EQ(out.Height(), 9);
            EXPECT_EQ(out.PixelFormat(), pf24RGB);
            EXPECT_FALSE(out.HasAlpha());
            EXPECT_EQ(doc.LayerCount(), 1);
            auto& kept = rows[alignment == 32 ? 0 : 1];
            // Only the 39 pixel bytes are kept, since padding differs between the two alignments.
            for (int y = 0; y < 9; ++y) kept.emplace_back(out.RowPointer(y), out.RowPointer(y) + 13 * 3);
        }
        EXPECT_EQ(rows[0], rows[1]) << "mark at " << m.x << ", " << m.y;
        // The pixel one step inside the mark must differ from the base pattern. For mark 0,0 that
        // byte was 3 * 7 + 31 = 52, so this proves something was painted.
        EXPECT_NE(rows[0][m.y + 1][size_t(m.x + 1) * 3], uint8_t((m.x + 1) * 3 * 7 + (m.y + 1) * 31));
    }
}

TEST(ImageDocumentMerge, NegativePositionGrowsTheCanvasAndShiftsLayerZero) {
    // The layer spans -30 to 670 and -10 to 490, so the canvas becomes 700 by 500 and layer 0
    // moves to 30,10.
    TwoLayers t(640, 480, kBlack, 700, 500, kWhite, -30, -10);
    t.layer->LayerOpacity = 0;  // the layer shapes the canvas but paints nothing
    t.doc.MergeAllLayers();
    const TImageBuffer& out = t.Merged();
    ASSERT_EQ(out.Width(), 700);
    ASSERT_EQ(out.Height(), 500);
    EXPECT_EQ(ColourAt(out, 30, 10), kBlack);
    // Layer 0 now covers x 30 to 669 and y 10 to 489; the checks below probe just outside it.
    EXPECT_EQ(ColourAt(out, 669, 489), kBlack);
    EXPECT_EQ(ColourAt(out, 29, 10), kBackground);
    EXPECT_EQ(ColourAt(out, 30, 9), kBackground);
    EXPECT_EQ(ColourAt(out, 670, 489), kBackground);
    EXPECT_EQ(ColourAt(out, 30, 490), kBackground);
}

TEST(ImageDocumentMerge, LayerOutsideGrowsTheCanvasUnlessClipped) {
    for (bool clip : {false, true}) {
        // The layer reaches 700,500. Unclipped, the canvas grows to that size; clipped, it stays
        // 640 by 480.
        TwoLayers t(640, 480, kBlack, 100, 100, kWhite, 600, 400);
        t.layer->ClipToBackground = clip;
        t.doc.MergeAllLayers();
        const TImageBuffer& out = t.Merged();
        EXPECT_EQ(out.Width(), clip ? 640 : 700);
        EXPECT_EQ(out.Height(), clip ? 480 : 500);
        EXPECT_EQ(ColourAt(out, 639, 479), kWhite);
        EXPECT_EQ(ColourAt(out, 599, 479), kBlack);
        if (!clip) {
            EXPECT_EQ(ColourAt(out, 699, 499), kWhite);
            // This spot lies below layer 0 and left of the layer, so it gets the background
            // colour.
            EXPECT_EQ(ColourAt(out, 599, 499), kBackground);
        }
    }
}

TEST(ImageDocumentMerge, HiddenAndSinglePixelLayersChangeNothing) {
    struct Case {
        int w, h;
        bool visible;
    };
    // A hidden layer and a 1 by 1 layer must both leave the base untouched.
    for (const Case& c : {Case{4, 4, false}, Case{1, 1, true}}) {
        TwoLayers t(8, 8, kBlack, c.w, c.h, kWhite, 2, 2);
        t.layer->LayerVisible = c.visible;
        t.doc.MergeAllLayers();
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) ASSERT_EQ(ColourAt(t.Merged(), x, y), kBlack) << c.w;
    }
    // One pixel high but wide is still drawn.
    TwoLayers wide(8, 8, kBlack, 3, 1, kWhite, 2, 2);
    wide.doc.MergeAllLayers();
    // The 3 by 1 layer at 2,2 covers x 2 to 4 on row 2.
    EXPECT_EQ(ColourAt(wide.Merged(), 4, 2), kWhite);
}

TEST(ImageDocumentMerge, TransparentBackgroundImageShowsBackground) {
    for (bool enable : {true, false}) {
        TImageDocument doc;
        // Layer 0's own alpha is used only when EnableAlphaChannel is set. Either way the output
        // has no alpha.
        doc.EnableAlphaChannel = enable;
        doc.CurrentBuffer().Assign(*MakeSolid(4, 2, kBlack));
        TImageBuffer* alpha = doc.CurrentBuffer().Alpha();
        // Pixel 1 gets alpha 0 and pixel 2 gets 128; pixel 0 stays opaque.
        alpha->RowPointer(0)[1] = 0;
        alpha->RowPointer(0)[2] = 128;
        alpha->FullyOpaque = false;
        doc.MergeAllLayers();
        const TImageBuffer& out = doc.LayerAt(0)->LayerBitmap;
        EXPECT_FALSE(out.HasAlpha());
        EXPECT_EQ(ColourAt(out, 0, 0), kBlack);
        EXPECT_EQ(ColourAt(out, 1, 0), enable ? kBackground : kBlack);
        // 240 + floor((0 - 240) * 128 / 256) = 120
        EXPECT_EQ(ColourAt(out, 2, 0), enable ? (TBGRTriple{120, 120, 120}) : kBlack);
    }
}

TEST(ImageDocumentMerge, OtherFormatsCompositeByTheirColour) {
    struct Case {
        TPixelFormatKind format;
        int sample;
        TBGRTriple expected;
    };
    const Case cases[] = {
        {pf1g, 1, kWhite},
        {pf8g, 77, {77, 77, 77}},
        {pf8p, 3, {3, 30, 90}},
        {pf32RGBX, 5, {5, 15, 25}},  // first three bytes 5, 15, 25
    };
    for (const Case& c : cases) {
        TImageDocument doc;
        doc.CurrentBuffer().Assign(*MakeSolid(6, 6, kBlack));
        doc.AddLayer();
        // Channel ch gets sample + 10 * ch. So the 32-bit case reads 5, 15, 25, its fourth byte is
        // ignored, and the palette case uses index 3.
        auto layer = MakeImage(2, 2, c.format, [&](int, int, int ch) { return c.sample + 10 * ch; });
        // For the palette format, the colour comes from this entry rather than from the index
        // value.
        if (c.format == pf8p) layer->PaletteEntry(3, {3, 30, 90});
        doc.CurrentBuffer().Assign(*layer);
        doc.LayerAt(1)->LayerX = 1;
        doc.LayerAt(1)->LayerY = 1;
        doc.MergeAllLayers();
        // The 2 by 2 layer at 1,1 covers pixel 2,2.
        EXPECT_EQ(ColourAt(doc.LayerAt(0)->LayerBitmap, 2, 2), c.expected) << "format " << c.format;
    }
}

TEST(ImageDocumentMerge, LayerWithDisplaySizeIsResampledToIt) {
    TImageDocument doc;
    doc.CurrentBuffer().Assign(*MakeSolid(8, 8, kBlack));
    doc.AddLayer();
    doc.CurrentBuffer().Assign(*MakeSolid(2, 2, kWhite));
    // Resampled to 4 by 3 at 0,0, the layer covers x 0 to 3 and y 0 to 2, so 3,2 is inside while
    // 4,2 and 3,3 are outside.
    doc.LayerAt(1)->DisplayWidth = 4;
    doc.LayerAt(1)->DisplayHeight = 3;
    doc.MergeAllLayers();
    const TImageBuffer& out = doc.LayerAt(0)->LayerBitmap;
    EXPECT_EQ(ColourAt(out, 3, 2), kWhite);
    EXPECT_EQ(ColourAt(out, 4, 2), kBlack);
    EXPECT_EQ(ColourAt(out, 3, 3), kBlack);
}

}  // namespace
}  // namespace morvane
