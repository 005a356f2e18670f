/*
 * Tests the JPEG reader and writer on in-memory streams. They cover scale choice against a wanted
 * size, tables-only streams, each colour space with its JFIF and Adobe headers, density, kept
 * markers (ICC, EXIF, IPTC, XMP), library errors and warnings, truncated and hostile input, and
 * the I/O frame's file path. Pictures come from BlockPicture and are written by Encode at quality
 * 100 without chroma subsampling, so a round trip stays within a few levels. Decode wraps
 * ReadJpegStream with a fresh Progress, so each test reads Aborting only after the call returns.
 * MarkersOf and SegmentOf walk the raw bytes from SOI. LibraryEncode, LibraryDecodeRgb and
 * FlatGreyJpeg drive libjpeg directly to give references that do not pass through the code under
 * test.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "bytebuilder.h"
#include "codecs/jpeg/jpegcodec.h"
#include "codecs/jpeg/jpegexif.h"
#include "codecs/jpeg/jpegglue.h"
#include "codecs/jpeg/jpegmarkers.h"
#include "colorconv.h"
#include "heappeak.h"
#include "imagebuffer.h"
#include "ioframe.h"
#include "streams.h"
#include "tempdir.h"

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;

// A progress record with its own Aborting flag.
struct Progress {
    // The flag the code under test sets on an error, a cancel or a short write; being atomic, it
    // can also be set from another thread, as the progress callback in
    // AbortingAndMaxRowsStopTheRows does.
    std::atomic<bool> aborting{false};
    TProgressRec rec;
    // rec.Aborting points into this same object; std::atomic cannot be copied, so neither can
    // Progress, and rec never ends up pointing at another object's flag.
    Progress() { rec.Aborting = &aborting; }
};

// Each 8 x 8 block one colour, different in every channel: lossless enough at quality
// 100 without subsampling, and any channel swap shows.
std::unique_ptr<TImageBuffer> BlockPicture(int width, int height) {
    // Channels follow the block: red cycles 40, 90, 140, 190 with bx % 4, green 30 to 190 with by
    // % 5, blue 220, 160, 100 with (bx + by) % 3; block (1, 2) is red 90, green 110, blue 220.
    auto image = std::make_unique<TImageBuffer>(width, height, pf24RGB);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int bx = x / 8, by = y / 8;
            image->SetPixel24(x, y, {uint8_t(40 + 50 * (bx % 4)), uint8_t(30 + 40 * (by % 5)),
                                     uint8_t(220 - 60 * ((bx + by) % 3))});
        }
    }
    return image;
}

// Quality and subsampling are set before `setup` runs, so a setup may override either; the bytes
// are returned even when the write aborted, the check below recording that failure without
// stopping the test.
Bytes Encode(TImageBuffer& image, const std::function<void(TImageParams&)>& setup = {}) {
    TImageParams params;
    params.JpegQuality = 100;
    params.JpegChromaSubsampling = 2;  // 1 x 1
    if (setup) setup(params);
    Progress progress;
    TMemoryStream stream;
    WriteJpegStream(stream, image, params, progress.rec);
    EXPECT_FALSE(progress.aborting);
    return stream.Bytes();
}

// `rows` keeps ReadJpegStream's return value, which the tests compare with the frame height, with
// maxRows and with 0 for a parameters-only read.
struct Decoded {
    std::unique_ptr<TImageBuffer> image = std::make_unique<TImageBuffer>();
    TImageParams params;
    bool aborted = false;
    int rows = 0;
};

// The defaults give a full RGB decode; the tests set single fields with designated initializers,
// which must follow this declaration order.
struct ReadOptions {
    bool native = false;
    bool paramsOnly = false;
    bool invertCmyk = false;
    int maxRows = -1;
    std::function<void(TImageParams&)> setup;
};

// `setup` runs on the same params the reader then fills, so a wanted size, a scale or a colour
// space set there is input to the read, and afterwards the record holds what the reader found.
std::unique_ptr<Decoded> Decode(const Bytes& file, const ReadOptions& options = {}) {
    auto d = std::make_unique<Decoded>();
    if (options.setup) options.setup(d->params);
    Progress progress;
    TMemoryStream stream(file.data(), file.size());
    // Only native, maxRows, invertCmyk and paramsOnly vary between tests; the other positional
    // flags stay as here in every Decode.
    d->rows = ReadJpegStream(stream, nullptr, *d->image, options.native, options.maxRows, true,
                             true, options.invertCmyk, true, false, options.paramsOnly,
                             progress.rec, d->params);
    // Failure is judged by this flag, taken after the call, since the reader reports errors
    // through Aborting here.
    d->aborted = progress.aborting;
    return d;
}

// A size mismatch is recorded as a failure, but only the overlapping area is compared, so the
// loops never read past either buffer.
int MaxDifference(const TImageBuffer& a, const TImageBuffer& b) {
    EXPECT_EQ(a.Width(), b.Width());
    EXPECT_EQ(a.Height(), b.Height());
    int worst = 0;
    for (int y = 0; y < std::min(a.Height(), b.Height()); ++y) {
        for (int x = 0; x < std::min(a.Width(), b.Width()); ++x) {
            TBGRTriple p = a.GetPixel24(x, y), q = b.GetPixel24(x, y);
            worst = std::max({worst, std::abs(p.rgbtRed - q.rgbtRed),
                              std::abs(p.rgbtGreen - q.rgbtGreen), std::abs(p.rgbtBlue - q.rgbtBlue)});
        }
    }
    return worst;
}

// Markers of a file in order, from SOI to SOS: code and payload.
struct FileMarker {
    uint8_t code;
    Bytes payload;
};
// Each segment is FF, code, a big-endian length that counts itself, then data. A 16-byte JFIF APP0
// at offset 2 gives a 14-byte payload from offset 6, and the next marker starts at 20.
std::vector<FileMarker> MarkersOf(const Bytes& file) {
    std::vector<FileMarker> out;
    size_t pos = 2;  // after SOI
    // The walk stops at SOS, where entropy-coded data follows with no length framing, and at any
    // byte that is not FF.
    while (pos + 4 <= file.size() && file[pos] == 0xFF && file[pos + 1] != 0xDA) {
        size_t length = (size_t(file[pos + 2]) << 8) | file[pos + 3];
        // A length below 2 would not move `pos` forward, and one running past the end would read
        // out of range; either ends the list.
        if (length < 2 || pos + 2 + length > file.size()) break;
        out.push_back({file[pos + 1], Bytes(file.begin() + long(pos + 4), file.begin() + long(pos + 2 + length))});
        pos += 2 + length;
    }
    return out;
}

// An empty prefix matches any marker with the code.
bool HasMarker(const Bytes& file, uint8_t code, const std::string& prefix) {
    for (const FileMarker& m : MarkersOf(file)) {
        if (m.code == code && m.payload.size() >= prefix.size() &&
            std::memcmp(m.payload.data(), prefix.data(), prefix.size()) == 0)
            return true;
    }
    return false;
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Encodes rows of R, G, B bytes with the library alone; `tables` receives a tables-only
// datastream and the image stream then omits its tables (JPEG in TIFF does this).
Bytes LibraryEncode(const std::vector<uint8_t>& rgb, int width, int height, Bytes* tables) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // libjpeg's standard error_exit ends the process, so this helper is only used on fixed, valid
    // input.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 100, TRUE);
    unsigned char* memory = nullptr;
    unsigned long size = 0;
    // jpeg_mem_dest allocates its buffer with malloc when handed a null pointer; resetting memory
    // and size makes the second destination start a fresh buffer after this one is freed.
    if (tables) {
        jpeg_mem_dest(&c, &memory, &size);
        jpeg_write_tables(&c);
        tables->assign(memory, memory + size);
        std::free(memory);
        memory = nullptr;
        size = 0;
    }
    jpeg_mem_dest(&c, &memory, &size);
    jpeg_start_compress(&c, tables ? FALSE : TRUE);
    for (int y = 0; y < height; ++y) {
        // JSAMPROW is not const; the library only reads the row.
        JSAMPROW row = const_cast<uint8_t*>(&rgb[size_t(y) * size_t(width) * 3]);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    Bytes out(memory, memory + size);
    std::free(memory);
    jpeg_destroy_compress(&c);
    return out;
}

// The library's own decode of a file into R, G, B rows.
std::vector<uint8_t> LibraryDecodeRgb(const Bytes& file) {
    // The output colour space is set after jpeg_read_header, so the library converts whatever the
    // file stores into RGB; this decode shares nothing with the reader under test.
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, file.data(), file.size());
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    std::vector<uint8_t> rgb(size_t(d.output_width) * d.output_height * 3);
    while (d.output_scanline < d.output_height) {
        // Rows are read one at a time at output_scanline, which jpeg_read_scanlines advances.
        JSAMPROW row = &rgb[size_t(d.output_scanline) * d.output_width * 3];
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return rgb;
}

// ---------------------------------------------------------------- scale choice

TEST(JpegReader, ScaleChoiceDecodesTheLargestReductionThatCoversTheWantedSize) {
    // Built once per process; a flat 4000 x 3000 image at quality 50 keeps the file small, and the
    // test needs only its frame size.
    static const Bytes file = [] {
        TImageBuffer flat(4000, 3000, pf24RGB);
        flat.Fill(128);
        return Encode(flat, [](TImageParams& p) { p.JpegQuality = 50; });
    }();
    struct Case {
        uint8_t scale;
        int wantedWidth, wantedHeight;
        int width, height, denominator;
    };
    // With JpegScale 0 the reader picks the largest denominator of 8, 4, 2, 1 whose result still
    // covers the wanted width and height. For 1100 x 600, 1/4 gives 1000 x 750, too narrow, so 1/2
    // gives 2000 x 1500. JpegScale 1 to 4 fix the denominator at 1, 2, 4, 8.
    const Case cases[] = {
        {0, 800, 600, 1000, 750, 4},     // 1/8 gives 500 x 375: too small
        {0, 1100, 600, 2000, 1500, 2},   // 1/4 gives 1000 wide: too narrow
        {0, 4001, 1, 4000, 3000, 1},     // nothing smaller covers 4001
        {0, 500, 375, 500, 375, 8},      // exactly covered at 1/8
        {0, 0, 0, 4000, 3000, 1},        // no wanted size
        {1, 800, 600, 4000, 3000, 1},    // full size asked
        {2, 0, 0, 2000, 1500, 2},
        {3, 0, 0, 1000, 750, 4},
        {4, 0, 0, 500, 375, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "JpegScale " << int(c.scale) << " wanted "
                                        << c.wantedWidth << "x" << c.wantedHeight);
        // The lambda captures `c` by reference, and Decode calls it before returning, while `c` is
        // still live.
        auto d = Decode(file, {.setup = [&](TImageParams& p) {
                                   p.JpegScale = c.scale;
                                   p.Width = c.wantedWidth;
                                   p.Height = c.wantedHeight;
                               }});
        EXPECT_FALSE(d->aborted);
        EXPECT_EQ(d->params.JpegScaleUsed, c.denominator);
        EXPECT_EQ(d->params.Width, c.width);
        EXPECT_EQ(d->params.Height, c.height);
        EXPECT_EQ(d->image->Width(), c.width);
        EXPECT_EQ(d->image->Height(), c.height);
        EXPECT_EQ(d->params.OriginalWidth, 4000);
        EXPECT_EQ(d->params.OriginalHeight, 3000);
        // The returned row count is the scaled height, not the file's.
        EXPECT_EQ(d->rows, c.height);
    }
}

TEST(JpegReader, TablesStreamSuppliesTheTablesOfAnAbbreviatedImage) {
    const int width = 24, height = 16;
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    // A repeating byte ramp (i * 7 mod 256), so the abbreviated and complete streams code the same
    // data with the same tables.
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 7);
    Bytes tables;
    Bytes image = LibraryEncode(rgb, width, height, &tables);
    Bytes complete = LibraryEncode(rgb, width, height, nullptr);

    auto expected = Decode(complete);
    ASSERT_FALSE(expected->aborted);
    TImageBuffer decoded;
    TImageParams params;
    Progress progress;
    TMemoryStream tablesStream(tables.data(), tables.size());
    TMemoryStream imageStream(image.data(), image.size());
    int rows = ReadJpegStream(imageStream, &tablesStream, decoded, false, -1, false, true, false,
                              false, false, false, progress.rec, params);
    EXPECT_FALSE(progress.aborting);
    EXPECT_EQ(rows, height);
    // Both decodes use the same tables and the same coefficients, so the pixels must match
    // exactly, not just closely.
    EXPECT_EQ(MaxDifference(decoded, *expected->image), 0);

    auto without = Decode(image);  // no quantization tables: the library refuses
    EXPECT_TRUE(without->aborted);
}

TEST(JpegReader, ParamsOnlyRecordsTheFileWithoutDecoding) {
    // Progressive with a requested scale of 2: the record must still report the file's real size
    // and its mode without any decode.
    auto picture = BlockPicture(40, 24);
    Bytes file = Encode(*picture, [](TImageParams& p) { p.JpegProgressive = true; });
    auto d = Decode(file, {.paramsOnly = true, .setup = [](TImageParams& p) {
                               p.JpegScale = 2;
                           }});
    EXPECT_FALSE(d->aborted);
    EXPECT_EQ(d->rows, 0);
    EXPECT_TRUE(d->image->IsEmpty());
    EXPECT_EQ(d->params.Width, 40);  // the file's size, not the scaled one
    EXPECT_EQ(d->params.Height, 24);
    EXPECT_EQ(d->params.JpegScaleUsed, 2);
    EXPECT_TRUE(d->params.JpegProgressive);
    // Three samples per pixel, from the frame's component count.
    EXPECT_EQ(d->params.SamplesPerPixel, 3);
}

// ---------------------------------------------------------------- colour spaces

TEST(JpegWriter, EachColourSpaceCarriesItsHeadersAndReadsBack) {
    // colorSpace is the JpegColorSpace code: 0 RGB, 1 grey, 2 YCbCr, 3 CMYK, 4 YCbCrK, as the case
    // comments and the tests below use them.
    struct Case {
        uint8_t colorSpace;
        bool jfif, adobe;
        int components, samplesPerPixel;
    };
    const Case cases[] = {
        {0, false, true, 3, 3},  // RGB: Adobe marker, no JFIF header
        {1, true, false, 1, 1},
        {2, true, false, 3, 3},
        {3, true, true, 4, 4},   // CMYK: both headers
        {4, false, true, 4, 4},  // YCbCrK: the library's choice, Adobe only
    };
    auto picture = BlockPicture(32, 16);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "JpegColorSpace " << int(c.colorSpace));
        Bytes file = Encode(*picture, [&](TImageParams& p) { p.JpegColorSpace = c.colorSpace; });
        std::vector<FileMarker> markers = MarkersOf(file);
        ASSERT_FALSE(markers.empty());
        // The NUL is part of the prefix, so an APP0 that is not a JFIF header, such as a JFXX one,
        // does not match.
        EXPECT_EQ(HasMarker(file, 0xE0, std::string("JFIF\0", 5)), c.jfif);
        EXPECT_EQ(HasMarker(file, 0xEE, "Adobe"), c.adobe);
        if (c.jfif) {
            EXPECT_EQ(markers[0].code, 0xE0);  // the JFIF header comes first
        }
        // Stays -1 when no SOF0 is found, which fails the check below.
        int components = -1;
        for (const FileMarker& m : markers) {
            if (m.code == 0xC0) components = m.payload[5];  // SOF0: P, Y, X, Nf
        }
        EXPECT_EQ(components, c.components);

        // A code of 9 set beforehand shows the reader overwrites JpegColorSpace with the file's
        // own space instead of leaving the input.
        auto d = Decode(file, {.setup = [](TImageParams& p) { p.JpegColorSpace = 9; }});
        EXPECT_FALSE(d->aborted);
        EXPECT_EQ(d->params.JpegColorSpace, c.colorSpace);
        EXPECT_EQ(d->params.SamplesPerPixel, c.samplesPerPixel);
        // Every colour space loads into pf24RGB when native is off.
        EXPECT_EQ(d->image->PixelFormat(), pf24RGB);
    }
}

TEST(JpegReader, RgbAndYCbCrEncodingsOfOnePictureLoadAlike) {
    auto picture = BlockPicture(48, 32);
    // Colour space 0 stores RGB without a YCbCr transform, so the library alone can check which
    // channel is red.
    Bytes rgbFile = Encode(*picture, [](TImageParams& p) { p.JpegColorSpace = 0; });
    // The library alone sees red where the buffer had red: no swap on the way in.
    std::vector<uint8_t> plain = LibraryDecodeRgb(rgbFile);
    EXPECT_NEAR(plain[0], picture->GetPixel24(0, 0).rgbtRed, 2);
    EXPECT_NEAR(plain[2], picture->GetPixel24(0, 0).rgbtBlue, 2);
    auto rgb = Decode(rgbFile);
    auto ycc = Decode(Encode(*picture, [](TImageParams& p) { p.JpegColorSpace = 2; }));
    EXPECT_EQ(rgb->params.JpegColorSpace, 0);
    EXPECT_EQ(ycc->params.JpegColorSpace, 2);
    // Only the YCbCr rounding separates them; a red/blue swap would be off by 100 or more.
    EXPECT_LE(MaxDifference(*rgb->image, *ycc->image), 3);
    EXPECT_LE(MaxDifference(*rgb->image, *picture), 2);
}

TEST(JpegReader, GreyLoadsAsEqualChannelsOrAsNativeGrey) {
    auto picture = BlockPicture(24, 16);
    Bytes file = Encode(*picture, [](TImageParams& p) { p.JpegColorSpace = 1; });
    // The default load widens grey to equal RGB channels; native keeps one byte per pixel.
    auto rgb = Decode(file);
    auto grey = Decode(file, {.native = true});
    EXPECT_EQ(rgb->params.SamplesPerPixel, 1);
    EXPECT_EQ(rgb->params.JpegColorSpace, 1);
    ASSERT_EQ(rgb->image->PixelFormat(), pf24RGB);
    ASSERT_EQ(grey->image->PixelFormat(), pf8g);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 24; ++x) {
            TBGRTriple p = rgb->image->GetPixel24(x, y);
            uint8_t g = grey->image->GetPixel8(x, y);
            // The whole triple is compared, so the default load's grey must equal the native byte
            // in every channel.
            ASSERT_EQ(p, (TBGRTriple{g, g, g})) << x << "," << y;
            // The library's own luma weights (ITU-R BT.601) make the grey file.
            TBGRTriple c = picture->GetPixel24(x, y);
            // Block (0, 0) is red 40, green 30, blue 220: 0.299 x 40 + 0.587 x 30 + 0.114 x 220 =
            // 54.65, so its grey level is about 55.
            ASSERT_NEAR(g, 0.299 * c.rgbtRed + 0.587 * c.rgbtGreen + 0.114 * c.rgbtBlue, 3)
                << x << "," << y;
        }
    }
}

TEST(JpegReader, CmykRowsAreNativeOrConvertedByTheCmykRules) {
    auto picture = BlockPicture(16, 16);
    // CMYK and YCbCrK both load as pfCMYK in native mode, so both go through the same conversion.
    for (uint8_t colorSpace : {3, 4}) {
        SCOPED_TRACE(int(colorSpace));
        Bytes file = Encode(*picture, [&](TImageParams& p) { p.JpegColorSpace = colorSpace; });
        auto native = Decode(file, {.native = true});
        auto rgb = Decode(file);
        auto inverted = Decode(file, {.invertCmyk = true});
        ASSERT_EQ(native->image->PixelFormat(), pfCMYK);
        ASSERT_EQ(rgb->image->PixelFormat(), pf24RGB);
        for (int y = 0; y < 16; ++y) {
            const uint8_t* k = native->image->RowPointer(y);
            for (int x = 0; x < 16; ++x, k += 4) {
                // Exact equality, with no tolerance: the default load must give CMYKToRGB of the
                // very bytes the native load stores, and invertCmyk must apply the same conversion
                // to each byte's complement.
                ASSERT_EQ(rgb->image->GetPixel24(x, y), CMYKToRGB(k[0], k[1], k[2], k[3]));
                ASSERT_EQ(inverted->image->GetPixel24(x, y),
                          CMYKToRGB(uint8_t(~k[0]), uint8_t(~k[1]), uint8_t(~k[2]), uint8_t(~k[3])));
            }
        }
        // The stored bytes are the writer's own CMYK of the picture, give or take the coding.
        TCMYKBytes expected = RGBToCMYK(picture->GetPixel24(3, 3).rgbtRed,
                                        picture->GetPixel24(3, 3).rgbtGreen,
                                        picture->GetPixel24(3, 3).rgbtBlue);
        // Four bytes per pfCMYK pixel, so pixel 3 of row 3 starts 12 bytes in.
        const uint8_t* k = native->image->RowPointer(3) + 3 * 4;
        EXPECT_NEAR(k[0], expected.c, 3);
        EXPECT_NEAR(k[3], expected.k, 3);
    }
}

TEST(JpegWriter, NonRgbBuffersAreWrittenFromAWorkingCopy) {
    // A grey ramp of x * 16: pixel 15 holds 240 and pixel 1 holds 16, checked after the round trip
    // within 2 levels.
    TImageBuffer grey(16, 8, pf8g);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) grey.SetPixel8(x, y, uint8_t(x * 16));
    Bytes file = Encode(grey);
    EXPECT_EQ(grey.PixelFormat(), pf8g);  // the caller's buffer is left as it was
    auto d = Decode(file);
    EXPECT_FALSE(d->aborted);
    EXPECT_NEAR(d->image->GetPixel24(15, 7).rgbtGreen, 240, 2);
    EXPECT_NEAR(d->image->GetPixel24(1, 0).rgbtRed, 16, 2);
}

// ---------------------------------------------------------------- density

TEST(JpegReader, JfifDensityGivesDotsPerInch) {
    // Unit 2 is per centimetre and converts by round(v x 2.54): 40 gives 101.6, so 102; 80 gives
    // 203.2, so 203.
    struct Case {
        uint8_t unit;
        uint16_t x, y;
        int dpiX, dpiY;
    };
    const Case cases[] = {
        {2, 118, 118, 300, 300},  // round(118 x 2.54) = 300
        {2, 40, 80, 102, 203},
        {1, 72, 96, 72, 96},      // dots per inch as they stand
        {0, 1, 2, 1, 2},          // an aspect ratio, taken as it stands
    };
    auto picture = BlockPicture(8, 8);
    Bytes file = Encode(*picture);
    // JFIF APP0 right after SOI: FF E0, length, "JFIF\0", version (2), then at byte 13
    // the unit and at 14 and 16 the big-endian X and Y densities.
    ASSERT_EQ(std::memcmp(&file[6], "JFIF", 4), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "unit " << int(c.unit) << " " << c.x << "x" << c.y);
        // Only the unit and density bytes change, so the rest of the file decodes as before.
        Bytes patched = file;
        patched[13] = c.unit;
        patched[14] = uint8_t(c.x >> 8), patched[15] = uint8_t(c.x);
        patched[16] = uint8_t(c.y >> 8), patched[17] = uint8_t(c.y);
        auto d = Decode(patched);
        EXPECT_EQ(d->params.DpiX, c.dpiX);
        EXPECT_EQ(d->params.DpiY, c.dpiY);
    }
}

TEST(JpegWriter, DensityIsWrittenInDotsPerInchWith300ForZero) {
    auto picture = BlockPicture(8, 8);
    struct Case {
        int dpiX, dpiY;
        uint16_t x, y;
    };
    // A dpi of 0 writes 300 in both directions; other values are written as given, in inches.
    for (const Case& c : {Case{0, 0, 300, 300}, Case{72, 150, 72, 150}}) {
        Bytes file = Encode(*picture, [&](TImageParams& p) {
            p.DpiX = c.dpiX;
            p.DpiY = c.dpiY;
        });
        EXPECT_EQ(file[13], 1);  // dots per inch
        EXPECT_EQ((file[14] << 8) | file[15], c.x);
        EXPECT_EQ((file[16] << 8) | file[17], c.y);
    }
}

// ---------------------------------------------------------------- markers

TEST(JpegMarkers, LaterApp0IsKeptAndWrittenAfterTheNewJfifHeader) {
    auto picture = BlockPicture(8, 8);
    // The string holds a NUL, so its length is given explicitly.
    Bytes jfxx = ToBytes(std::string("JFXX\0\x10", 6));
    // The COM marker is added before the JFXX APP0 but written after it; the writer orders the
    // list, as the Sort test shows, and puts its own JFIF header first.
    Bytes file = Encode(*picture, [&](TImageParams& p) {
        p.JpegMarkers.Add(0xFE, "note", 4);
        p.JpegMarkers.Add(0xE0, jfxx.data(), jfxx.size());
    });
    std::vector<FileMarker> markers = MarkersOf(file);
    ASSERT_GE(markers.size(), 3u);
    EXPECT_EQ(markers[0].code, 0xE0);
    EXPECT_EQ(std::memcmp(markers[0].payload.data(), "JFIF", 4), 0);
    EXPECT_EQ(markers[1].code, 0xE0);
    EXPECT_EQ(markers[1].payload, jfxx);

    auto d = Decode(file);
    ASSERT_EQ(d->params.JpegMarkers.Count(), 2);  // the JFIF header is not kept
    EXPECT_EQ(d->params.JpegMarkers.CodeAt(0), 0xE0);
    EXPECT_EQ(Bytes(d->params.JpegMarkers.PayloadAt(0).begin(), d->params.JpegMarkers.PayloadAt(0).end()), jfxx);
    EXPECT_EQ(d->params.JpegMarkers.CodeAt(1), 0xFE);
}

// A 12-byte signature ending in NUL, then the sequence number at byte 12 and the chunk count at
// byte 13; the tests read byte 12 to check the order.
Bytes IccChunk(uint8_t sequence, uint8_t count, const std::string& body) {
    return test::ByteBuilder().Text(std::string("ICC_PROFILE\0", 12)).U8(sequence).U8(count).Text(body).Bytes();
}

// Markers are added out of order: COM first, chunk 2 before chunk 1, XMP before EXIF. Sort must
// leave them in ascending code order, EXIF first among the APP1 markers and ICC chunks by sequence
// number.
TEST(JpegMarkers, SortPutsIccChunksInSequenceAndExifFirstAmongApp1) {
    TMarkerList list;
    Bytes xmp = ToBytes(std::string(kXmpSignature, kXmpSignatureLength) + "<x/>");
    Bytes exif = ToBytes(std::string("Exif\0\0MM", 8));
    Bytes icc2 = IccChunk(2, 2, "second"), icc1 = IccChunk(1, 2, "first");
    list.Add(0xFE, "c", 1);
    list.Add(0xE2, icc2.data(), icc2.size());
    list.Add(0xE1, xmp.data(), xmp.size());
    list.Add(0xEE, "Adobe", 5);
    list.Add(0xE2, icc1.data(), icc1.size());
    list.Add(0xE1, exif.data(), exif.size());
    list.Sort();
    ASSERT_EQ(list.Count(), 6);
    const uint8_t codes[] = {0xE1, 0xE1, 0xE2, 0xE2, 0xEE, 0xFE};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(list.CodeAt(i), codes[i]) << i;
    EXPECT_EQ(std::memcmp(list.DataAt(0), "Exif", 4), 0);
    EXPECT_EQ(list.DataAt(2)[12], 1);
    EXPECT_EQ(list.DataAt(3)[12], 2);
}

// An EXIF payload whose first directory has `entries` 12-byte entries, each (tag, type,
// first 16 bits of the value), in the byte order given.
Bytes ExifPayload(bool little, std::vector<std::array<uint16_t, 3>> entries, uint32_t ifd = 8) {
    test::ByteBuilder b;
    b.Text(std::string("Exif\0\0", 6)).Text(little ? "II" : "MM").U16(little, 42).U32(little, ifd);
    b.U16(little, uint16_t(entries.size()));
    for (const auto& [tag, type, value] : entries)
        b.U16(little, tag).U16(little, type).U32(little, 1).U16(little, value).U16(little, 0);
    return b.U32(little, 0).Bytes();
}

// `bytes` is taken by value, so the caller's payload stays whole.
Bytes Cut(Bytes bytes, size_t size) {
    bytes.resize(size);
    return bytes;
}

// The orientation of the first EXIF marker's first directory; a directory the reader
// cannot reach leaves the default, 1.
TEST(JpegExif, OrientationOfTheFirstDirectory) {
    struct Case {
        const char* name;
        Bytes payload;
        int orientation;
    };
    // Cases: orientation 9 lies outside 1 to 8 and leaves 1. A cut at 20 falls inside the first
    // entry, which starts at 6 + 8 + 2 = 16. A directory offset of 4000 points past the payload.
    const Case cases[] = {
        {"little-endian", ExifPayload(true, {{0x010F, 2, 0}, {0x0112, 3, 6}}), 6},
        {"big-endian", ExifPayload(false, {{0x0112, 3, 8}}), 8},
        {"no tag", ExifPayload(true, {{0x010F, 2, 0}}), 1},
        {"out of range", ExifPayload(true, {{0x0112, 3, 9}}), 1},
        {"a LONG", ExifPayload(true, {{0x0112, 4, 6}}), 6},
        {"directory past the end", ExifPayload(true, {{0x0112, 3, 6}}, 4000), 1},
        {"cut in the directory", Cut(ExifPayload(true, {{0x0112, 3, 6}}), 20), 1},
        {"no byte order", ToBytes(std::string("Exif\0\0XX*\0\x08\0\0\0", 14)), 1},
    };
    for (const Case& c : cases) {
        TImageParams params;
        params.JpegMarkers.Add(0xE1, c.payload.data(), c.payload.size());
        ReadExifBlock(params, nullptr);
        EXPECT_EQ(params.TiffOrientation, c.orientation) << c.name;
        // HasExif follows from the EXIF APP1 being present, even when nothing in it could be read.
        EXPECT_TRUE(params.HasExif) << c.name;
    }
    // Only an EXIF APP1 counts, the first one.
    TImageParams params;
    const Bytes six = ExifPayload(true, {{0x0112, 3, 6}}), three = ExifPayload(true, {{0x0112, 3, 3}});
    params.JpegMarkers.Add(0xE2, six.data(), six.size());
    // An APP2 with EXIF bytes is not an EXIF block, so HasExif stays false.
    ReadExifBlock(params, nullptr);
    EXPECT_FALSE(params.HasExif);
    EXPECT_EQ(params.TiffOrientation, 1);
    params.JpegMarkers.Add(0xE1, three.data(), three.size());
    // The orientation-3 block is added first, and it is the one that counts.
    params.JpegMarkers.Add(0xE1, six.data(), six.size());
    ReadExifBlock(params, nullptr);
    EXPECT_EQ(params.TiffOrientation, 3);
}

TEST(JpegMarkers, IccChunksAreWrittenInSequenceAndJoinedOnRead) {
    auto picture = BlockPicture(8, 8);
    Bytes icc2 = IccChunk(2, 2, "-tail"), icc1 = IccChunk(1, 2, "head");
    Bytes file = Encode(*picture, [&](TImageParams& p) {
        p.JpegColorSpace = 0;                   // the library writes its Adobe marker...
        p.JpegMarkers.Add(0xEE, "Adobe!", 6);   // ...and a kept one is not written again
        p.JpegMarkers.Add(0xE2, icc2.data(), icc2.size());
        p.JpegMarkers.Add(0xE2, icc1.data(), icc1.size());
    });
    int adobe = 0;
    // The library's Adobe marker and the kept one would make two; only one may appear.
    for (const FileMarker& m : MarkersOf(file)) adobe += m.code == 0xEE;
    EXPECT_EQ(adobe, 1);
    auto d = Decode(file);
    // Chunks are added 2 then 1; the profile is joined in sequence order, so "head" comes before
    // "-tail".
    EXPECT_EQ(d->params.IccProfile, ToBytes("head-tail"));
    const TMarkerList& kept = d->params.JpegMarkers;
    // IndexOf gives the first index with the code, or -1 when there is none.
    const int first = kept.IndexOf(0xE2);
    ASSERT_GE(first, 0);
    ASSERT_LT(first + 1, kept.Count());
    EXPECT_EQ(kept.DataAt(first)[12], 1);
    EXPECT_EQ(kept.CodeAt(first + 1), 0xE2);
    EXPECT_EQ(kept.DataAt(first + 1)[12], 2);
}

// A Photoshop APP13 block with a resolution resource and an IPTC resource.
Bytes PhotoshopBlock(const Bytes& iim) {
    test::ByteBuilder b;
    b.Text(std::string("Photoshop 3.0\0", 14));
    b.Text("8BIM").Be16(0x03ED).Be16(0).Be32(16);       // resolution, empty name, 16 bytes
    b.Be32(72u << 16).Be16(1).Be16(2).Be32(72u << 16).Be16(1).Be16(2);
    b.Text("8BIM").Be16(0x0404).U8(3).Text("abc").Be32(uint32_t(iim.size()));  // odd name: no pad
    b.Append(iim);
    // Data of odd length gets one pad byte, so any resource after it would start at an even
    // offset.
    if (iim.size() & 1) b.U8(0);
    return b.Bytes();
}

TEST(JpegMetadata, IptcAndXmpAreReadFromTheirMarkers) {
    // Each IIM dataset is 0x1C, record number, dataset number, a big-endian 16-bit length, then
    // the data.
    Bytes iim = test::ByteBuilder().U8(0x1C).U8(2).U8(5).Be16(5).Text("Title")
                    .U8(0x1C).U8(2).U8(120).Be16(3).Text("Cap").Bytes();
    Bytes app13 = PhotoshopBlock(iim);
    Bytes xmp = ToBytes(std::string(kXmpSignature, kXmpSignatureLength) + "<x:xmpmeta/>");
    auto picture = BlockPicture(8, 8);
    Bytes file = Encode(*picture, [&](TImageParams& p) {
        p.JpegMarkers.Add(0xED, app13.data(), app13.size());
        p.JpegMarkers.Add(0xE1, xmp.data(), xmp.size());
    });
    auto d = Decode(file);
    ASSERT_EQ(d->params.IptcList.Count(), 2);
    EXPECT_EQ(d->params.IptcList.At(0), (TIptcInfo{2, 5, ToBytes("Title")}));
    EXPECT_EQ(d->params.IptcList.At(1), (TIptcInfo{2, 120, ToBytes("Cap")}));
    // A list just read from the file is unmodified; an Add, as in the next test, marks it changed,
    // and PrepareJpegMarkers then rebuilds the block.
    EXPECT_FALSE(d->params.IptcList.Modified());
    // XmpText holds the payload after the XMP signature.
    EXPECT_EQ(d->params.XmpText, "<x:xmpmeta/>");
}

TEST(JpegMetadata, SavePreparationUpdatesResolutionAndRebuildsIptcAndXmp) {
    Bytes iim = test::ByteBuilder().U8(0x1C).U8(2).U8(5).Be16(2).Text("Hi").Bytes();
    Bytes app13 = PhotoshopBlock(iim);
    Bytes oldXmp = ToBytes(std::string(kXmpSignature, kXmpSignatureLength) + "old");
    TImageParams params;
    params.JpegMarkers.Add(0xED, app13.data(), app13.size());
    params.JpegMarkers.Add(0xE1, oldXmp.data(), oldXmp.size());
    params.DpiX = 200;
    params.DpiY = 150;
    params.XmpText = "new";
    // The record's dpi is written into the existing resolution resource, and the old XMP marker is
    // replaced by one built from XmpText.
    PrepareJpegMarkers(params);

    // Resolution resource data starts after signature (14), 8BIM, id, name (2), size (4).
    const int app13Index = params.JpegMarkers.IndexOf(0xED);
    ASSERT_GE(app13Index, 0);
    // 14 + 4 + 2 + 2 + 4 = 26 bytes into the payload.
    const uint8_t* r = params.JpegMarkers.DataAt(app13Index) + 14 + 4 + 2 + 2 + 4;
    const Bytes expected = test::ByteBuilder().Be32(200u << 16).Be16(1).Be16(1)
                               .Be32(150u << 16).Be16(1).Be16(1).Bytes();
    EXPECT_EQ(Bytes(r, r + 16), expected);
    // One XMP marker, the new one.
    int xmpCount = 0;
    for (int i = 0; i < params.JpegMarkers.Count(); ++i) {
        if (params.JpegMarkers.CodeAt(i) != 0xE1) continue;
        ++xmpCount;
        // Every APP1 left in the list must carry the new text after the signature.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(params.JpegMarkers.DataAt(i)) + kXmpSignatureLength, 3), "new");
    }
    EXPECT_EQ(xmpCount, 1);

    // A caller's change to the IPTC list replaces the whole Photoshop block.
    params.IptcList.Add(2, 25, std::string("key"));
    PrepareJpegMarkers(params);
    TIptcInfoList reread;
    TPhotoshopResource res;
    // `res` gives the IPTC resource's offset and size within the APP13 payload, so FromIim reads
    // just that span.
    ASSERT_TRUE(FindPhotoshopResource(params.JpegMarkers.PayloadAt(params.JpegMarkers.IndexOf(0xED)), 0x0404, res));
    reread.FromIim(params.JpegMarkers.PayloadAt(params.JpegMarkers.IndexOf(0xED)).subspan(res.Offset, res.Size));
    ASSERT_EQ(reread.Count(), 1);
    EXPECT_EQ(reread.At(0), (TIptcInfo{2, 25, ToBytes("key")}));

    // An emptied list removes the block.
    params.IptcList.Clear();
    PrepareJpegMarkers(params);
    EXPECT_EQ(params.JpegMarkers.IndexOf(0xED), -1);
}

TEST(JpegMetadata, IptcRecordsOfAnyLengthSurviveTheIimCoding) {
    TIptcInfoList list;
    // The record holds 40000 bytes, too long for a plain 16-bit length.
    Bytes big(40000, 'x');  // from 32768 bytes on the length takes the extended form
    list.Add(2, 5, std::string("short"));
    list.Add(2, 202, big);
    // An empty dataset must survive the coding too.
    list.Add(1, 90, Bytes{});
    Bytes iim = list.ToIim();
    // The first dataset takes a 5-byte header plus 5 bytes of data, so the second starts at 10 and
    // its length field at 13; 0x80 there is the high bit that marks the extended form.
    EXPECT_EQ(iim[3 + 2 + 5 + 3], 0x80);  // second dataset's length field
    TIptcInfoList back;
    back.FromIim(iim);
    ASSERT_EQ(back.Count(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(back.At(i), list.At(i));
    // A dataset whose length runs past the end stops the list there.
    Bytes cut(iim.begin(), iim.begin() + 10 + 6 + 100);
    back.FromIim(cut);
    EXPECT_EQ(back.Count(), 1);
}

// ---------------------------------------------------------------- errors and hostile input

TEST(JpegErrors, MessageTextShowsPlaceholdersAsQuestionMarks) {
    jpeg_error_mgr err;
    // Called only to fill `err`'s message table, which JpegMessageText reads.
    jpeg_std_error(&err);
    struct Case {
        int code;
        const char* text;
    };
    // libjpeg's printf-style placeholders, such as the precision number, come out as "?"; a code
    // outside the table, negative or too large, gives "Corrupted".
    const Case cases[] = {
        {JMSG_NOMESSAGE, "Bogus message code ?"},
        {JERR_BAD_PRECISION, "Unsupported JPEG data precision ?"},
        {JERR_IMAGE_TOO_BIG, "Maximum supported image dimension is ? pixels"},
        {JWRN_JPEG_EOF, "Premature end of JPEG file"},
        {JWRN_HIT_MARKER, "Corrupt JPEG data: premature end of data segment"},
        {JWRN_EXTRANEOUS_DATA, "Corrupt JPEG data: ? extraneous bytes before marker 0x?"},
        {-1, "Corrupted"},
        {100000, "Corrupted"},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::JpegMessageText(err, c.code), c.text) << c.code;
}

TEST(JpegWriter, LibraryErrorRaisesEJpegErrorWithTheMessageAndAborts) {
    // 70000 pixels is wider than libjpeg's largest supported dimension, so the library fails in
    // the writer's setup.
    TImageBuffer wide(70000, 1, pf24RGB);
    wide.Fill(0);
    TImageParams params;
    Progress progress;
    TMemoryStream stream;
    try {
        WriteJpegStream(stream, wide, params, progress.rec);
        FAIL() << "no EJpegError";
    } catch (const EJpegError& e) {
        // The library's failure leaves WriteJpegStream as an EJpegError that carries the message
        // text and the library's code, and Aborting is set as well.
        EXPECT_STREQ(e.what(), "Maximum supported image dimension is ? pixels");
        EXPECT_EQ(e.Code(), JERR_IMAGE_TOO_BIG);
    }
    EXPECT_TRUE(progress.aborting);
}

TEST(JpegWriter, EmptyBufferAndShortWritesSetAborting) {
    {
        TImageBuffer empty;
        TImageParams params;
        Progress progress;
        TMemoryStream stream;
        // An empty buffer sets Aborting and writes no byte.
        WriteJpegStream(stream, empty, params, progress.rec);
        EXPECT_TRUE(progress.aborting);
        EXPECT_EQ(stream.Size(), 0);
    }
    // A stream that takes only `limit` bytes, as a full disk does.
    class ShortStream : public TMemoryStream {
    public:
        // Write accepts only what still fits under `limit` and reports the count taken, so the
        // writer sees a short write instead of an error.
        explicit ShortStream(size_t limit) : m_limit(limit) {}
        size_t Write(const void* buffer, size_t count) override {
            // The inner min keeps the unsigned subtraction from wrapping once Size() has reached
            // the limit.
            size_t n = std::min(count, m_limit - std::min(m_limit, size_t(Size())));
            return TMemoryStream::Write(buffer, n);
        }

    private:
        size_t m_limit;
    };
    auto picture = BlockPicture(64, 64);
    const size_t full = Encode(*picture).size();
    for (size_t limit : {size_t(0), full - 1, size_t(70000)}) {
        // 70000: the first full 65536-byte buffer fits, the final partial one does not.
        auto big = BlockPicture(limit == 70000 ? 1024 : 64, limit == 70000 ? 512 : 64);
        TImageParams params;
        params.JpegQuality = 100;
        Progress progress;
        ShortStream stream(limit);
        // Whatever the limit, a short write must end in Aborting and no exception may escape.
        EXPECT_NO_THROW(WriteJpegStream(stream, *big, params, progress.rec));
        EXPECT_TRUE(progress.aborting) << limit;
    }
}

TEST(JpegReader, StartOfImageIsFoundWithin150Bytes) {
    auto picture = BlockPicture(8, 8);
    Bytes file = Encode(*picture);
    // Up to 149 bytes of leading junk are skipped; 150 or more gives an aborted read with no rows.
    for (size_t junk : {size_t(0), size_t(1), size_t(149), size_t(150), size_t(400)}) {
        Bytes padded(junk, 0);
        padded.insert(padded.end(), file.begin(), file.end());
        auto d = Decode(padded);
        EXPECT_EQ(d->aborted, junk >= 150) << junk;
        EXPECT_EQ(d->rows, junk >= 150 ? 0 : 8) << junk;
    }
}

TEST(JpegReader, EveryPrefixOfAFileEndsWithAbortingAndNothingWorse) {
    auto picture = BlockPicture(16, 32);
    for (bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "progressive" : "baseline");
        Bytes file = Encode(*picture, [&](TImageParams& p) {
            p.JpegProgressive = progressive;
            // A COM segment, so some prefixes also end inside a marker.
            p.JpegMarkers.Add(0xFE, "comment", 7);
        });
        auto whole = Decode(file);
        ASSERT_FALSE(whole->aborted);
        // Every shorter prefix, from the empty file on, must abort; the whole file is excluded
        // because it loads.
        for (size_t length = 0; length < file.size(); ++length) {
            Bytes prefix(file.begin(), file.begin() + long(length));
            auto d = Decode(prefix);
            ASSERT_TRUE(d->aborted) << length;
            // The count of rows never exceeds the frame's 32, however little data there is.
            ASSERT_LE(d->rows, 32) << length;
        }
    }
}

TEST(JpegReader, TruncatedBaselineKeepsTheRowsDecoded) {
    // Noise, so that the scan data and not the tables make up most of the file.
    TImageBuffer picture(16, 64, pf24RGB);
    uint32_t seed = 1;
    for (int y = 0; y < 64; ++y) {
        // A linear congruential sequence; the top byte of each state fills one sample.
        for (uint8_t& b : picture.Row(y)) b = uint8_t((seed = seed * 1103515245 + 12345) >> 24);
    }
    Bytes file = Encode(picture);
    auto whole = Decode(file);
    Bytes half(file.begin(), file.begin() + long(file.size() * 3 / 4));
    auto d = Decode(half);
    EXPECT_TRUE(d->aborted);
    EXPECT_GE(d->params.JpegWarningCount, 1);
    // Rows count to the frame's full 64 even though the data stops early; the rows after the data
    // ends hold whatever the reader filled in.
    ASSERT_EQ(d->rows, 64);
    // The top rows are all in the first three quarters of the data.
    for (int y = 0; y < 16; ++y) {
        ASSERT_EQ(std::memcmp(d->image->RowPointer(y), whole->image->RowPointer(y), 16 * 3), 0) << y;
    }
}

// A grey picture of one level, coded by the library alone with its standard tables:
// about six bits a block, near the fewest Huffman coding allows.
Bytes FlatGreyJpeg(int width, int height) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(height);
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    unsigned char* memory = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &memory, &size);
    jpeg_start_compress(&c, TRUE);
    // One constant row, passed again for every line.
    std::vector<uint8_t> level(size_t(width), 128);
    for (int y = 0; y < height; ++y) {
        JSAMPROW row = level.data();
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    Bytes out(memory, memory + size);
    std::free(memory);
    jpeg_destroy_compress(&c);
    return out;
}

// Where a marker's segment starts (its FF byte), from SOI on; the file's size when absent.
size_t SegmentOf(const Bytes& file, uint8_t code) {
    size_t pos = 2;
    while (pos + 4 <= file.size() && file[pos] == 0xFF && file[pos + 1] != code) {
        pos += 2 + ((size_t(file[pos + 2]) << 8) | file[pos + 3]);
    }
    // Returns the file's size when the walk runs off the end, so the callers' ASSERT_LT catches a
    // missing segment.
    return pos + 4 <= file.size() ? pos : file.size();
}

TEST(JpegReader, FrameLargerThanItsDataCouldCodeIsRefusedBeforeAnyAllocation) {
    for (bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "progressive" : "baseline");
        Bytes file = Encode(*BlockPicture(16, 16), [&](TImageParams& p) { p.JpegProgressive = progressive; });
        // The frame header claims 16000 x 16000 (768 MB of pixels, 12 million blocks); the
        // data stops 64 bytes after the first scan header.
        const size_t frame = SegmentOf(file, progressive ? 0xC2 : 0xC0);
        ASSERT_LT(frame, file.size());
        // From the FF byte: code at +1, length at +2, precision at +4, height at +5 and width at
        // +7, each big-endian; both become 16000.
        for (size_t field : {frame + 5, frame + 7}) {
            file[field] = 16000 >> 8;
            file[field + 1] = 16000 & 0xFF;
        }
        const size_t scan = SegmentOf(file, 0xDA);
        ASSERT_LT(scan, file.size());
        // Only the SOS segment and 64 bytes of scan data remain.
        file.resize(std::min(file.size(), scan + 2 + ((size_t(file[scan + 2]) << 8) | file[scan + 3]) + 64));

        std::unique_ptr<Decoded> d;
        // `peak` is checked only when it holds a value, so the test still runs where heap
        // measurement is not available.
        const auto peak = test::PeakHeapDuring([&] { d = Decode(file); });
        EXPECT_TRUE(d->aborted);
        EXPECT_TRUE(d->image->IsEmpty());
        if (peak) {
            // The limit is 4 MB, against the 768 MB that the claimed frame would need.
            EXPECT_LT(*peak, 4u << 20);
        }
        // Reading the parameters only still gives the size the file claims.
        auto params = Decode(file, {.paramsOnly = true});
        // A parameters-only read does not weigh the data, so it reports the claimed size without
        // aborting.
        EXPECT_FALSE(params->aborted);
        EXPECT_EQ(params->params.Width, 16000);
        EXPECT_EQ(params->params.Height, 16000);
    }

    // The rule weighs the data, not the size: 4096 x 4608 is above the size from which
    // it applies, and 294,912 blocks need 36,864 bytes at one bit each.
    const Bytes flat = FlatGreyJpeg(4096, 4608);
    // Both cuts below therefore truncate the file.
    ASSERT_GT(flat.size(), 100000u);
    auto whole = Decode(flat, {.native = true});
    EXPECT_FALSE(whole->aborted);
    EXPECT_EQ(whole->rows, 4608);
    // Cut where the rows it holds are still worth keeping: they are decoded.
    auto most = Decode(Bytes(flat.begin(), flat.begin() + 90000), {.native = true});
    EXPECT_TRUE(most->aborted);
    EXPECT_EQ(most->image->Height(), 4608);
    // Cut below what the blocks need: refused before the buffer is made.
    auto little = Decode(Bytes(flat.begin(), flat.begin() + 30000), {.native = true});
    EXPECT_TRUE(little->aborted);
    EXPECT_TRUE(little->image->IsEmpty());
}

TEST(JpegReader, WarningsAreCountedAndClearedByTheNextRead) {
    auto picture = BlockPicture(8, 8);
    Bytes file = Encode(*picture);
    // Three stray bytes before the DQT marker that follows the 20-byte JFIF header.
    ASSERT_EQ(file[20], 0xFF);
    ASSERT_EQ(file[21], 0xDB);
    Bytes junk = file;
    // Three bytes inserted before the FF DB give JWRN_EXTRANEOUS_DATA: one warning, and the read
    // does not abort.
    junk.insert(junk.begin() + 20, {1, 2, 3});
    auto d = Decode(junk);
    EXPECT_FALSE(d->aborted);
    EXPECT_EQ(d->params.JpegWarningCount, 1);
    EXPECT_EQ(d->params.JpegWarningCode, JWRN_EXTRANEOUS_DATA);

    Progress progress;
    TMemoryStream clean(file.data(), file.size());
    // The same image and params are reused, so the clean read must clear the warning count and
    // code rather than add to them.
    ReadJpegStream(clean, nullptr, *d->image, false, -1, true, true, false, true, false, false,
                   progress.rec, d->params);
    EXPECT_EQ(d->params.JpegWarningCount, 0);
    EXPECT_EQ(d->params.JpegWarningCode, 0);
}

TEST(JpegReader, AbortingAndMaxRowsStopTheRows) {
    auto picture = BlockPicture(8, 40);
    Bytes file = Encode(*picture);
    // maxRows stops at 10 rows and is not an abort.
    auto limited = Decode(file, {.maxRows = 10});
    EXPECT_EQ(limited->rows, 10);
    EXPECT_FALSE(limited->aborted);

    TImageBuffer image;
    TImageParams params;
    Progress progress;
    int calls = 0;
    // The reader stops with the rows decoded so far once it sees the flag set by the callback.
    progress.rec.fOnProgress = [&](void*, int percent) {
        ++calls;
        if (percent >= 25) progress.aborting = true;  // a Cancel from another thread
    };
    TMemoryStream stream(file.data(), file.size());
    int rows = ReadJpegStream(stream, nullptr, image, false, -1, true, true, false, true, false,
                              false, progress.rec, params);
    EXPECT_EQ(rows, 10);  // row 10 of 40 reports 25 %
    EXPECT_GT(calls, 0);
}

// ---------------------------------------------------------------- through the frame

TEST(JpegFrame, SaveAndLoadThroughTheFrameKeepMarkersAndScale) {
    test::TempDir dir;
    const auto path = dir / "picture.jpg";
    {
        TImageIO io;
        // Palette entry 0 is given as blue 10, green 200, red 30, in TBGRTriple order, as the
        // checks below read it back.
        io.IOBitmap()->Allocate(64, 48, pf8p);  // a palette buffer crosses as pf24RGB
        io.IOBitmap()->Fill(0);
        io.IOBitmap()->PaletteEntry(0, {10, 200, 30});
        io.Params().JpegMarkers.Add(0xFE, "kept", 4);
        io.Params().SetDpiX(96);
        io.Params().SetDpiY(96);
        io.SaveJpegFile(path);
        EXPECT_FALSE(io.Aborting);
        EXPECT_EQ(io.Params().FileType, ftJPEG);
    }
    TImageIO io;
    io.Params().JpegScale = 0;
    io.Params().Width = 30;
    io.Params().Height = 20;
    // With JpegScale 0 and a wanted 30 x 20, 1/4 gives 16 x 12, too small, and 1/2 gives 32 x 24,
    // so JpegScaleUsed is 2.
    io.LoadFile(path);
    ASSERT_FALSE(io.Aborting);
    EXPECT_EQ(io.Params().FileType, ftJPEG);
    EXPECT_EQ(io.Params().JpegScaleUsed, 2);
    EXPECT_EQ(io.IOBitmap()->Width(), 32);
    EXPECT_EQ(io.IOBitmap()->Height(), 24);
    EXPECT_EQ(io.Params().DpiX, 96);
    TBGRTriple c = io.IOBitmap()->GetPixel24(5, 5);
    EXPECT_NEAR(c.rgbtBlue, 10, 3);
    EXPECT_NEAR(c.rgbtGreen, 200, 3);
    EXPECT_NEAR(c.rgbtRed, 30, 3);
    // Only the COM marker is kept; the JFIF header the writer made is not.
    ASSERT_EQ(io.Params().JpegMarkers.Count(), 1);
    EXPECT_EQ(io.Params().JpegMarkers.CodeAt(0), 0xFE);

    // Reading the parameters gives the file's 64 x 48, not the 32 x 24 of the scaled load.
    io.ReadFileParams(path);
    EXPECT_EQ(io.Params().FileType, ftJPEG);
    EXPECT_EQ(io.Params().Width, 64);
    EXPECT_EQ(io.Params().Height, 48);

    // A second load leaves nothing of the first file's markers and metadata.
    TImageBuffer plain(8, 8, pf24RGB);
    plain.Fill(50);
    Bytes bare = Encode(plain);
    // Metadata left in the record from earlier use must not survive a new load.
    io.Params().XmpText = "left over";
    TMemoryStream stream(bare.data(), bare.size());
    io.LoadJpegStream(stream);
    EXPECT_FALSE(io.Aborting);
    EXPECT_EQ(io.Params().JpegMarkers.Count(), 0);
    EXPECT_TRUE(io.Params().XmpText.empty());
}

}  // namespace
}  // namespace morvane
