/*
 * Tests the TImageIO frame apart from real codecs. SetUp points CodecLookup at a table of fake
 * readers and writers, which record into the global g what they were handed and behave as g tells
 * them. The fixture counts finish notifications and collects progress percentages, so a test can
 * check that a load or save ends with exactly one notification. The loading tests cover how a
 * reader is chosen, abort reasons, what the frame adds after a reader returns, and params-only
 * reads. The saving tests cover replacing the target, per-format preparation and stream headers;
 * the rest cover attached documents, TProgressRec, TImageParams and asynchronous work.
 */
#include "ioframe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bytebuilder.h"
#include "imagedocument.h"
#include "tempdir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::ReadAll;
using Bytes = std::vector<uint8_t>;

// --- a fake codec: what it was handed, and what it is to do ---

enum class WriteOutcome { Succeed, Abort, Throw };

// The one global instance, g, is shared by the fake codec functions and the tests. SetUp, and some
// tests for each case, reset it to these defaults. The default resolutions 72 and 96 are what the
// document test expects the document to receive.
struct FakeCodec {
    // what the reader is to deliver
    int32_t dpiX = 72, dpiY = 96;
    bool withMask = false, maskOpaque = false;
    Bytes profile;
    // what the writer is to do
    WriteOutcome outcome = WriteOutcome::Succeed;
    // what happened
    int32_t readCode = 0, writeCode = 0;
    TPixelFormatKind writtenFormat = pfNoFormat;
    int prepared = 0;
    bool paramsOnly = false;
    Bytes readBytes;
    std::thread::id readThread;
} g;

// Reads the whole stream. Data starting with "BAD" is a malformed file.
template <int32_t Code>
void FakeRead(TReadContext& c) {
    // The template argument is the table row's file type, so readCode tells which reader ran.
    g.readCode = Code;
    g.paramsOnly = c.ParamsOnly;
    g.readThread = std::this_thread::get_id();
    // Sizes the buffer to what remains, then shrinks it to what Read returned, so readBytes holds
    // exactly the bytes the reader got.
    g.readBytes.resize(size_t(c.Stream.Remaining()));
    g.readBytes.resize(c.Stream.Read(g.readBytes.data(), g.readBytes.size()));
    if (std::string(g.readBytes.begin(), g.readBytes.end()).starts_with("BAD")) {
        c.Progress.Abort(kAbortBadHeader);
        c.Progress.Abort(kAbortBadData);  // the first reason is the one kept
        return;
    }
    // Size, resolution and profile are set before the ParamsOnly return, so a params-only read
    // still reports a 3 x 2 image. A refused file sets none of them.
    c.Params.Width = 3;
    c.Params.Height = 2;
    c.Params.SetDpiX(g.dpiX);
    c.Params.SetDpiY(g.dpiY);
    c.Params.InputICCProfile = g.profile;
    if (c.ParamsOnly)
        return;
    c.Bitmap.Allocate(3, 2, pf24RGB);
    // MakeColor(10, 20, 30) reads back later as TBGRTriple {30, 20, 10}, blue first.
    c.Bitmap.Fill(MakeColor(10, 20, 30));
    if (g.withMask) {
        // An 8-bit mask, all 255 except 77 at (1, 0). Its FullyOpaque flag is whatever
        // g.maskOpaque says, so a test can see whether the frame keeps it.
        c.AlphaMask = std::make_unique<TPixelMask>(3, 2, 8);
        c.AlphaMask->Fill(255);
        c.AlphaMask->SetPixel(1, 0, 77);
        c.AlphaMask->FullyOpaque = g.maskOpaque;
    }
}

const std::string kWritten = "NEW IMAGE DATA";

template <int32_t Code>
void FakeWrite(TWriteContext& c) {
    g.writeCode = Code;
    g.writtenFormat = c.Bitmap.PixelFormat();
    // The bytes are written before any abort or throw, so a failed save produces data that must
    // not reach the target.
    c.Stream.Write(kWritten.data(), kWritten.size());
    if (g.outcome == WriteOutcome::Abort)
        c.Progress.Abort();
    if (g.outcome == WriteOutcome::Throw)
        throw std::runtime_error("writer failed");
}

// Counts calls, so the save tests can check that each save prepares the buffer once.
void FakePrepare(TImageBuffer&, TImageParams&) {
    ++g.prepared;
}

// JPEG and BMP read and write; TIFF only reads; PNG has no codec at all.
const TCodecEntry kFakeCodecs[] = {
    {ftJPEG, FakeRead<ftJPEG>, FakeWrite<ftJPEG>, FakePrepare},
    {ftBMP, FakeRead<ftBMP>, FakeWrite<ftBMP>, FakePrepare},
    {ftTIFF, FakeRead<ftTIFF>, nullptr},
};

// Returns the row for a file type, or nullptr. PNG and every other unlisted type get nullptr,
// which the frame must report as no reader or no writer.
const TCodecEntry* FakeLookup(int32_t fileType) {
    for (const TCodecEntry& entry : kFakeCodecs) {
        if (entry.FileType == fileType)
            return &entry;
    }
    return nullptr;
}

Bytes JpegBytes() {
    // The JPEG start-of-image and APP0 markers followed by 20 filler bytes, so content detection
    // finds JPEG.
    return test::ByteBuilder().Be16(0xFFD8).Be16(0xFFE0).Fill(20, 0x11);
}
// Detected as JPEG (the marker follows a 3-byte preamble); the fake reader refuses it.
Bytes BrokenJpegBytes() {
    return test::ByteBuilder().Text("BAD").Be16(0xFFD8).Be16(0xFFE0).Fill(9, 0);
}
Bytes NoiseBytes() {
    // Text that no detector matches, so the extension alone decides.
    return test::ByteBuilder().Text("nothing recognisable here");
}

std::vector<std::string> Listing(const fs::path& dir) {
    // Sorted, so comparisons do not depend on the directory's iteration order.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class ImageIOTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // g is global, so it is reset before each test, and the lookup is installed before any
        // load or save.
        g = FakeCodec{};
        io.CodecLookup = &FakeLookup;
        // Checks that the sender is this io, and counts finishes.
        io.OnFinishWork = [this](void* sender) {
            EXPECT_EQ(sender, &io);
            ++finished;
        };
        io.OnProgress = [this](void*, int percent) { progress.push_back(percent); };
    }

    fs::path Write(const std::string& name, const Bytes& bytes) {
        // Writes the bytes in binary into the fixture's temporary folder and returns the full
        // path.
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return dir / name;
    }

    test::TempDir dir;
    TImageIO io;
    int finished = 0;
    std::vector<int> progress;
};

// --- loading ---

TEST_F(ImageIOTest, LoadChoosesTheReaderByContentThenByExtension) {
    struct Case {
        const char* name;
        Bytes bytes;
        int32_t reader;
    };
    // Content decides first, otherwise the extension; the upper-case "TIF" still reaches the TIFF
    // reader.
    const std::vector<Case> cases = {
        {"photo.bmp", JpegBytes(), ftJPEG},  // content first, whatever the name says
        {"photo.bmp", NoiseBytes(), ftBMP},  // no content match: the extension decides
        {"photo.TIF", NoiseBytes(), ftTIFF},
    };
    for (const Case& c : cases) {
        // g and finished persist across iterations, so each case clears them.
        g.readCode = 0;
        finished = 0;
        fs::path file = Write(c.name, c.bytes);
        io.LoadFile(file);
        EXPECT_EQ(g.readCode, c.reader) << c.name;
        // The reader is handed the whole file from its first byte.
        EXPECT_EQ(g.readBytes, c.bytes) << c.name;
        EXPECT_FALSE(io.Aborting) << c.name;
        EXPECT_EQ(io.Params().FileName, file);
        EXPECT_EQ(io.Params().FileType, c.reader);
        EXPECT_EQ(io.IOBitmap()->Width(), 3);
        EXPECT_EQ(finished, 1) << c.name;
    }
}

TEST_F(ImageIOTest, LoadOfAMissingFileRaisesEFOpenErrorAfterFinishing) {
    // The path passes through a folder "sub" that does not exist and back out again; the message
    // shows it normalised to dir/missing.bmp.
    fs::path missing = dir / "sub" / ".." / "missing.bmp";
    try {
        io.LoadFile(missing);
        FAIL() << "nothing raised";
    } catch (const EFOpenError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + (dir / "missing.bmp").string() +
                                             "\". No such file or directory");
        // The finish notification and a final progress of 100 arrive before the exception reaches
        // the caller.
        EXPECT_EQ(finished, 1);
        EXPECT_EQ(progress, std::vector<int>{100});
    }
    EXPECT_TRUE(io.Aborting);
    // No reader ran.
    EXPECT_EQ(g.readCode, 0);
}

// Whatever the reason a file cannot be read, the load ends with Aborting set, one finish
// notification and no exception.
// Each with the reason the caller can show beside the file's name.
TEST_F(ImageIOTest, UnreadableFilesSetAbortingAndRaiseNothing) {
    // A RIFF header naming AVI, which detection recognises but no table row serves.
    const Bytes riff = test::ByteBuilder().Text("RIFF").Le32(100).Text("AVI LIST").Fill(8, 0);
    struct Case {
        fs::path name;
        Bytes bytes;
        std::string_view reason;
    };
    const Case cases[] = {
        // neither content nor extension
        {"notes.xyz", NoiseBytes(), kAbortUnknownFormat},
        // no file, and no row for the extension
        {"missing.xyz", {}, kAbortUnknownFormat},
        // a row, but no reader in this build
        {"image.png", NoiseBytes(), kAbortNoReader},
        // detected, but a code without a row
        {"clip.avi", riff, kAbortUnknownFormat},
        // the reader refuses it
        {"broken.jpg", BrokenJpegBytes(), kAbortBadHeader},
        {"", {}, kAbortUnknownFormat},
    };
    for (const Case& c : cases) {
        // An empty name stands for an empty path. "missing.xyz" and the empty name have no bytes,
        // so no file is written for them.
        fs::path file = c.name.empty() ? fs::path() : dir / c.name;
        if (!c.bytes.empty())
            Write(c.name, c.bytes);
        // Cleared by hand, so each case shows its own load setting the flag.
        io.Aborting = false;
        finished = 0;
        EXPECT_NO_THROW(io.LoadFile(file)) << c.name;
        EXPECT_TRUE(io.Aborting) << c.name;
        EXPECT_EQ(finished, 1) << c.name;
        // "broken.jpg" gets kAbortBadHeader, the first of the fake reader's two aborts.
        EXPECT_EQ(io.AbortReason(), c.reason) << c.name;
    }
    // A load that succeeds leaves no reason behind.
    io.LoadFile(Write("fine.jpg", JpegBytes()));
    EXPECT_FALSE(io.Aborting);
    EXPECT_EQ(io.AbortReason(), "");
}

TEST_F(ImageIOTest, ReaderResultsAreCompletedByTheFrame) {
    fs::path file = Write("a.bmp", NoiseBytes());
    struct Case {
        int32_t dpiIn, dpiOut;
        bool mask, maskOpaque;
    };
    // Resolutions 0 and 1 from the reader become 300 in both DpiX and EXIF_XResolution, while 2 is
    // kept; DpiY 150 passes through. The mask's FullyOpaque flag is kept as the reader set it, and
    // a load without a mask drops the alpha channel made at the top of the loop.
    for (const Case& c :
         {Case{0, 300, true, false}, Case{1, 300, true, true}, Case{2, 2, false, false}}) {
        io.IOBitmap()->Alpha();  // an alpha channel from an earlier image goes
        g.dpiX = c.dpiIn;
        g.dpiY = 150;
        g.withMask = c.mask;
        g.maskOpaque = c.maskOpaque;
        io.LoadFile(file);
        EXPECT_EQ(io.Params().DpiX, c.dpiOut);
        EXPECT_EQ(io.Params().EXIF_XResolution, c.dpiOut);
        EXPECT_EQ(io.Params().DpiY, 150);
        TImageBuffer& bitmap = *io.IOBitmap();
        ASSERT_EQ(bitmap.HasAlpha(), c.mask);
        if (c.mask) {
            EXPECT_EQ(bitmap.Alpha()->GetPixel8(1, 0), 77);
            EXPECT_EQ(bitmap.Alpha()->GetPixel8(2, 1), 255);
            EXPECT_EQ(bitmap.Alpha()->FullyOpaque, c.maskOpaque);
        }
    }
    // TIFF keeps what its reader found.
    g.dpiX = 0;
    io.LoadTiffFile(file);
    EXPECT_EQ(io.Params().DpiX, 0);
}

TEST_F(ImageIOTest, AutoAdjustDPIStretchesTheShorterSideToEqualResolutions) {
    fs::path file = Write("a.bmp", NoiseBytes());
    // The fake image is 3 x 2: wider than high, so its height follows DpiX.
    struct Case {
        bool adjust;
        int32_t dpiX, dpiY;
        int width, height;
        int32_t dpiOut;
    };
    // With AutoAdjustDPI, the height is scaled by DpiX / DpiY and DpiY is set to DpiX. 150 / 100
    // turns 2 rows into 3, and 300 / 100 turns them into 6. Equal resolutions, or the option off,
    // leave 3 x 2 and DpiY as it was read.
    for (const Case& c : {Case{false, 150, 100, 3, 2, 100}, Case{true, 150, 100, 3, 3, 150},
                          Case{true, 100, 100, 3, 2, 100}, Case{true, 300, 100, 3, 6, 300}}) {
        io.AutoAdjustDPI = c.adjust;
        g.dpiX = c.dpiX;
        g.dpiY = c.dpiY;
        g.withMask = true;
        io.LoadFile(file);
        TImageBuffer& bitmap = *io.IOBitmap();
        EXPECT_EQ(bitmap.Width(), c.width);
        EXPECT_EQ(bitmap.Height(), c.height) << c.dpiX << " x " << c.dpiY;
        EXPECT_EQ(io.Params().DpiX, c.dpiX);
        EXPECT_EQ(io.Params().DpiY, c.dpiOut);
        // The alpha mask is stretched with the image, and the bottom-right pixel still holds the
        // fill colour.
        ASSERT_TRUE(bitmap.HasAlpha());
        EXPECT_EQ(bitmap.Alpha()->Height(), c.height);
        EXPECT_EQ(bitmap.PixelAsRGB(2, c.height - 1), (TBGRTriple{30, 20, 10}));
    }
}

// The record describes the last file only; write options survive loads.
TEST_F(ImageIOTest, SecondLoadLeavesNothingOfTheFirst) {
    fs::path file = Write("a.jpg", JpegBytes());
    io.Params().JpegQuality = 55;
    g.profile = {1, 2, 3};
    // The first load must deliver the reader's profile.
    io.LoadFile(file);
    EXPECT_EQ(io.Params().InputICCProfile, g.profile);
    g.profile.clear();
    io.Params().InputICCProfile = {9};  // as if the reader of the first file had left it
    io.LoadFile(file);
    // The reader delivers an empty profile, so the {9} left in the record must have been cleared
    // by the load, while the write option JpegQuality is kept.
    EXPECT_TRUE(io.Params().InputICCProfile.empty());
    EXPECT_EQ(io.Params().JpegQuality, 55);
}

TEST_F(ImageIOTest, ReadFileParamsReadsNoPixelsAndNeverRaises) {
    // A 5 x 5 buffer that params-only reads must leave alone.
    io.IOBitmap()->Allocate(5, 5, pf8g);
    // Each case gives the file, the reader expected to run (ftNone for none) and the FileType
    // recorded. A JPEG body under .bmp runs no reader, and neither does a missing file. The broken
    // JPEG runs its reader, which refuses it and leaves FileType at ftNone.
    const std::vector<std::tuple<fs::path, int32_t, int32_t>> cases = {
        {Write("a.jpg", JpegBytes()), ftJPEG, ftJPEG},
        {Write("b.bmp", JpegBytes()), ftNone, ftNone},  // extension and content disagree
        {dir / "missing.jpg", ftNone, ftNone},
        {Write("c.jpg", BrokenJpegBytes()), ftJPEG, ftNone},
    };
    for (const auto& [file, reader, fileType] : cases) {
        g = FakeCodec{};
        finished = 0;
        EXPECT_NO_THROW(io.ReadFileParams(file));
        EXPECT_EQ(g.readCode, reader) << file;
        // Every reader that runs is told ParamsOnly.
        EXPECT_EQ(g.paramsOnly, reader != ftNone);
        EXPECT_EQ(io.Params().FileType, fileType) << file;
        EXPECT_EQ(io.Params().FileName, file);
        EXPECT_EQ(finished, 1);
    }
    EXPECT_EQ(io.IOBitmap()->Width(), 5);  // the current image is untouched
}

// --- saving ---

TEST_F(ImageIOTest, SaveReplacesTheTargetOnlyWhenTheWriterSucceeded) {
    struct Case {
        const char* name;
        WriteOutcome outcome;
        bool existing;
        bool replaced;
        bool raises;
    };
    // Each case gives what the fake writer does, whether the target exists beforehand, whether it
    // must then hold the new bytes, and whether the save raises.
    const std::vector<Case> cases = {
        {"success over an old file", WriteOutcome::Succeed, true, true, false},
        {"success as a new file", WriteOutcome::Succeed, false, true, false},
        {"writer aborts", WriteOutcome::Abort, true, false, false},
        {"writer raises", WriteOutcome::Throw, true, false, true},
        {"writer aborts on a new file", WriteOutcome::Abort, false, false, false},
    };
    // The explicit length of 17 keeps the NUL and the bytes after it, so the comparison covers
    // binary content.
    const std::string original("original bytes\0\x01\xff", 17);
    for (const Case& c : cases) {
        test::TempDir out;
        fs::path target = out / "photo.jpg";
        if (c.existing)
            std::ofstream(target, std::ios::binary) << original;
        g = FakeCodec{};
        g.outcome = c.outcome;
        finished = 0;
        bool raised = false;
        try {
            io.SaveJpegFile(target);
        } catch (const std::runtime_error& e) {
            raised = true;
            EXPECT_EQ(std::string(e.what()), "writer failed");
            // finished is already 1 when the writer's exception reaches the test.
            EXPECT_EQ(finished, 1) << c.name;
        }
        EXPECT_EQ(raised, c.raises) << c.name;
        EXPECT_EQ(g.writeCode, ftJPEG) << c.name;
        EXPECT_EQ(g.prepared, 1) << c.name;
        // Aborting is set exactly when the target was not replaced, including after a throw.
        EXPECT_EQ(io.Aborting.load(), !c.replaced) << c.name;
        EXPECT_EQ(finished, 1) << c.name;
        if (c.replaced) {
            // An existing target that was not replaced keeps the original bytes, even though the
            // writer wrote kWritten before failing.
            EXPECT_EQ(ReadAll(target), kWritten) << c.name;
        } else if (c.existing) {
            EXPECT_EQ(ReadAll(target), original) << c.name;
        }
        // Nothing but the target is left in the folder.
        std::vector<std::string> expected;
        if (c.existing || c.replaced)
            expected.push_back("photo.jpg");
        // No file is left beside the target, and a failed save to a new name leaves no file at
        // all.
        EXPECT_EQ(Listing(out.path()), expected) << c.name;
    }
}

// JPEG (like ICO and JPEG 2000) is written from pf24RGB or pf1g; BMP takes any format.
TEST_F(ImageIOTest, SavePreparesTheBufferPerFormat) {
    struct Case {
        void (TImageIO::*save)(TStream&);
        TPixelFormatKind before, written;
    };
    // pf8g and pfRGB48 are converted to pf24RGB before a JPEG write, pf1g stays as it is, and BMP
    // keeps pf8g. The writer sees the converted buffer.
    const std::vector<Case> cases = {
        {&TImageIO::SaveJpegStream, pf8g, pf24RGB},
        {&TImageIO::SaveJpegStream, pfRGB48, pf24RGB},
        {&TImageIO::SaveJpegStream, pf1g, pf1g},
        {&TImageIO::SaveBmpStream, pf8g, pf8g},
    };
    for (const Case& c : cases) {
        // Allocate's success is asserted for each format, and Fill(200) gives every buffer
        // content.
        ASSERT_TRUE(io.IOBitmap()->Allocate(4, 2, c.before));
        io.IOBitmap()->Fill(200);
        TMemoryStream out;
        (io.*c.save)(out);
        EXPECT_EQ(g.writtenFormat, c.written) << c.before;
        EXPECT_EQ(io.IOBitmap()->PixelFormat(), c.written) << c.before;  // in place
    }
    EXPECT_EQ(io.IOBitmap()->Width(), 4);
}

TEST_F(ImageIOTest, SaveIntoAMissingFolderRaisesEFCreateError) {
    // The folder "none" does not exist.
    fs::path target = dir / "none" / "out.bmp";
    try {
        io.SaveBmpFile(target);
        FAIL() << "nothing raised";
    } catch (const EFCreateError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot create file \"" + target.string() + "\". No such file or directory");
        // The finish notification arrives before the exception.
        EXPECT_EQ(finished, 1);
    }
    EXPECT_TRUE(io.Aborting);
    // No writer was called, and nothing was created, not even the folder.
    EXPECT_EQ(g.writeCode, 0);
    EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{});
}

TEST_F(ImageIOTest, SaveWithoutAWriterTouchesNothing) {
    const Bytes old = NoiseBytes();
    fs::path target = Write("scan.tif", old);
    // TIFF has a reader but no writer, and PNG has no row at all; both report kAbortNoWriter. The
    // PNG save also targets the .tif file, and the old bytes must survive both saves.
    for (auto save : {&TImageIO::SaveTiffFile, &TImageIO::SavePngFile}) {
        finished = 0;
        io.Aborting = false;
        EXPECT_NO_THROW((io.*save)(target));
        EXPECT_TRUE(io.Aborting);
        EXPECT_EQ(io.AbortReason(), kAbortNoWriter);
        EXPECT_EQ(finished, 1);
    }
    EXPECT_EQ(ReadAll(target), std::string(old.begin(), old.end()));
    EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"scan.tif"});
}

// With StreamHeaders a stream save writes "JFIF", a zero and the data length; detection
// knows the header and a stream load steps over it.
TEST_F(ImageIOTest, StreamBlockHeaderRoundTrip) {
    TMemoryStream stream;
    // The "xy" in front shows that the header is written at the stream's position, not at offset
    // 0.
    stream.Write("xy", 2);
    io.StreamHeaders = true;
    io.SaveJpegStream(stream);
    ASSERT_FALSE(io.Aborting);
    // "JFIF", a 32-bit zero and the 32-bit little-endian length 14 of kWritten, followed by the
    // data.
    const Bytes expected =
        test::ByteBuilder().Text("xyJFIF").Le32(0).Le32(uint32_t(kWritten.size())).Text(kWritten);
    EXPECT_EQ(stream.Bytes(), expected);
    // A stream save sets no file name.
    EXPECT_TRUE(io.Params().FileName.empty());

    // Goes back to the start of the header. Detection recognises it as JPEG, and the load hands
    // the reader only the data after the 12 header bytes.
    stream.Seek(2);
    EXPECT_EQ(FindStreamFormat(stream), ftJPEG);
    io.LoadJpegStream(stream);
    EXPECT_EQ(std::string(g.readBytes.begin(), g.readBytes.end()), kWritten);
    EXPECT_EQ(io.Params().FileType, ftJPEG);

    // Without the option, or for a format without a header, the data is written alone.
    TMemoryStream plain;
    // StreamHeaders is still on here, so BMP having no header is what makes this save plain.
    io.SaveBmpStream(plain);
    EXPECT_EQ(plain.Bytes(), Bytes(kWritten.begin(), kWritten.end()));
}

// --- documents, progress, parameters, asynchronous work ---

TEST_F(ImageIOTest, AttachedDocumentReceivesTheImageAndItsResolution) {
    TImageDocument document;
    // Attaching copies the document's resolution into Params and makes IOBitmap the document's
    // current buffer, so the io no longer owns its bitmap.
    document.SetResolution(120, 240);
    io.AttachedDocument(&document);
    EXPECT_EQ(io.Params().DpiX, 120);
    EXPECT_EQ(io.Params().DpiY, 240);
    EXPECT_FALSE(io.OwnsBitmap());
    // The load fills the document's buffer and passes the fake reader's 72 x 96 to the document.
    io.LoadFile(Write("a.bmp", NoiseBytes()));
    EXPECT_EQ(document.CurrentBuffer().Width(), 3);
    EXPECT_EQ(io.IOBitmap(), &document.CurrentBuffer());
    EXPECT_EQ(document.DpiX(), 72);
    EXPECT_EQ(document.DpiY(), 96);
    // While attached, the background goes to the document and EffectiveBackground reads it from
    // there. After detaching, the io owns a bitmap again and uses its own Background.
    io.SetBackground(MakeColor(1, 2, 3));
    EXPECT_EQ(document.Background, MakeColor(1, 2, 3));
    EXPECT_EQ(io.EffectiveBackground(), MakeColor(1, 2, 3));
    io.AttachedDocument(nullptr);
    EXPECT_TRUE(io.OwnsBitmap());
    EXPECT_EQ(io.EffectiveBackground(), io.Background);
}

TEST(TProgressRec, ReportsRoundedPercentOncePerChange) {
    std::atomic<bool> aborting{false};
    std::vector<int> reported;
    TProgressRec progress;
    progress.fOnProgress = [&](void*, int percent) { reported.push_back(percent); };
    progress.Aborting = &aborting;
    // Each Step reports 100 * k / 8, rounded, for k from 1 to 8.
    progress.Start(8);
    for (int i = 0; i < 8; ++i)
        progress.Step();
    // 12.5 and 62.5 round to even, 37.5 and 87.5 up.
    EXPECT_EQ(reported, (std::vector<int>{12, 25, 38, 50, 62, 75, 88, 100}));

    reported.clear();
    // With 1000 steps the percentage changes only every 10 steps. The first step reports 0 (0.1
    // rounds down), and each later value is reported once, 101 in all.
    progress.Start(1000);
    for (int i = 0; i < 1000; ++i)
        progress.Step();
    EXPECT_EQ(reported.size(), 101u);  // 0 (first unit) to 100, each once
    EXPECT_FALSE(progress.IsAborting());
    // Abort sets the flag that Aborting points at.
    progress.Abort();
    EXPECT_TRUE(aborting);
}

TEST(TImageParams, DefaultsIndexAndResolution) {
    TImageIO io;
    TImageParams& params = io.Params();
    params.JpegQuality = 10;
    params.TiffCompression = 5;
    params.ColorMap.resize(4);
    // SetDefaultParams restores JpegQuality 80, TiffCompression 0 and an empty ColorMap, but Owner
    // still points at io.
    params.SetDefaultParams();
    EXPECT_EQ(params.JpegQuality, 80);
    EXPECT_EQ(params.TiffCompression, 0);
    EXPECT_TRUE(params.ColorMap.empty());
    EXPECT_EQ(params.Owner, &io);

    // SetImageIndex copies one index into the general index and into each per-format index.
    params.SetImageIndex(2);
    EXPECT_EQ(params.ImageIndex, 2);
    EXPECT_EQ(params.TiffImageIndex, 2);
    EXPECT_EQ(params.GifImageIndex, 2);
    EXPECT_EQ(params.IcoImageIndex, 2);

    TImageDocument document;
    io.AttachedDocument(&document);
    // While a document is attached, SetDpiX and SetDpiY also set the EXIF resolutions and the
    // document's resolution.
    params.SetDpiX(72);
    params.SetDpiY(150);
    EXPECT_EQ(params.EXIF_XResolution, 72.0);
    EXPECT_EQ(params.EXIF_YResolution, 150.0);
    EXPECT_EQ(document.DpiX(), 72);
    EXPECT_EQ(document.DpiY(), 150);
    // Detached because document, declared after io, is destroyed first.
    io.AttachedDocument(nullptr);
}

TEST_F(ImageIOTest, AsyncModeRunsOnAWorkerUntilWaitThreads) {
    fs::path file = Write("a.bmp", NoiseBytes());
    // With nothing pending, WaitThreads returns at once.
    io.WaitThreads(false);  // nothing pending: returns at once
    io.AsyncMode = true;

    // A buffer of its own keeps the object synchronous.
    io.LoadFile(file);
    // While io owns its bitmap, AsyncMode still runs the reader on the calling thread and finishes
    // before LoadFile returns.
    EXPECT_EQ(g.readThread, std::this_thread::get_id());
    EXPECT_EQ(finished, 1);

    TImageBuffer external;
    // With an external buffer, the three loads and the save run on a worker. WaitThreads waits for
    // them, so finished reaches 5 (1 earlier plus 4) and the copy holds kWritten.
    io.SetIOBitmap(&external);
    for (int i = 0; i < 3; ++i)
        io.LoadFile(file);
    io.SaveBmpFile(dir / "copy.bmp");
    io.WaitThreads(false);
    EXPECT_NE(g.readThread, std::this_thread::get_id());
    EXPECT_EQ(finished, 5);
    EXPECT_EQ(external.Width(), 3);
    EXPECT_EQ(ReadAll(dir / "copy.bmp"), kWritten);
    // Detached because the fixture's io outlives this local buffer.
    io.SetIOBitmap(nullptr);
}

}  // namespace
}  // namespace morvane
