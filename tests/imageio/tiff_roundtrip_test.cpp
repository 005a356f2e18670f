// The writer's files, in every compression of the job's list, read back by the reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "imagebuffer.h"
#include "ioframe.h"
#include "streams.h"

namespace morvane {
namespace {

// A 37 x 23 colour gradient: no row or strip size is a round number.
void PaintColour(TImageBuffer& image) {
    image.Allocate(37, 23, pf24RGB);
    for (int y = 0; y < image.Height(); ++y)
        for (int x = 0; x < image.Width(); ++x)
            image.SetPixel24(x, y, {uint8_t(x * 7), uint8_t(y * 11), uint8_t((x + y) * 4)});
}

// A 37 x 23 black-and-white image with runs of every length.
void PaintBilevel(TImageBuffer& image) {
    image.Allocate(37, 23, pf1g);
    for (int y = 0; y < image.Height(); ++y)
        for (int x = 0; x < image.Width(); ++x)
            image.SetPixel1(x, y, ((x * x + y * 3) / 5) % 2 == 0);
}

// Writes `source` with `compression` and reads it back; the largest sample difference
// (red, green, blue), or -1 when the save or the load failed or the size changed.
int RoundTrip(void (*paint)(TImageBuffer&), uint8_t compression, TPixelFormatKind& loadedFormat) {
    TImageIO writer;
    paint(*writer.IOBitmap());
    const bool bilevel = writer.IOBitmap()->PixelFormat() == pf1g;
    writer.Params().TiffCompression = compression;
    writer.Params().BitsPerSample = bilevel ? 1 : 8;
    writer.Params().SamplesPerPixel = bilevel ? 1 : 3;
    TMemoryStream file;
    writer.SaveTiffStream(file);
    if (writer.Aborting)
        return -1;
    TImageIO reader;
    TMemoryStream in(file.Data(), size_t(file.Size()));
    reader.LoadTiffStream(in);
    const TImageBuffer& a = *writer.IOBitmap();
    const TImageBuffer& b = *reader.IOBitmap();
    loadedFormat = b.PixelFormat();
    if (reader.Aborting || a.Width() != b.Width() || a.Height() != b.Height())
        return -1;
    int most = 0;
    for (int y = 0; y < a.Height(); ++y) {
        for (int x = 0; x < a.Width(); ++x) {
            const TBGRTriple p = a.PixelAsRGB(x, y), q = b.PixelAsRGB(x, y);
            most =
                std::max({most, std::abs(p.rgbtRed - q.rgbtRed),
                          std::abs(p.rgbtGreen - q.rgbtGreen), std::abs(p.rgbtBlue - q.rgbtBlue)});
        }
    }
    return most;
}

TEST(TiffRoundTrip, EveryCompressionOfTheJobReadsBack) {
    struct Case {
        const char* name;
        void (*paint)(TImageBuffer&);
        uint8_t compression;
        int tolerance;  // JPEG is lossy; everything else must come back exactly
        TPixelFormatKind format;
    };
    const Case cases[] = {
        {"colour UNCOMPRESSED", PaintColour, 0, 0, pf24RGB},
        {"colour LZW", PaintColour, 5, 0, pf24RGB},
        {"colour OLDJPEG", PaintColour, 6, 16, pf24RGB},
        {"colour JPEG", PaintColour, 7, 16, pf24RGB},
        {"colour PACKBITS", PaintColour, 8, 0, pf24RGB},
        {"colour Deflate", PaintColour, 9, 0, pf24RGB},
        {"colour CCITT1D (written uncompressed)", PaintColour, 1, 0, pf24RGB},
        {"bilevel UNCOMPRESSED", PaintBilevel, 0, 0, pf1g},
        {"bilevel CCITT1D", PaintBilevel, 1, 0, pf1g},
        {"bilevel G3FAX1D", PaintBilevel, 2, 0, pf1g},
        {"bilevel G3FAX2D", PaintBilevel, 3, 0, pf1g},
        {"bilevel G4FAX", PaintBilevel, 4, 0, pf1g},
        {"bilevel LZW", PaintBilevel, 5, 0, pf1g},
        {"bilevel PACKBITS", PaintBilevel, 8, 0, pf1g},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TPixelFormatKind format = pfNoFormat;
        const int difference = RoundTrip(c.paint, c.compression, format);
        ASSERT_GE(difference, 0);
        EXPECT_LE(difference, c.tolerance);
        EXPECT_EQ(format, c.format);
    }
}

// The annotations tag is carried as opaque bytes: written when the record holds some
// (in the entry up to 4 bytes, else in the data area), read back as they were, and
// gone again after loading a file without them.
TEST(TiffRoundTrip, AnnotationsComeBackByteForByte) {
    TImageIO reader;
    for (size_t size : {size_t(3), size_t(301)}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> annotations(size);
        for (size_t i = 0; i < size; ++i)
            annotations[i] = uint8_t(i * 37 + 1);
        TImageIO writer;
        PaintColour(*writer.IOBitmap());
        writer.Params().ImageAnnotations = annotations;
        TMemoryStream file;
        writer.SaveTiffStream(file);
        ASSERT_FALSE(writer.Aborting);
        TMemoryStream in(file.Data(), size_t(file.Size()));
        reader.LoadTiffStream(in);
        ASSERT_FALSE(reader.Aborting);
        EXPECT_EQ(reader.Params().ImageAnnotations, annotations);
    }
    TImageIO plain;
    PaintColour(*plain.IOBitmap());
    TMemoryStream file;
    plain.SaveTiffStream(file);
    TMemoryStream in(file.Data(), size_t(file.Size()));
    reader.LoadTiffStream(in);
    ASSERT_FALSE(reader.Aborting);
    EXPECT_TRUE(reader.Params().ImageAnnotations.empty());
}

}  // namespace
}  // namespace morvane
