// Cross-checks the CCITT coders against libtiff (Debian's libtiff-tools): our strips,
// wrapped in a minimal TIFF, must decompress with tiffcp to the rows we coded, and
// tiffcp's own fax strips must decode with ours to the rows it was given.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bytebuilder.h"
#include "compress/bitreverse.h"
#include "compress/ccitt.h"
#include "tempdir.h"

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;
using test::ByteBuilder;

// 157 is not a multiple of 8, so each row ends in a byte with 160 - 157 = 3 unused low bits. This
// checks that both coders handle a partial last byte.
constexpr int kWidth = 157, kHeight = 61;
// (157 + 7) / 8 = 20 bytes per row, so a 61-row strip holds 1220 raw bytes.
constexpr size_t kRowBytes = (kWidth + 7) / 8;

// Text-like rows: strokes that drift from row to row, gaps, a few long runs.
std::vector<Bytes> SampleRows() {
    std::vector<Bytes> rows;
    uint32_t seed = 7;
    for (int y = 0; y < kHeight; ++y) {
        Bytes row(kRowBytes, 0);
        // Pixels are packed first bit highest: x = 10 sets bit 0x20 of byte 1. Every caller keeps
        // x below kWidth, so the padding bits stay zero and the expected data needs no masking.
        auto set = [&](int x) { row[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8)); };
        for (int x = 3 + y / 3; x < 40 + y % 9; ++x)
            set(x);
        // Stripes three to seven pixels wide repeat every 11 to 14 pixels; the k bound clips the
        // last stripe at the row's end.
        for (int x = 60; x < 157; x += 11 + y % 4)
            for (int k = 0; k < 3 + (x + y) % 5 && x + k < kWidth; ++k)
                set(x + k);
        if (y % 13 == 0)
            for (int x = 100; x < kWidth; ++x)
                set(x);
        // A fixed seed makes the rows identical on every call, which both tests rely on when they
        // compare against a second SampleRows.
        seed = seed * 1103515245 + 12345;
        if ((seed >> 16) % 4 == 0)
            set(int((seed >> 8) % kWidth));
        rows.push_back(row);
    }
    return rows;
}

struct Tag {
    uint16_t tag;
    uint32_t value;
};

// A little-endian TIFF with one strip of WhiteIsZero 1-bit data.
Bytes MinimalTiff(const Bytes& strip, uint16_t compression, uint16_t fillOrder,
                  std::optional<uint32_t> t4Options) {
    // These are TIFF tags in ascending order, as an IFD needs. Photometric 0 is WhiteIsZero, so 1
    // bits are black, and StripOffsets 8 puts the strip right after the 8-byte header.
    std::vector<Tag> tags = {{256, kWidth},  {257, kHeight},
                             {258, 1},       {259, compression},
                             {262, 0},       {266, fillOrder},
                             {273, 8},       {277, 1},
                             {278, kHeight}, {279, uint32_t(strip.size())}};
    // T4Options is written only for compression 3. The MH and G4 variants pass nullopt.
    if (t4Options)
        tags.push_back({292, *t4Options});
    ByteBuilder b;
    // The IFD must start on an even offset, so an odd strip gets one pad byte. For example, a
    // 301-byte strip puts the IFD at 8 + 302 = 310.
    const uint32_t ifd = 8 + uint32_t(strip.size() + strip.size() % 2);
    b.Text("II").Le16(42).Le32(ifd).Append(strip);
    if (strip.size() % 2)
        b.U8(0);
    b.Le16(uint16_t(tags.size()));
    for (const Tag& t : tags) {
        // Width, length and every tag from 273 on are written as LONG (type 4). The rest are SHORT
        // (type 3), left-justified in the 4-byte value field with two zero bytes.
        const bool isLong = t.tag == 256 || t.tag == 257 || t.tag >= 273;
        b.Le16(t.tag).Le16(isLong ? 4 : 3).Le32(1);
        if (isLong)
            b.Le32(t.value);
        else
            b.Le16(uint16_t(t.value)).Le16(0);
    }
    // A next-IFD offset of 0 ends the chain after one image.
    b.Le32(0);
    return b.Bytes();
}

// Reads `bytes` little-endian bytes at `at`, shifting the highest one in first. s.at throws
// std::out_of_range if the file is too short.
uint32_t Le(const std::string& s, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | uint8_t(s.at(at + size_t(i)));
    return v;
}

struct Strip {
    Bytes data;
    uint32_t fillOrder = 1, t4Options = 0;
};

// The single strip of a little-endian TIFF written by tiffcp, with the tags that say how
// to decode it.
Strip ReadSingleStrip(const std::string& file) {
    Strip s;
    // Files that are not little-endian give an empty Strip, which then fails the comparison.
    if (file.size() < 8 || file.substr(0, 2) != "II")
        return s;
    const size_t ifd = Le(file, 4, 4);
    const size_t count = Le(file, ifd, 2);
    uint32_t offset = 0, length = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t e = ifd + 2 + 12 * i;
        const uint32_t tag = Le(file, e, 2), type = Le(file, e + 2, 2);
        // SHORT values sit in the first two bytes of the value field; any other type is read as
        // four bytes.
        const uint32_t value = type == 3 ? Le(file, e + 8, 2) : Le(file, e + 8, 4);
        // StripOffsets must have count 1. Tiffcp's -r with kHeight rows per strip is what makes
        // that hold.
        EXPECT_TRUE(tag != 273 || Le(file, e + 4, 4) == 1) << "one strip";
        if (tag == 273)
            offset = value;
        if (tag == 279)
            length = value;
        if (tag == 266)
            s.fillOrder = value;
        if (tag == 292)
            s.t4Options = value;
    }
    s.data.assign(file.begin() + offset, file.begin() + offset + length);
    return s;
}

bool HaveTiffcp() {
    // The shell reports 127 when the command is not found. Any other status, including tiffcp's
    // usage error with no arguments, counts as installed.
    return std::system("tiffcp >/dev/null 2>&1; test $? -ne 127") == 0;
}

std::string Tiffcp(const test::TempDir& dir, const Bytes& input, const std::string& options) {
    const auto in = dir / "in.tif", out = dir / "out.tif";
    test::WriteBytes(in, std::string(input.begin(), input.end()));
    // Removing the old output means each call reads only what this run of tiffcp wrote.
    std::filesystem::remove(out);
    // stderr goes to err.txt, which the tests print when the output is empty.
    const std::string command = "tiffcp -r " + std::to_string(kHeight) + " " + options + " '" +
                                in.string() + "' '" + out.string() + "' 2>'" +
                                (dir / "err.txt").string() + "'";
    if (std::system(command.c_str()) != 0)
        return {};
    return test::ReadAll(out);
}

struct Variant {
    const char* name;
    uint16_t compression;
    std::optional<uint32_t> t4Options;
    CcittOptions options;
    const char* tiffcpCompression;
};

// T4Options 1 requests 2D coding, 4 requests fill bits and 5 requests both. The last field is
// tiffcp's -c value, and MH's "none" is never used because that case is skipped.
const Variant kVariants[] = {
    {"MH", 2, std::nullopt, {CcittCoding::ModifiedHuffman}, "none"},
    {"G3_1D", 3, 0, {CcittCoding::Group3}, "g3:1d"},
    {"G3_1D_Fill", 3, 4, {CcittCoding::Group3, false, true, true}, "g3:1d:fill"},
    {"G3_2D", 3, 1, {CcittCoding::Group3, true}, "g3:2d"},
    {"G3_2D_Fill", 3, 5, {CcittCoding::Group3, true, true, true}, "g3:2d:fill"},
    {"G4", 4, std::nullopt, {CcittCoding::Group4}, "g4"},
};

class CcittLibtiff : public testing::TestWithParam<Variant> {
  protected:
    void SetUp() override {
        if (!HaveTiffcp())
            GTEST_SKIP() << "tiffcp (libtiff-tools) is not installed";
    }
};

TEST_P(CcittLibtiff, LibtiffDecodesOurStripsInBothFillOrders) {
    const Variant& v = GetParam();
    const auto rows = SampleRows();
    test::TempDir dir;
    for (bool lsbFirst : {false, true}) {
        SCOPED_TRACE(lsbFirst ? "lsb-first" : "msb-first");
        CcittOptions options = v.options;
        options.lsbFirst = lsbFirst;
        CcittEncoder encoder(kWidth, options);
        Bytes strip;
        for (const Bytes& row : rows)
            encoder.EncodeRow(row, strip);
        // Finish closes the strip once all 61 rows are encoded.
        encoder.Finish(strip);
        const std::string out = Tiffcp(
            dir, MinimalTiff(strip, v.compression, lsbFirst ? 2 : 1, v.t4Options), "-c none");
        ASSERT_FALSE(out.empty()) << test::ReadAll(dir / "err.txt");
        Strip raw = ReadSingleStrip(out);
        if (raw.fillOrder == 2)  // tiffcp keeps the fill order for the uncompressed copy
            ReverseBits(raw.data);
        Bytes expected;
        for (const Bytes& row : rows)
            expected.insert(expected.end(), row.begin(), row.end());
        // The expected data is the 61 rows of 20 bytes laid end to end.
        EXPECT_EQ(raw.data, expected);
    }
}

TEST_P(CcittLibtiff, OurDecoderReadsLibtiffStrips) {
    const Variant& v = GetParam();
    if (v.compression == 2)
        GTEST_SKIP() << "tiffcp writes no modified Huffman";
    const auto rows = SampleRows();
    Bytes raw;
    for (const Bytes& row : rows)
        raw.insert(raw.end(), row.begin(), row.end());
    test::TempDir dir;
    for (const char* fill : {"msb2lsb", "lsb2msb"}) {
        SCOPED_TRACE(fill);
        // The input is uncompressed with fill order 1; tiffcp's -c and -f choose the coding and
        // bit order of its strip.
        const std::string out = Tiffcp(dir, MinimalTiff(raw, 1, 1, std::nullopt),
                                       std::string("-c ") + v.tiffcpCompression + " -f " + fill);
        ASSERT_FALSE(out.empty()) << test::ReadAll(dir / "err.txt");
        const Strip strip = ReadSingleStrip(out);
        CcittOptions options = v.options;
        // Bit 0 of T4Options marks 2D coding. G4 files carry no T4Options tag, so twoD stays false
        // there.
        options.twoD = (strip.t4Options & 1) != 0;
        // Fill order 2 means tiffcp stored each byte lsb-first.
        options.lsbFirst = strip.fillOrder == 2;
        CcittDecoder decoder(kWidth, options, strip.data);
        for (size_t y = 0; y < rows.size(); ++y) {
            Bytes row(kRowBytes);
            // ASSERT stops at the first failing row and reports its index y.
            ASSERT_EQ(decoder.DecodeRow(row), CcittStatus::Ok) << y;
            ASSERT_EQ(row, rows[y]) << y;
        }
    }
}

// Each instance is named after Variant::name, for example
// Codings/CcittLibtiff.OurDecoderReadsLibtiffStrips/G3_2D.
INSTANTIATE_TEST_SUITE_P(Codings, CcittLibtiff, testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane
