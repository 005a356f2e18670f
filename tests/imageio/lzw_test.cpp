#include "compress/lzw.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <vector>

#include "ioframe.h"
#include "streams.h"

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Packs codes of the given widths into bytes, the way a GIF (LSB first) or TIFF (MSB
// first) code stream holds them; the last byte is padded with zero bits.
Bytes PackCodes(const std::vector<std::pair<uint32_t, int>>& codes, LzwBitOrder order) {
    Bytes out;
    uint64_t bits = 0;
    int count = 0;
    for (auto [code, width] : codes) {
        if (order == LzwBitOrder::LsbFirst) {
            bits |= uint64_t(code) << count;
            count += width;
            for (; count >= 8; count -= 8, bits >>= 8)
                out.push_back(uint8_t(bits));
        } else {
            bits = (bits << width) | code;
            count += width;
            for (; count >= 8; count -= 8)
                out.push_back(uint8_t(bits >> (count - 8)));
        }
    }
    if (count > 0)
        out.push_back(order == LzwBitOrder::LsbFirst ? uint8_t(bits)
                                                     : uint8_t(bits << (8 - count)));
    return out;
}

Bytes EncodeAll(const LzwCodeRules& rules, const Bytes& symbols) {
    auto encoder = std::make_unique<LzwEncoder>(rules);
    encoder->Encode(symbols.data(), symbols.size());
    encoder->Finish();
    return encoder->Output();
}

// Decodes in pieces of `piece` symbols, so strings cross the caller's buffers.
Bytes DecodeAll(const LzwCodeRules& rules, const Bytes& codes, size_t piece,
                LzwDecoder::State* state = nullptr) {
    auto decoder = std::make_unique<LzwDecoder>(rules);
    decoder->SetInput(codes.data(), codes.size());
    Bytes out;
    std::vector<uint8_t> buffer(piece);
    for (;;) {
        const size_t n = decoder->Decode(buffer.data(), piece);
        out.insert(out.end(), buffer.begin(), buffer.begin() + ptrdiff_t(n));
        if (n < piece)
            break;
    }
    if (state)
        *state = decoder->GetState();
    return out;
}

// Random symbols below 2^bits, in runs of random length, so that both short strings and
// long ones (longer than a decode piece) appear, and enough of them to fill the table
// many times over.
Bytes RandomSymbols(int bits, size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out;
    out.reserve(count);
    while (out.size() < count) {
        const uint8_t symbol = uint8_t(random() & ((1u << bits) - 1));
        const size_t run = random() % 8 == 0 ? random() % 600 : 1;
        for (size_t i = 0; i <= run && out.size() < count; ++i)
            out.push_back(symbol);
    }
    return out;
}

struct RoundTripCase {
    int minCodeSize;
    LzwBitOrder order;
    bool earlyChange;
    int clearAt;
};

std::string CaseName(const testing::TestParamInfo<RoundTripCase>& info) {
    const RoundTripCase& c = info.param;
    return "Size" + std::to_string(c.minCodeSize) +
           (c.order == LzwBitOrder::LsbFirst ? "Lsb" : "Msb") + (c.earlyChange ? "Early" : "") +
           "Clear" + std::to_string(c.clearAt);
}

class LzwRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(LzwRoundTrip, DecodesWhatItEncodes) {
    const RoundTripCase& c = GetParam();
    const LzwCodeRules rules{c.order, c.minCodeSize, c.earlyChange, c.clearAt};
    // Small alphabets compress well: they need more symbols to fill the table as often.
    const size_t count = c.minCodeSize <= 4 ? 1200000 : 300000;
    const Bytes symbols = RandomSymbols(c.minCodeSize, count, uint32_t(c.minCodeSize) * 7 + 1);
    const Bytes codes = EncodeAll(rules, symbols);
    // Several table fills: at least 4 x 4096 codes of at most 12 bits.
    ASSERT_GT(codes.size(), 4u * 4096u * 9u / 8u);
    for (size_t piece : {size_t(1), size_t(13), size_t(5000), symbols.size() + 10}) {
        LzwDecoder::State state{};
        EXPECT_EQ(DecodeAll(rules, codes, piece, &state), symbols) << "piece " << piece;
        EXPECT_EQ(state, LzwDecoder::State::Ended);
    }
}

std::vector<RoundTripCase> RoundTripCases() {
    std::vector<RoundTripCase> cases;
    for (int size = 2; size <= 8; ++size) {
        for (LzwBitOrder order : {LzwBitOrder::LsbFirst, LzwBitOrder::MsbFirst})
            cases.push_back({size, order, false, 4096});
    }
    cases.push_back({8, LzwBitOrder::MsbFirst, true, 4094});  // TIFF
    cases.push_back({8, LzwBitOrder::LsbFirst, true, 4094});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(AllCodeSizes, LzwRoundTrip, testing::ValuesIn(RoundTripCases()), CaseName);

TEST(LzwEncoder, GifCodesOfARunAtCodeSize2) {
    // Clear = 4, EOI = 5, first free 6, width 3. Symbols 1 1 1 1:
    //   Clear(4) | 1, adds 6 = "1 1" | 6, adds 7 = "1 1 1" | 1 | EOI(5)
    // The width grows to 4 once the next free code (8) needs four bits: only EOI.
    //   bits, first sent first: 001 100 011 100 1010
    //   byte 0 = 0b10001100 (bits 7..0), byte 1 = 0b01010011
    const Bytes codes = EncodeAll(kGifLzwRules(2), {1, 1, 1, 1});
    EXPECT_EQ(codes, (Bytes{0x8C, 0x53}));
    EXPECT_EQ(DecodeAll(kGifLzwRules(2), codes, 16), (Bytes{1, 1, 1, 1}));
}

TEST(LzwEncoder, TiffCodesOfARun) {
    // Clear 256 | 7, adds 258 = "7 7" | 258, adds 259 | 7 | EOI 257, nine bits each,
    // most significant first, padded with three zero bits:
    //   100000000 000000111 100000010 000000111 100000001 000
    const Bytes codes = EncodeAll(kTiffLzwRules, {7, 7, 7, 7});
    EXPECT_EQ(codes, (Bytes{0x80, 0x01, 0xE0, 0x40, 0x78, 0x08}));
}

// Builds a code stream that adds one table entry per code (each code is the next free one,
// repeating the previous string plus its first symbol) until `entries` entries exist,
// then appends `tail`. Widths follow GIF's rule (grow when the next free code reaches
// 2^width) or TIFF's (one code earlier).
std::vector<std::pair<uint32_t, int>> FillingCodes(int minCodeSize, bool early, uint32_t entries) {
    const uint32_t clear = 1u << minCodeSize;
    int width = minCodeSize + 1;
    std::vector<std::pair<uint32_t, int>> codes{{clear, width}, {0, width}};
    for (uint32_t next = clear + 2; next < entries;) {
        codes.push_back({next, width});
        ++next;
        if (width < 12 && next >= (1u << width) - (early ? 1 : 0))
            ++width;
    }
    return codes;
}

TEST(LzwDecoder, RefusesFullTableWithoutClear) {
    for (bool early : {false, true}) {
        const LzwCodeRules rules{LzwBitOrder::LsbFirst, 2, early, 4096};
        auto codes = FillingCodes(2, early, 4096);
        // Table full: a Clear restarts it ...
        auto cleared = codes;
        cleared.push_back({4, 12});
        cleared.push_back({3, 3});
        cleared.push_back({5, 3});
        LzwDecoder::State state{};
        const Bytes out =
            DecodeAll(rules, PackCodes(cleared, LzwBitOrder::LsbFirst), 1 << 24, &state);
        EXPECT_EQ(state, LzwDecoder::State::Ended);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), 3);
        // ... any other code is refused.
        codes.push_back({1, 12});
        codes.push_back({5, 12});
        DecodeAll(rules, PackCodes(codes, LzwBitOrder::LsbFirst), 1 << 24, &state);
        EXPECT_EQ(state, LzwDecoder::State::Failed) << "early " << early;
    }
}

TEST(LzwDecoder, CodesBeyondTheTable) {
    const LzwCodeRules rules = kGifLzwRules(2);
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, int>> codes;
        LzwDecoder::State state;
        Bytes out;
    };
    const Case cases[] = {
        // Clear, 1, then 7 while the next free code is 6.
        {"above next free", {{4, 3}, {1, 3}, {7, 3}}, LzwDecoder::State::Failed, {1}},
        // The first code after Clear names no entry: read as 0.
        {"undefined after clear", {{4, 3}, {6, 3}, {5, 3}}, LzwDecoder::State::Ended, {0}},
        // Repeated Clears are skipped.
        {"clears", {{4, 3}, {4, 3}, {4, 3}, {2, 3}, {5, 3}}, LzwDecoder::State::Ended, {2}},
        // No Clear at the start: the first code stands alone.
        {"no clear", {{3, 3}, {6, 3}, {5, 3}}, LzwDecoder::State::Ended, {3, 3, 3}},
        // Two bits are left after the last code, fewer than a code needs.
        {"cut", {{4, 3}, {2, 3}}, LzwDecoder::State::OutOfData, {2}},
    };
    for (const Case& c : cases) {
        LzwDecoder::State state{};
        Bytes packed = PackCodes(c.codes, LzwBitOrder::LsbFirst);
        EXPECT_EQ(DecodeAll(rules, packed, 64, &state), c.out) << c.name;
        EXPECT_EQ(state, c.state) << c.name;
    }
}

// --- GIF adapter ---

TEST(GifLzw, RoundTripsThroughSubBlocksAtEveryDepth) {
    for (int bits = 1; bits <= 8; ++bits) {
        for (bool interlaced : {false, true}) {
            const int32_t width = 37, height = 29 + bits;
            const Bytes pixels = RandomSymbols(bits, size_t(width * height), uint32_t(bits));
            TMemoryStream stream;
            ASSERT_TRUE(GifLzwEncode(stream, height, width, interlaced, pixels.data(), bits));
            const uint8_t trailer = 0x3B;
            stream.Write(&trailer, 1);
            const Bytes& file = stream.Bytes();
            EXPECT_EQ(file[0], std::max(bits, 2));
            // Sub-blocks of 254 bytes but the last, then the terminator.
            size_t at = 1;
            while (file[at] == 254)
                at += 255;
            ASSERT_GT(file[at], 0);
            at += size_t(file[at]) + 1;
            ASSERT_EQ(file[at], 0);
            ASSERT_EQ(at + 2, file.size());

            stream.Seek(0);
            Bytes decoded(pixels.size(), 0xEE);
            GifLzwDecode(stream, height, width, interlaced, decoded.data());
            EXPECT_EQ(stream.Position(), int64_t(file.size()) - 1);
            EXPECT_EQ(decoded, pixels) << bits << " bits, interlaced " << interlaced;
        }
    }
}

TEST(GifLzw, InterlacedRowsGoInPassOrder) {
    // Rows 0..9 each hold their own number; the code stream carries them in the order
    // 0 8 | 4 | 2 6 | 1 3 5 7 9.
    const int32_t width = 3, height = 10;
    Bytes pixels;
    for (int row = 0; row < height; ++row)
        pixels.insert(pixels.end(), width, uint8_t(row));
    TMemoryStream stream;
    ASSERT_TRUE(GifLzwEncode(stream, height, width, true, pixels.data(), 4));
    Bytes data;
    for (size_t at = 1; stream.Bytes()[at] != 0; at += stream.Bytes()[at] + 1u)
        data.insert(data.end(), stream.Bytes().begin() + ptrdiff_t(at + 1),
                    stream.Bytes().begin() + ptrdiff_t(at + 1 + stream.Bytes()[at]));
    Bytes sent;
    for (int row : {0, 8, 4, 2, 6, 1, 3, 5, 7, 9})
        sent.insert(sent.end(), width, uint8_t(row));
    EXPECT_EQ(DecodeAll(kGifLzwRules(4), data, 1000), sent);

    GifRowOrder three(3, true);
    EXPECT_EQ(three.Next(), 0);
    EXPECT_EQ(three.Next(), 2);
    EXPECT_EQ(three.Next(), 1);
    EXPECT_EQ(three.Next(), -1);
}

// One image's data: the code size byte, the codes in sub-blocks of at most 255 bytes and
// the terminator.
Bytes GifData(uint8_t codeSize, const Bytes& codes) {
    Bytes out{codeSize};
    for (size_t at = 0; at < codes.size(); at += 255) {
        const size_t n = std::min<size_t>(255, codes.size() - at);
        out.push_back(uint8_t(n));
        out.insert(out.end(), codes.begin() + ptrdiff_t(at), codes.begin() + ptrdiff_t(at + n));
    }
    out.push_back(0);
    return out;
}

TEST(GifLzw, CodeSizesAndEndings) {
    struct Case {
        const char* name;
        Bytes data;
        bool accepted;
        Bytes pixels;  // 2 x 2
    };
    const auto pack = [](std::vector<std::pair<uint32_t, int>> codes) {
        return PackCodes(codes, LzwBitOrder::LsbFirst);
    };
    const Case cases[] = {
        {"size 2", GifData(2, pack({{4, 3}, {1, 3}, {6, 3}, {2, 3}, {5, 4}})), true, {1, 1, 1, 2}},
        // Code size 9: Clear 512, ten-bit codes; symbol 300 keeps its low byte (44).
        {"size 9",
         GifData(9, pack({{512, 10}, {300, 10}, {7, 10}, {513, 10}})),
         true,
         {44, 7, 0, 0}},
        {"size 1", GifData(1, pack({{2, 2}, {1, 2}, {3, 2}})), false, {}},
        {"size 10", GifData(10, pack({{1024, 11}, {1, 11}, {1025, 11}})), false, {}},
        {"size 0", GifData(0, {0x01}), false, {}},
        // Codes stop after one pixel: the rest keeps its value; the data was used.
        {"short", GifData(2, pack({{4, 3}, {3, 3}})), true, {3, 0, 0, 0}},
        // Clear then End of Information with data left over: refused.
        {"clear end early", GifData(2, Bytes{0x2C, 0xFF, 0xFF}), false, {}},
        // ... at the very end of the data: accepted, nothing decoded.
        {"clear end", GifData(2, pack({{4, 3}, {5, 3}})), true, {0, 0, 0, 0}},
        {"bad code", GifData(2, pack({{4, 3}, {1, 3}, {7, 3}, {5, 3}})), false, {}},
    };
    for (const Case& c : cases) {
        Bytes file = c.data;
        file.push_back(0x3B);
        TMemoryStream stream(file.data(), file.size());
        Bytes pixels(4, 0);
        GifLzwDecode(stream, 2, 2, false, pixels.data());
        if (c.accepted) {
            EXPECT_EQ(stream.Position(), int64_t(file.size()) - 1) << c.name;
            EXPECT_EQ(pixels, c.pixels) << c.name;
        } else {
            EXPECT_EQ(stream.Position(), 0) << c.name;
        }
    }
}

TEST(GifLzw, WriteFailureIsReported) {
    // A stream that stores nothing past its first 100 bytes.
    class ShortStream : public TMemoryStream {
      public:
        size_t Write(const void* buffer, size_t count) override {
            const size_t room =
                Position() >= 100 ? 0 : std::min<size_t>(count, size_t(100 - Position()));
            return TMemoryStream::Write(buffer, room);
        }
    };
    const Bytes pixels = RandomSymbols(8, 10000, 5);
    ShortStream stream;
    EXPECT_FALSE(GifLzwEncode(stream, 100, 100, false, pixels.data(), 8));
    std::unique_ptr<LzwEncoder> state;
    ShortStream tiff;
    bool ok = true;
    for (int row = 0; row < 100; ++row)
        ok = TiffLzwEncode(pixels.data() + row * 100, 100, tiff, state) && ok;
    ok = TiffLzwEncode(nullptr, 0, tiff, state) && ok;
    EXPECT_FALSE(ok);
}

// --- TIFF adapter ---

TEST(TiffLzw, RowsRoundTripInBothFillOrders) {
    const size_t rowBytes = 301, rows = 250;
    const Bytes image = RandomSymbols(8, rowBytes * rows, 77);
    TMemoryStream stream;
    std::unique_ptr<LzwEncoder> encoder;
    for (size_t row = 0; row < rows; ++row)
        ASSERT_TRUE(TiffLzwEncode(image.data() + row * rowBytes, rowBytes, stream, encoder));
    ASSERT_TRUE(TiffLzwEncode(nullptr, 0, stream, encoder));
    EXPECT_EQ(encoder, nullptr);
    const Bytes strip = stream.Bytes();
    // The strip starts with Clear (256 in nine bits: 1000 0000 0...).
    EXPECT_EQ(strip[0], 0x80);

    Bytes reversed(strip);
    for (uint8_t& b : reversed) {
        uint8_t r = 0;
        for (int bit = 0; bit < 8; ++bit)
            r = uint8_t(r | (((b >> bit) & 1) << (7 - bit)));
        b = r;
    }
    for (int fillOrder : {1, 2}) {
        const Bytes& data = fillOrder == 1 ? strip : reversed;
        std::unique_ptr<TiffLzwDecodeState> state;
        for (size_t row = 0; row < rows; ++row) {
            const uint8_t* out =
                TiffLzwDecode(data.data(), data.size(), rowBytes, state, fillOrder);
            ASSERT_NE(out, nullptr);
            ASSERT_TRUE(std::equal(out, out + rowBytes, image.begin() + ptrdiff_t(row * rowBytes)))
                << "row " << row << " fill order " << fillOrder;
        }
        // Past the end of the data: rows of zeros.
        const uint8_t* extra = TiffLzwDecode(data.data(), data.size(), 4, state, fillOrder);
        ASSERT_NE(extra, nullptr);
        EXPECT_EQ(Bytes(extra, extra + 4), Bytes(4, 0));
        EXPECT_EQ(TiffLzwDecode(nullptr, 0, 0, state, fillOrder), nullptr);
        EXPECT_EQ(state, nullptr);
    }
}

TEST(TiffLzw, ReadsTheOldStyleCodesOfEarlyLibtiff) {
    // Least significant bit first and no early change: the GIF rules with 8-bit symbols.
    const size_t rowBytes = 123, rows = 80;
    const Bytes image = RandomSymbols(8, rowBytes * rows, 5);
    const Bytes strip = EncodeAll(kGifLzwRules(8), image);
    ASSERT_EQ(strip[0], 0x00);
    ASSERT_EQ(strip[1] & 1, 1);
    std::unique_ptr<TiffLzwDecodeState> state;
    for (size_t row = 0; row < rows; ++row) {
        const uint8_t* out = TiffLzwDecode(strip.data(), strip.size(), rowBytes, state, 1);
        ASSERT_NE(out, nullptr);
        ASSERT_TRUE(std::equal(out, out + rowBytes, image.begin() + ptrdiff_t(row * rowBytes)))
            << "row " << row;
    }

    // It went on without Clear past a full table; the strings added then were never used.
    std::vector<std::pair<uint32_t, int>> codes = {{256, 9}};
    Bytes symbols;
    uint32_t nextFree = 258;
    for (int i = 0; i < 4300; ++i) {
        const uint32_t symbol = uint32_t(i * 7 % 256);
        const int width = i == 0 ? 9 : std::min(12, int(std::bit_width(nextFree)));
        codes.push_back({symbol, width});
        symbols.push_back(uint8_t(symbol));
        if (i > 0)
            ++nextFree;
    }
    codes.push_back({257, 12});
    const Bytes overfull = PackCodes(codes, LzwBitOrder::LsbFirst);
    state.reset();
    const uint8_t* out = TiffLzwDecode(overfull.data(), overfull.size(), symbols.size(), state, 1);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(std::equal(symbols.begin(), symbols.end(), out));
    // The same codes in TIFF 6.0 order are refused once the table is full.
    state.reset();
    std::vector<std::pair<uint32_t, int>> early = {{256, 9}};
    nextFree = 258;
    for (size_t i = 1; i < codes.size() - 1; ++i) {
        early.push_back({codes[i].first, i == 1 ? 9 : std::min(12, int(std::bit_width(nextFree + 1)))});
        if (i > 1)
            ++nextFree;
    }
    const Bytes strict = PackCodes(early, LzwBitOrder::MsbFirst);
    EXPECT_EQ(TiffLzwDecode(strict.data(), strict.size(), symbols.size(), state, 1), nullptr);
}

TEST(TiffLzw, DataErrorGivesNoRow) {
    // Clear, 65, then 300 while the next free code is 258.
    const Bytes strip = PackCodes({{256, 9}, {65, 9}, {300, 9}}, LzwBitOrder::MsbFirst);
    std::unique_ptr<TiffLzwDecodeState> state;
    EXPECT_EQ(TiffLzwDecode(strip.data(), strip.size(), 4, state, 1), nullptr);
}

TEST(LzwReferences, RecordsStartWithTheBuiltInCoders) {
    TImageParams params;
    EXPECT_EQ(params.GifLzwDecompress, &GifLzwDecode);
    EXPECT_EQ(params.GifLzwCompress, &GifLzwEncode);
    EXPECT_EQ(params.TiffLzwDecompress, &TiffLzwDecode);
    EXPECT_EQ(params.TiffLzwCompress, &TiffLzwEncode);
    params.GifLzwCompress = nullptr;
    params.SetDefaultParams();
    EXPECT_EQ(params.GifLzwCompress, &GifLzwEncode);
}

}  // namespace
}  // namespace morvane
