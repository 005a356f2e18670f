// The EXIF block of JPEG files: read into the record (fields, thumbnail, resolution,
// orientation), rebuilt on every save, the thumbnail loaded instead of the image, and a
// block that does not fit or cannot be read.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "bytebuilder.h"
#include "codecs/jpeg/jpegcodec.h"
#include "codecs/jpeg/jpegexif.h"
#include "codecs/jpeg/jpegmarkers.h"
#include "codecs/tiff/exiftags.h"
#include "codecs/tiff/tifftags.h"
#include "imagebuffer.h"
#include "ioframe.h"
#include "streams.h"
#include "tempdir.h"
#include "tiffbuilder.h"

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;
using test::TiffBuilder;

struct Progress {
    std::atomic<bool> aborting{false};
    TProgressRec rec;
    Progress() { rec.Aborting = &aborting; }
};

// Each 8 x 8 block its own colour, so that a turn or a lost thumbnail shows.
std::unique_ptr<TImageBuffer> Picture(int width, int height, int seed = 0) {
    auto image = std::make_unique<TImageBuffer>(width, height, pf24RGB);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int bx = x / 8 + seed, by = y / 8;
            image->SetPixel24(x, y, {uint8_t(40 + 50 * (bx % 4)), uint8_t(30 + 40 * (by % 5)),
                                     uint8_t(220 - 60 * ((bx + by) % 3))});
        }
    }
    return image;
}

// A JPEG of `image` carrying `markers` (the EXIF block among them), with a JFIF density
// of `dpi` x `dpi`.
Bytes JpegWith(TImageBuffer& image, const TMarkerList& markers, int dpi = 72) {
    TImageParams params;
    params.JpegQuality = 100;
    params.JpegChromaSubsampling = 2;  // 1 x 1: the colour blocks keep their colours
    params.JpegMarkers.Assign(markers);
    params.DpiX = params.DpiY = dpi;
    Progress progress;
    TMemoryStream stream;
    WriteJpegStream(stream, image, params, progress.rec);
    EXPECT_FALSE(progress.aborting);
    return stream.Bytes();
}

Bytes ThumbnailJpeg(int width, int height) {
    return JpegWith(*Picture(width, height, 1), TMarkerList());
}

struct Loaded {
    TImageBuffer image;
    TImageParams params;
    bool aborted = false;
};

std::unique_ptr<Loaded> Load(const Bytes& file, void (*setup)(TImageParams&) = nullptr,
                             bool paramsOnly = false) {
    auto l = std::make_unique<Loaded>();
    if (setup)
        setup(l->params);
    Progress progress;
    TMemoryStream stream(file.data(), file.size());
    ReadJpegStream(stream, nullptr, l->image, false, -1, true, true, false, true, false,
                   paramsOnly, progress.rec, l->params);
    l->aborted = progress.aborting;
    return l;
}

// The save entry's steps on a memory stream: the markers refreshed, then the writer.
Bytes Save(TImageBuffer& image, TImageParams& params) {
    PrepareJpegSave(image, params);
    Progress progress;
    TMemoryStream stream;
    WriteJpegStream(stream, image, params, progress.rec);
    EXPECT_FALSE(progress.aborting);
    return stream.Bytes();
}

TMarkerList OneMarker(const Bytes& exif) {
    TMarkerList markers;
    markers.Add(0xE1, exif.data(), exif.size());
    return markers;
}

Bytes WithHead(const Bytes& tiff) {
    Bytes block = {'E', 'x', 'i', 'f', 0, 0};
    block.insert(block.end(), tiff.begin(), tiff.end());
    return block;
}

// A camera's block as cameras write it: the first directory (make, model, orientation,
// resolution, date, the Exif and GPS pointers), the second naming only its JPEG
// thumbnail (513, 514: no size, no strips), then the Exif directory (exposure, date,
// pixel size, a maker-note directory whose text lies outside its entries) and the GPS
// directory, reached only through their pointers.
struct CameraSpec {
    bool little = true;
    uint16_t orientation = 1;
    Bytes thumbnail;  // JPEG bytes; empty for none
};

Bytes CameraBlock(const CameraSpec& spec) {
    auto build = [&](uint32_t exifAt, uint32_t gpsAt) {
        TiffBuilder t(spec.little);
        const uint32_t thumbAt = spec.thumbnail.empty() ? 0 : t.Data(spec.thumbnail);
        // The maker note: two entries, the second's 12 characters after the directory,
        // their offset counting from the TIFF header as in Canon's notes.
        const uint32_t noteAt = 8 + uint32_t(spec.thumbnail.size());
        test::ByteBuilder note;
        note.U16(spec.little, 2);
        note.U16(spec.little, 1).U16(spec.little, 3).U32(spec.little, 1).U16(spec.little, 7).U16(spec.little, 0);
        note.U16(spec.little, 6).U16(spec.little, 2).U32(spec.little, 13).U32(spec.little, noteAt + 2 + 24 + 4);
        note.U32(spec.little, 0).Text("Firmware 1.0").U8(0);
        EXPECT_EQ(t.Data(note.Bytes()), noteAt);

        t.Ascii(271, "Morvane Camera").Ascii(272, "MC-1").Short(274, {spec.orientation});
        t.Rational(282, 72, 1).Rational(283, 72, 1).Short(296, {2});
        t.Ascii(306, "2024:05:01 10:00:00").Ascii(33432, "(c) Agent");
        t.Long(34665, {exifAt}).Long(34853, {gpsAt});
        if (!spec.thumbnail.empty()) {
            t.NextPage();
            t.Short(259, {6}).Rational(282, 72, 1).Rational(283, 72, 1).Short(296, {2});
            t.Long(513, {thumbAt}).Long(514, {uint32_t(spec.thumbnail.size())});
        }
        const size_t lastInChain = spec.thumbnail.empty() ? 0 : 1;
        t.EndChainAt(lastInChain);
        t.NextPage();  // Exif
        t.Rational(33434, 1, 250).Rational(33437, 28, 10).Short(34855, {200});
        t.Undefined(36864, {'0', '2', '3', '0'}).Ascii(36867, "2024:05:01 09:59:58");
        t.Undefined(37121, {1, 2, 3, 0}).Short(37385, {16}).Rational(37386, 50, 1);
        t.Raw(37500, 7, uint32_t(note.Size()), noteAt);
        t.Undefined(40960, {'0', '1', '0', '0'}).Short(40961, {1});
        t.Long(40962, {4000}).Long(40963, {3000});
        t.EndChainAt(lastInChain + 1);
        t.NextPage();  // GPS
        t.Byte(0, {2, 2, 0, 0}).Ascii(1, "N").Rationals(2, {{48, 1}, {51, 1}, {2400, 100}});
        t.Ascii(3, "E").Rationals(4, {{2, 1}, {21, 1}, {700, 100}});
        t.EndChainAt(lastInChain + 2);
        return t;
    };
    const TiffBuilder layout = build(0, 0);
    const size_t exifPage = spec.thumbnail.empty() ? 1 : 2;
    return WithHead(
        build(layout.DirectoryOffset(exifPage), layout.DirectoryOffset(exifPage + 1)).Build());
}

// Every EXIF field of the two records is the same, except the tags in `except`.
void ExpectSameExif(const TImageParams& a, const TImageParams& b, std::set<uint16_t> except = {}) {
    for (const tiff::ExifTagInfo& row : tiff::ExifTagTable()) {
        if (except.count(row.Tag))
            continue;
        std::visit([&](auto member) { EXPECT_EQ(a.*member, b.*member) << "tag " << row.Tag; },
                   row.Field);
    }
    ASSERT_EQ(a.EXIF_MakerNote.size(), b.EXIF_MakerNote.size());
    for (size_t i = 0; i < a.EXIF_MakerNote.size(); ++i) {
        EXPECT_EQ(a.EXIF_MakerNote[i].Tag, b.EXIF_MakerNote[i].Tag);
        EXPECT_EQ(a.EXIF_MakerNote[i].Type, b.EXIF_MakerNote[i].Type);
        EXPECT_EQ(a.EXIF_MakerNote[i].Count, b.EXIF_MakerNote[i].Count);
        EXPECT_EQ(a.EXIF_MakerNote[i].Data, b.EXIF_MakerNote[i].Data);
    }
}

int MaxDifference(const TImageBuffer& a, const TImageBuffer& b) {
    if (a.Width() != b.Width() || a.Height() != b.Height())
        return 256;
    int worst = 0;
    for (int y = 0; y < a.Height(); ++y) {
        for (int x = 0; x < a.Width(); ++x) {
            const TBGRTriple p = a.PixelAsRGB(x, y), q = b.PixelAsRGB(x, y);
            worst = std::max({worst, std::abs(p.rgbtRed - q.rgbtRed),
                              std::abs(p.rgbtGreen - q.rgbtGreen), std::abs(p.rgbtBlue - q.rgbtBlue)});
        }
    }
    return worst;
}

// Mean absolute difference over every sample: lossy copies of one picture stay close.
double MeanDifference(const TImageBuffer& a, const TImageBuffer& b) {
    if (a.Width() != b.Width() || a.Height() != b.Height())
        return 256;
    double sum = 0;
    for (int y = 0; y < a.Height(); ++y) {
        for (int x = 0; x < a.Width(); ++x) {
            const TBGRTriple p = a.PixelAsRGB(x, y), q = b.PixelAsRGB(x, y);
            sum += std::abs(p.rgbtRed - q.rgbtRed) + std::abs(p.rgbtGreen - q.rgbtGreen) +
                   std::abs(p.rgbtBlue - q.rgbtBlue);
        }
    }
    return sum / (3.0 * a.Width() * a.Height());
}

// The indexes of the EXIF APP1 markers and of all APP1 markers a file carries.
std::pair<std::vector<int>, std::vector<int>> App1Markers(const Bytes& file) {
    const auto l = Load(file);
    std::vector<int> exif, app1;
    const TMarkerList& m = l->params.JpegMarkers;
    for (int i = 0; i < m.Count(); ++i) {
        if (m.CodeAt(i) != 0xE1)
            continue;
        app1.push_back(i);
        if (m.LengthAt(i) >= 5 && std::memcmp(m.DataAt(i), "Exif", 5) == 0)
            exif.push_back(i);
    }
    return {exif, app1};
}

TEST(JpegExif, ACameraBlockIsReadIntoTheRecord) {
    for (bool little : {true, false}) {
        SCOPED_TRACE(little ? "II" : "MM");
        const Bytes thumbnail = ThumbnailJpeg(160, 120);
        const auto l = Load(JpegWith(*Picture(64, 48), OneMarker(CameraBlock({little, 1, thumbnail}))));
        ASSERT_FALSE(l->aborted);
        const TImageParams& p = l->params;
        EXPECT_TRUE(p.HasExif);
        EXPECT_EQ(p.EXIF_Make, "Morvane Camera");
        EXPECT_EQ(p.EXIF_Model, "MC-1");
        EXPECT_EQ(p.EXIF_Copyright, "(c) Agent");
        EXPECT_DOUBLE_EQ(p.EXIF_ExposureTime, 0.004);
        EXPECT_DOUBLE_EQ(p.EXIF_FNumber, 2.8);
        EXPECT_EQ(p.EXIF_ISOSpeedRatings, std::vector<int32_t>{200});
        EXPECT_EQ(p.EXIF_ExifVersion, "0230");
        EXPECT_EQ(p.EXIF_DateTimeOriginal, "2024:05:01 09:59:58");
        EXPECT_EQ(p.EXIF_ComponentsConfiguration, (std::vector<int32_t>{1, 2, 3, 0}));
        EXPECT_EQ(p.EXIF_PixelXDimension, 4000);
        EXPECT_EQ(p.GPS_LatitudeRef, "N");
        EXPECT_EQ(p.GPS_Latitude, (std::vector<double>{48, 51, 24}));
        ASSERT_EQ(p.EXIF_MakerNote.size(), 2u);
        EXPECT_EQ(std::string(p.EXIF_MakerNote[1].Data.begin(), p.EXIF_MakerNote[1].Data.end()),
                  std::string("Firmware 1.0\0", 13));
        // The thumbnail names no size of its own: the JPEG's frame gives it.
        ASSERT_TRUE(p.ExifThumbnail);
        EXPECT_LE(MeanDifference(*p.ExifThumbnail.Get(), *Picture(160, 120, 1)), 2);
    }
}

TEST(JpegExif, ASavedCameraJpegCarriesOneRebuiltBlockFirstAmongItsApp1Markers) {
    const Bytes thumbnail = ThumbnailJpeg(160, 120);
    TMarkerList markers;
    const std::string xmp = std::string(kXmpSignature, kXmpSignatureLength) + "<x:xmpmeta/>";
    markers.Add(0xE1, xmp.data(), xmp.size());  // XMP before the EXIF block
    const Bytes block = CameraBlock({false, 6, thumbnail});
    markers.Add(0xE1, block.data(), block.size());
    const auto source = Load(JpegWith(*Picture(64, 48), markers));
    ASSERT_TRUE(source->params.HasExif);

    // Saved at another size, as a resized job does.
    auto smaller = Picture(32, 24);
    TImageParams params = source->params;
    const Bytes saved = Save(*smaller, params);
    const auto [exif, app1] = App1Markers(saved);
    ASSERT_EQ(exif.size(), 1u);
    ASSERT_EQ(app1.size(), 2u);
    EXPECT_EQ(exif[0], app1[0]);

    const auto again = Load(saved);
    EXPECT_TRUE(again->params.HasExif);
    ExpectSameExif(again->params, source->params, {tiff::kTagPixelXDimension, tiff::kTagPixelYDimension});
    EXPECT_EQ(again->params.EXIF_PixelXDimension, 32);
    EXPECT_EQ(again->params.EXIF_PixelYDimension, 24);
    EXPECT_EQ(again->params.TiffOrientation, 6);
    ASSERT_TRUE(again->params.ExifThumbnail);
    EXPECT_LE(MeanDifference(*again->params.ExifThumbnail.Get(), *Picture(160, 120, 1)), 12);  // re-encoded at 80
    // A second save of the same record writes the same block again.
    TImageParams twice = again->params;
    EXPECT_EQ(App1Markers(Save(*smaller, twice)).first.size(), 1u);
}

TEST(JpegExif, AOneByOneJfifDensityGivesWayToTheExifResolution) {
    struct Case {
        const char* name;
        int jfifDpi;
        uint32_t numerator, denominator;
        uint16_t unit;
        int dpi;
    };
    const Case cases[] = {
        {"72 per inch", 1, 72, 1, 2, 72},
        {"28.35 per centimetre", 1, 2835, 100, 3, 72},  // round(28.35 x 2.54)
        {"a JFIF density of its own", 96, 300, 1, 2, 96},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBuilder t;
        t.Rational(282, c.numerator, c.denominator).Rational(283, c.numerator, c.denominator);
        t.Short(296, {c.unit}).Long(34665, {0});
        const auto l = Load(JpegWith(*Picture(16, 16), OneMarker(WithHead(t.Build())), c.jfifDpi));
        EXPECT_EQ(l->params.DpiX, c.dpi);
        EXPECT_EQ(l->params.DpiY, c.dpi);
        // The block written back says the same in inches.
        EXPECT_EQ(l->params.EXIF_XResolution, c.dpi);
        EXPECT_EQ(l->params.EXIF_ResolutionUnit, 2);
    }
}

TEST(JpegExif, TheThumbnailRuleLoadsTheThumbnailWhenThereIsOne) {
    const auto wantThumbnail = [](TImageParams& p) { p.JpegGetExifThumbnail = true; };
    const Bytes withThumbnail =
        JpegWith(*Picture(320, 240), OneMarker(CameraBlock({true, 1, ThumbnailJpeg(160, 120)})));
    const auto thumb = Load(withThumbnail, wantThumbnail);
    ASSERT_FALSE(thumb->aborted);
    EXPECT_EQ(thumb->image.Width(), 160);
    EXPECT_EQ(thumb->image.Height(), 120);
    EXPECT_LE(MeanDifference(thumb->image, *Picture(160, 120, 1)), 2);
    EXPECT_EQ(Load(withThumbnail, wantThumbnail, true)->params.Width, 160);
    {
        // Through the frame, whose file stream reads through a buffer.
        test::TempDir dir;
        test::WriteBytes(dir / "camera.jpg", std::string(withThumbnail.begin(), withThumbnail.end()));
        TImageIO io;
        TImageBuffer loaded;
        io.SetIOBitmap(&loaded);
        io.Params().JpegGetExifThumbnail = true;
        io.LoadFile(dir / "camera.jpg");
        EXPECT_FALSE(io.Aborting.load());
        EXPECT_EQ(loaded.Width(), 160);
        io.Params().JpegGetExifThumbnail = false;
        io.LoadFile(dir / "camera.jpg");
        EXPECT_EQ(loaded.Width(), 320);
    }

    // Without one the whole image loads, at the scale its wanted size asks for.
    for (const Bytes& file : {JpegWith(*Picture(320, 240), TMarkerList()),
                              JpegWith(*Picture(320, 240), OneMarker(CameraBlock({true, 1, {}})))}) {
        const auto full = Load(file, [](TImageParams& p) {
            p.JpegGetExifThumbnail = true;
            p.JpegScale = 0;
            p.Width = 150;
            p.Height = 110;
        });
        ASSERT_FALSE(full->aborted);
        EXPECT_EQ(full->image.Width(), 160);  // 1/2 still covers 150 x 110
        EXPECT_EQ(full->params.OriginalWidth, 320);
    }
}

TEST(JpegExif, AutoOrientTurnsTheImageAndRecordsOrientationOne) {
    const Bytes file = JpegWith(*Picture(40, 24), OneMarker(CameraBlock({true, 6, ThumbnailJpeg(40, 24)})));
    const auto l = Load(file, [](TImageParams& p) { p.JpegAutoOrient = true; });
    ASSERT_FALSE(l->aborted);
    EXPECT_EQ(l->image.Width(), 24);
    EXPECT_EQ(l->image.Height(), 40);
    EXPECT_EQ(l->params.Width, 24);
    EXPECT_EQ(l->params.OriginalHeight, 40);
    EXPECT_EQ(l->params.EXIF_Orientation, 1);
    EXPECT_EQ(l->params.TiffOrientation, 1);
    ASSERT_TRUE(l->params.ExifThumbnail);
    EXPECT_EQ(l->params.ExifThumbnail.Get()->Width(), 24);  // turned with the image
    // Stored top left is the upright top right (orientation 6: a quarter turn clockwise).
    auto upright = Picture(40, 24);
    upright->ApplyOrientation(6);
    EXPECT_LE(MeanDifference(l->image, *upright), 2);
    TImageParams params = l->params;
    EXPECT_EQ(Load(Save(l->image, params))->params.EXIF_Orientation, 1);
}

// Blocks from anywhere: whatever the block holds, the JPEG loads with its pixels and
// HasExif, and nothing of the block's failure reaches the load.
TEST(JpegExif, AnUnreadableBlockLeavesTheImageLoading) {
    const Bytes good = CameraBlock({true, 1, ThumbnailJpeg(16, 16)});
    auto patched = [&](size_t at, std::initializer_list<uint8_t> bytes) {
        Bytes b = good;
        std::copy(bytes.begin(), bytes.end(), b.begin() + long(at));
        return b;
    };
    TiffBuilder loop;
    loop.Short(274, {3}).LinkTo(0, 0);
    TiffBuilder lyingThumbnail;
    lyingThumbnail.Short(274, {1}).NextPage().Short(259, {6}).Long(513, {40}).Long(514, {60000});
    TiffBuilder hugeThumbnail;
    hugeThumbnail.Short(274, {1}).NextPage().Long(256, {60000}).Long(257, {60000}).Short(259, {1}).Long(273, {8});
    TiffBuilder outOfRange;
    outOfRange.Raw(271, 99, 5, 8).Raw(274, 0, 1, 6).Raw(34665, 4, 1, 0xFFFFFFF0);
    TiffBuilder makerNote;
    makerNote.Long(34665, {26}).NextPage().Raw(37500, 7, 400, 0x7FFFFFFF);
    const std::pair<const char*, Bytes> blocks[] = {
        {"head only", Bytes{'E', 'x', 'i', 'f', 0}},
        {"no TIFF header", WithHead({'X', 'X', 0, 0})},
        {"first directory past the block", patched(10, {0xF0, 0xFF, 0, 0})},
        {"cut in half", Bytes(good.begin(), good.begin() + long(good.size() / 2))},
        {"a directory linking to itself", WithHead(loop.Build())},
        {"a thumbnail past the block", WithHead(lyingThumbnail.Build())},
        {"a thumbnail of 60000 x 60000", WithHead(hugeThumbnail.Build())},
        {"types and pointers out of range", WithHead(outOfRange.Build())},
        {"a maker note outside the block", WithHead(makerNote.Build())},
        {"60000 entries", WithHead(test::ByteBuilder().Text("II").Le16(42).Le32(8).Le16(60000).Fill(600, 0x55).Bytes())},
    };
    auto picture = Picture(48, 32);
    const auto plain = Load(JpegWith(*picture, TMarkerList()));
    for (const auto& [name, block] : blocks) {
        SCOPED_TRACE(name);
        const auto l = Load(JpegWith(*picture, OneMarker(block)));
        EXPECT_FALSE(l->aborted);
        EXPECT_TRUE(l->params.HasExif);
        EXPECT_EQ(MaxDifference(l->image, plain->image), 0);
        // A save still gives a file whose block reads back.
        TImageParams params = l->params;
        EXPECT_FALSE(Load(Save(l->image, params))->aborted);
    }
}

// Values of odd length are padded, which grows (and may move) the maker note's buffer
// between an entry and its value: every entry must still point at its own value.
TEST(JpegExif, MakerNoteValuesOfOddLengthKeepTheirOffsets) {
    TImageParams params;
    params.HasExif = true;
    // Odd lengths each at least the buffer's size so far: each value fills the buffer to
    // its capacity, and the next one's padding moves it.
    for (uint16_t tag = 1; tag <= 4; ++tag) {
        const size_t length = (size_t(50) << tag) + 1;  // 101 to 801 bytes
        Bytes data(length);
        for (size_t i = 0; i < length; ++i) data[i] = uint8_t(tag * 7 + i);
        params.EXIF_MakerNote.push_back({tag, 7, uint32_t(length), data});
    }
    auto block = BuildExifBlock(params);
    ASSERT_TRUE(block);
    auto back = Load(JpegWith(*Picture(16, 16), OneMarker(*block)));
    ASSERT_FALSE(back->aborted);
    ExpectSameExif(params, back->params, {282, 283});  // a JPEG's resolution comes back 72
}

TEST(JpegExif, ABlockTooLargeForOneMarkerDropsTheThumbnailThenTheMakerNoteThenLargeValues) {
    TImageParams params;
    params.HasExif = true;
    params.EXIF_Make = "Morvane Camera";
    // A noisy thumbnail whose JPEG alone is larger than a marker.
    auto noisy = std::make_unique<TImageBuffer>(400, 300, pf24RGB);
    uint32_t seed = 1;
    for (int y = 0; y < 300; ++y) {
        for (int x = 0; x < 400; ++x) {
            seed = seed * 1103515245 + 12345;
            noisy->SetPixel24(x, y, {uint8_t(seed >> 8), uint8_t(seed >> 16), uint8_t(seed >> 24)});
        }
    }
    params.ExifThumbnail.Reset(std::move(noisy));
    for (uint16_t tag = 1; tag <= 70; ++tag)  // 70 entries of 1000 bytes: 70 KB of maker note
        params.EXIF_MakerNote.push_back({tag, 7, 1000, Bytes(1000, uint8_t(tag))});

    auto block = BuildExifBlock(params);
    ASSERT_TRUE(block);
    EXPECT_LE(block->size(), kMaxMarkerPayload);
    auto back = Load(JpegWith(*Picture(16, 16), OneMarker(*block)));
    EXPECT_FALSE(back->params.ExifThumbnail);
    EXPECT_TRUE(back->params.EXIF_MakerNote.empty());
    EXPECT_EQ(back->params.EXIF_Make, "Morvane Camera");

    // A maker note that fits stays when only the thumbnail is too large.
    params.EXIF_MakerNote.resize(20);
    block = BuildExifBlock(params);
    ASSERT_TRUE(block);
    EXPECT_LE(block->size(), kMaxMarkerPayload);
    back = Load(JpegWith(*Picture(16, 16), OneMarker(*block)));
    EXPECT_FALSE(back->params.ExifThumbnail);
    EXPECT_EQ(back->params.EXIF_MakerNote.size(), 20u);

    // Values too large go, the largest first, the rest stays.
    params.EXIF_MakerNote.clear();
    params.EXIF_UserComment = std::string(70000, 'c');
    params.EXIF_ImageDescription = std::string(3000, 'd');
    block = BuildExifBlock(params);
    ASSERT_TRUE(block);
    EXPECT_LE(block->size(), kMaxMarkerPayload);
    back = Load(JpegWith(*Picture(16, 16), OneMarker(*block)));
    EXPECT_TRUE(back->params.EXIF_UserComment.empty());
    EXPECT_EQ(back->params.EXIF_ImageDescription, std::string(3000, 'd'));
    EXPECT_EQ(back->params.EXIF_Make, "Morvane Camera");

    // The save writes it: no marker length wraps.
    auto image = Picture(16, 16);
    const auto saved = Load(Save(*image, params));
    EXPECT_FALSE(saved->aborted);
    EXPECT_TRUE(saved->params.HasExif);
}

TEST(JpegExif, ACopiedRecordKeepsItsOwnThumbnail) {
    TImageParams a;
    a.ExifThumbnail.Reset(Picture(8, 8));
    TImageParams b = a;
    ASSERT_TRUE(b.ExifThumbnail);
    EXPECT_NE(b.ExifThumbnail.Get(), a.ExifThumbnail.Get());
    a.ResetInfo();
    EXPECT_FALSE(a.ExifThumbnail);
    EXPECT_EQ(MaxDifference(*b.ExifThumbnail.Get(), *Picture(8, 8)), 0);
}

}  // namespace
}  // namespace morvane
