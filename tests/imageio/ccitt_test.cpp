#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compress/ccitt.h"

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Packs a string of '0' and '1' (spaces ignored) into bytes, first bit highest, the last
// byte padded with zeros: fixtures read like the code tables of T.4.
Bytes Bits(std::string_view text) {
    Bytes out;
    int count = 0;
    for (char c : text) {
        if (c != '0' && c != '1')
            continue;
        if (count % 8 == 0)
            out.push_back(0);
        if (c == '1')
            out.back() |= uint8_t(0x80 >> (count % 8));
        ++count;
    }
    return out;
}

// A bilevel image: rows of ceil(width / 8) bytes, 1 = black.
struct Image {
    int width = 0;
    std::vector<Bytes> rows;
};

void SetPixel(Bytes& row, int x) {
    row[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
}

// A row of alternating runs: lengths[0] white, lengths[1] black, ... up to the width.
Bytes RunRow(int width, const std::vector<int>& lengths) {
    Bytes row((size_t(width) + 7) / 8, 0);
    int x = 0;
    bool black = false;
    for (int length : lengths) {
        for (int i = 0; i < length && x < width; ++i, ++x)
            if (black)
                SetPixel(row, x);
        black = !black;
    }
    return row;
}

Bytes Encode(const Image& image, CcittOptions options, int rowsPerStrip = 1 << 30) {
    CcittEncoder encoder(image.width, options);
    Bytes out;
    for (size_t y = 0; y < image.rows.size(); ++y) {
        encoder.EncodeRow(image.rows[y], out);
        if ((y + 1) % size_t(rowsPerStrip) == 0)
            encoder.Finish(out);
    }
    if (image.rows.size() % size_t(rowsPerStrip) != 0)
        encoder.Finish(out);
    return out;
}

// Decodes `rows` rows, then checks that the strip holds no further row.
std::vector<Bytes> Decode(const Bytes& data, int width, size_t rows, CcittOptions options,
                          CcittStatus* last = nullptr) {
    CcittDecoder decoder(width, options, data);
    std::vector<Bytes> out;
    for (size_t y = 0; y < rows; ++y) {
        Bytes row((size_t(width) + 7) / 8, 0xEE);
        const CcittStatus s = decoder.DecodeRow(row);
        out.push_back(row);
        if (s != CcittStatus::Ok) {
            if (last)
                *last = s;
            return out;
        }
    }
    Bytes row((size_t(width) + 7) / 8);
    const CcittStatus s = decoder.DecodeRow(row);
    if (last)
        *last = s;
    return out;
}

struct Coding {
    const char* name;
    CcittOptions options;
};

const Coding kCodings[] = {
    {"MH", {CcittCoding::ModifiedHuffman}},
    {"G3_1D", {CcittCoding::Group3}},
    {"G3_1D_NoEol", {CcittCoding::Group3, false, false}},
    {"G3_1D_Fill", {CcittCoding::Group3, false, true, true}},
    {"G3_2D", {CcittCoding::Group3, true}},
    {"G3_2D_Fill", {CcittCoding::Group3, true, true, true}},
    {"G4", {CcittCoding::Group4}},
};

// ---- hand-built streams

TEST(CcittEncoder, ModifiedHuffmanRowsAreByteAligned) {
    Image image{8, {RunRow(8, {8}), RunRow(8, {2, 4, 2}), RunRow(8, {0, 8})}};
    const Bytes expected = Bits(
        "10011    000"            // white 8, padding
        "0111 011 0111    00000"  // white 2, black 4, white 2, padding
        "00110101 000101  00");   // white 0, black 8, padding
    EXPECT_EQ(Encode(image, {CcittCoding::ModifiedHuffman}), expected);
}

TEST(CcittEncoder, Group4CodesVerticalHorizontalAndEofb) {
    Image image{8, {RunRow(8, {2, 4, 2}), RunRow(8, {2, 4, 2}), RunRow(8, {8})}};
    const Bytes expected = Bits(
        "001 0111 011  1"              // H: white 2, black 4; V0 to the end (b1 = 8)
        "1 1 1"                        // V0 at 2, V0 at 6, V0 at 8
        "0001 1"                       // P (b2 = 6 is left of a1 = 8), then V0 at 8
        "000000000001 000000000001");  // EOFB, then zero padding
    EXPECT_EQ(Encode(image, {CcittCoding::Group4}), expected);
}

TEST(CcittEncoder, Group3TwoDimensionalRowsCarryEolAndTagBit) {
    // Width 16: the black run 3..12 is coded 1D in the first row; the second row moves
    // its ends by -1 and +2.
    Image image{16, {RunRow(16, {3, 10, 3}), RunRow(16, {2, 13, 1})}};
    const Bytes expected = Bits(
        "000000000001 1  1000 0000100 1000"  // EOL, tag 1D: white 3, black 10, white 3
        "000000000001 0  010 000011 1"       // EOL, tag 2D: VL1, VR2, V0 at the end
        "000000000001");                     // EOL closing the strip, padding
    EXPECT_EQ(Encode(image, {CcittCoding::Group3, true}), expected);
}

TEST(CcittEncoder, LongRunsUseMakeupAndRepeated2560Codes) {
    // White 64 + 2560 black + 2561 white in a 5185-pixel row, MH.
    Image image{5185, {RunRow(5185, {64, 2560, 2561})}};
    const Bytes expected = Bits(
        "11011 00110101"           // white: make-up 64, terminating 0
        "000000011111 0000110111"  // black: make-up 2560, terminating 0
        "000000011111 000111");    // white: make-up 2560, terminating 1
    EXPECT_EQ(Encode(image, {CcittCoding::ModifiedHuffman}), expected);
    // 6000 white: 2560 + 2560 + make-up 832 + terminating 48.
    Image wide{6000, {RunRow(6000, {6000})}};
    EXPECT_EQ(Encode(wide, {CcittCoding::ModifiedHuffman}),
              Bits("000000011111 000000011111 011010010 00001011"));
}

TEST(CcittEncoder, FillOrderTwoReversesEveryByte) {
    Image image{8, {RunRow(8, {2, 4, 2})}};
    // 0111 0110 | 111 padding: 0x76 0xE0, stored bit-reversed.
    EXPECT_EQ(Encode(image, {CcittCoding::ModifiedHuffman, false, true, false, true}),
              (Bytes{0x6E, 0x07}));
}

TEST(CcittDecoder, ReadsPassModeAndUncompressedMode) {
    // Row 1: black 1..2. Row 2: white, coded as pass then V0. Row 3: uncompressed mode
    // entered at the start, pixels "01" "001", exit after one white with tag 0, then
    // V0 to the end (b1 = 8 on the all-white row 2).
    const Bytes data = Bits(
        "001 000111 11 1"                 // H: white 1, black 2; V0 at 8
        "0001 1"                          // P to b2 = 3, V0 at 8
        "0000001111 01 001 00000001 0 1"  // uncompressed: W B W W B, exit W, tag 0; V0
        "000000000001 000000000001");     // EOFB
    CcittStatus last{};
    const auto rows = Decode(data, 8, 3, {CcittCoding::Group4}, &last);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], Bytes{0b01100000});
    EXPECT_EQ(rows[1], Bytes{0b00000000});
    EXPECT_EQ(rows[2], Bytes{0b01001000});
    EXPECT_EQ(last, CcittStatus::End);
}

TEST(CcittDecoder, ReadsOneDimensionalUncompressedModeAndFillBits) {
    const Bytes data = Bits(
        "0000 000000000001 1 000000001111 01 001 00000001 0 0111"  // fill, EOL, tag 1D,
                                                                   // uncompressed W B W W B W,
                                                                   // exit tag 0, white 2
        "000000000001 000000000001");                              // RTC
    CcittStatus last{};
    const auto rows = Decode(data, 8, 1, {CcittCoding::Group3, true}, &last);
    EXPECT_EQ(rows.at(0), Bytes{0b01001000});
    EXPECT_EQ(last, CcittStatus::End);
}

TEST(CcittDecoder, ZeroLengthRunsOfTwoDimensionalRowsStayChangingElements) {
    // Row 1: H white 0 black 0, H white 2 black 2, V0: black at 2 and 3, its changes
    // 0, 0, 2, 4. Row 2: pass mode goes to b2 = 0 (not 4, as it would if the empty runs
    // were dropped), then H white 1 black 1 and V0: black at 1.
    const Bytes data = Bits(
        "001 00110101 0000110111 001 0111 11 1"
        "0001 001 000111 010 1"
        "000000000001 000000000001");
    CcittStatus last{};
    const auto rows = Decode(data, 8, 2, {CcittCoding::Group4}, &last);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], Bytes{0b00110000});
    EXPECT_EQ(rows[1], Bytes{0b01000000});
    EXPECT_EQ(last, CcittStatus::End);
}

TEST(CcittDecoder, HostileCodesEndWithAStatus) {
    struct Case {
        const char* what;
        CcittCoding coding;
        const char* bits;
        CcittStatus status;
    };
    const Case cases[] = {
        {"white run past the row", CcittCoding::ModifiedHuffman, "01000", CcittStatus::BadData},
        {"make-ups past the row", CcittCoding::ModifiedHuffman,
         "000000011111 000000011111 000000011111", CcittStatus::BadData},
        {"horizontal past the row", CcittCoding::Group4, "001 1111 11", CcittStatus::BadData},
        // Row 1 black at 1; row 2's VL3 puts a1 at 1 - 3 = -2, before the row.
        {"vertical before the row", CcittCoding::Group4, "001 000111 010 1 0000010 1",
         CcittStatus::BadData},
        // VR3 from b1 = 8 puts a1 past the row.
        {"vertical past the row", CcittCoding::Group4, "0000011 1", CcittStatus::BadData},
        // a0 = 6 after H (white 4, black 2); VL3 from b1 = 8 would put a1 at 5, behind a0.
        {"vertical behind a0", CcittCoding::Group4, "001 1011 11 0000010", CcittStatus::BadData},
        {"unknown extension", CcittCoding::Group4, "0000001000 11111111", CcittStatus::BadData},
        {"EOL inside a row", CcittCoding::ModifiedHuffman, "0111 000000000001 111",
         CcittStatus::BadData},
        {"cut inside a 1D row", CcittCoding::ModifiedHuffman, "1", CcittStatus::Truncated},
        {"cut inside a 2D row", CcittCoding::Group4, "001 0111", CcittStatus::Truncated},
        {"empty strip", CcittCoding::Group4, "", CcittStatus::End},
        {"padding only", CcittCoding::Group3, "00000000 00000000", CcittStatus::End},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CcittStatus last{};
        Decode(Bits(c.bits), 8, 2, {c.coding}, &last);
        EXPECT_EQ(last, c.status);
    }
}

// ---- round trips

Image PatternImage() {
    // 200 x 40: shifted runs for vertical codes, far jumps for horizontal ones, a run that
    // vanishes for pass mode, and noise.
    Image image{200, {}};
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245 + 12345, (seed >> 16) & 0x7FFF; };
    for (int y = 0; y < 40; ++y) {
        Bytes row((200 + 7) / 8, 0);
        for (int x = 20 + y % 4; x < 60 + (y * 3) % 7; ++x)
            SetPixel(row, x);
        if (y % 5 != 0)
            for (int x = 80; x < 85; ++x)
                SetPixel(row, x);
        for (int x = 90 + (y * 37) % 50; x < 150; ++x)
            SetPixel(row, x);
        for (int x = 150; x < 200; ++x)
            if (next() % 3 == 0)
                SetPixel(row, x);
        image.rows.push_back(row);
    }
    return image;
}

// Bits past the width are ignored by the encoder and come back as 0.
std::vector<Bytes> Masked(const Image& image) {
    std::vector<Bytes> rows = image.rows;
    if (image.width % 8)
        for (Bytes& row : rows)
            row.back() &= uint8_t(0xFF << (8 - image.width % 8));
    return rows;
}

struct RoundTrip {
    const char* name;
    Image image;
};

std::vector<RoundTrip> RoundTripImages() {
    std::vector<RoundTrip> list;
    auto add = [&](const char* name, int width, std::vector<Bytes> rows) {
        list.push_back({name, Image{width, std::move(rows)}});
    };
    add("AllWhite", 1728, {RunRow(1728, {1728}), RunRow(1728, {1728})});
    add("AllBlack", 1728, {RunRow(1728, {0, 1728}), RunRow(1728, {0, 1728})});
    add("Alternating", 301, {Bytes(38, 0xAA), Bytes(38, 0x55), Bytes(38, 0xAA)});
    add("Runs64", 640, {RunRow(640, {64, 64, 64, 128, 63, 65}), RunRow(640, {0, 64, 64})});
    add("Runs2560And2561", 10300,
        {RunRow(10300, {2560, 2561, 2560, 2561}), RunRow(10300, {0, 2561, 2560, 2624, 5})});
    add("Width1", 1, {Bytes{0x80}, Bytes{0x00}, Bytes{0x80}, Bytes{0x80}});
    add("Width8000", 8000,
        {RunRow(8000, {8000}), RunRow(8000, {7999, 1}), RunRow(8000, {1, 7998, 1}),
         RunRow(8000, {4000, 4000})});
    Image pattern = PatternImage();
    add("Pattern", pattern.width, pattern.rows);
    return list;
}

class CcittRoundTrip : public testing::TestWithParam<Coding> {};

TEST_P(CcittRoundTrip, RowsComeBackBitForBitInBothFillOrders) {
    for (bool lsbFirst : {false, true}) {
        for (const RoundTrip& t : RoundTripImages()) {
            SCOPED_TRACE(std::string(t.name) + (lsbFirst ? " lsb-first" : " msb-first"));
            CcittOptions options = GetParam().options;
            options.lsbFirst = lsbFirst;
            const Bytes data = Encode(t.image, options);
            CcittStatus last{};
            const auto rows = Decode(data, t.image.width, t.image.rows.size(), options, &last);
            EXPECT_EQ(rows, Masked(t.image));
            EXPECT_EQ(last, CcittStatus::End);
        }
    }
}

TEST_P(CcittRoundTrip, EveryStripStartsAFreshCodeStream) {
    const Image image = PatternImage();
    const CcittOptions options = GetParam().options;
    const Bytes all = Encode(image, options, 7);
    // The strips of 7 rows, each encoded alone, are exactly the multi-strip output.
    Bytes joined;
    for (size_t y = 0; y < image.rows.size(); y += 7) {
        Image strip{image.width, {}};
        for (size_t k = y; k < std::min(y + 7, image.rows.size()); ++k)
            strip.rows.push_back(image.rows[k]);
        const Bytes data = Encode(strip, options);
        EXPECT_EQ(Decode(data, image.width, strip.rows.size(), options), strip.rows);
        joined.insert(joined.end(), data.begin(), data.end());
    }
    EXPECT_EQ(all, joined);
}

TEST_P(CcittRoundTrip, EveryPrefixAndCorruptionEndsCleanly) {
    const Image image = PatternImage();
    const CcittOptions options = GetParam().options;
    const Bytes data = Encode(image, options);
    for (size_t n = 0; n < data.size(); ++n) {
        const Bytes prefix(data.begin(), data.begin() + std::ptrdiff_t(n));
        CcittStatus last{};
        const auto rows = Decode(prefix, image.width, image.rows.size(), options, &last);
        ASSERT_NE(last, CcittStatus::Ok) << n;
        ASSERT_LE(rows.size(), image.rows.size());
    }
    uint32_t seed = 99;
    for (int trial = 0; trial < 300; ++trial) {
        Bytes bad = data;
        for (int k = 0; k < 3; ++k) {
            seed = seed * 1664525 + 1013904223;
            bad[(seed >> 8) % bad.size()] ^= uint8_t(1 << (seed % 8));
        }
        Decode(bad, image.width, image.rows.size() + 5, options);
    }
}

INSTANTIATE_TEST_SUITE_P(Codings, CcittRoundTrip, testing::ValuesIn(kCodings),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane
