#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "compress/bitreverse.h"
#include "compress/packbits.h"

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Encode(const Bytes& row) {
    Bytes out;
    PackBitsEncodeRow(row, out);
    return out;
}

std::vector<Bytes> DecodeRows(const Bytes& data, size_t rowLength, size_t rows,
                              bool reverse = false, bool* complete = nullptr) {
    PackBitsDecoder decoder(data, reverse);
    std::vector<Bytes> out;
    bool ok = true;
    for (size_t y = 0; y < rows && ok; ++y) {
        Bytes row(rowLength, 0xEE);
        ok = decoder.DecodeRow(row);
        out.push_back(row);
    }
    if (complete)
        *complete = ok;
    return out;
}

TEST(PackBitsEncoder, RunsOfFourOrMoreRepeatShorterOnesStayLiteral) {
    struct Case {
        const char* what;
        Bytes row;
        Bytes coded;
    };
    const Case cases[] = {
        {"literal, run of 5, literal",
         {1, 2, 3, 3, 3, 3, 3, 4},
         {0x01, 1, 2,  // literal of 2
          0xFC, 3,     // 1 - 5 = -4: five 3s
          0x00, 4}},   // literal of 1
        {"run of 3 is literal", {5, 5, 5}, {0x02, 5, 5, 5}},
        {"run of 4", {7, 7, 7, 7}, {0xFD, 7}},
        {"single byte", {9}, {0x00, 9}},
        {"empty row", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Encode(c.row), c.coded);
    }
}

TEST(PackBitsEncoder, RunsAndLiteralsStopAt128) {
    // 130 equal bytes: a run of 128 (1 - 128 = -127 = 0x81), then a literal of two.
    EXPECT_EQ(Encode(Bytes(130, 0x42)), (Bytes{0x81, 0x42, 0x01, 0x42, 0x42}));
    // 130 bytes without runs: a literal of 128 (0x7F), then one of two.
    Bytes noRuns(130);
    for (size_t i = 0; i < noRuns.size(); ++i)
        noRuns[i] = uint8_t(i);
    const Bytes coded = Encode(noRuns);
    ASSERT_EQ(coded.size(), 1 + 128 + 1 + 2u);
    EXPECT_EQ(coded[0], 0x7F);
    EXPECT_EQ(coded[129], 0x01);
}

TEST(PackBitsRoundTrip, RunsOf1To130BetweenLiterals) {
    for (size_t n = 1; n <= 130; ++n) {
        SCOPED_TRACE(n);
        Bytes row = {1, 2, 3};
        row.insert(row.end(), n, 0xAB);
        row.insert(row.end(), {4, 5, 5, 6});
        // A row holding the run between literals, then a row that is only the run.
        Bytes data = Encode(row);
        const Bytes second(n, uint8_t(n));
        PackBitsEncodeRow(second, data);
        PackBitsDecoder decoder(data);
        Bytes a(row.size()), b(second.size()), c(1);
        EXPECT_TRUE(decoder.DecodeRow(a));
        EXPECT_TRUE(decoder.DecodeRow(b));
        EXPECT_EQ(a, row);
        EXPECT_EQ(b, second);
        EXPECT_FALSE(decoder.DecodeRow(c)) << "no data left";
    }
}

TEST(PackBitsDecoder, HandBuiltControlBytes) {
    const Bytes data = {
        0x80,           // -128: no operation
        0x02, 1, 2, 3,  // literal of 3
        0xFF, 9,        // 1 - (-1) = 2 nines
        0xFB, 7,        // six 7s: two finish row 1 (length 7), four start row 2
        0x00, 8,        // literal of 1
    };
    bool complete = false;
    const auto rows = DecodeRows(data, 7, 2, false, &complete);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (Bytes{1, 2, 3, 9, 9, 7, 7}));
    // Row 2 gets the four 7s left over, the literal 8, then the data ends.
    EXPECT_EQ(rows[1], (Bytes{7, 7, 7, 7, 8, 0, 0}));
    EXPECT_FALSE(complete);
}

TEST(PackBitsDecoder, FillOrderTwoReversesControlBytesToo) {
    // 0xFD (run of 4) and 0x05 stored bit-reversed: 0xBF, 0xA0.
    const Bytes data = {kBitReverse[0xFD], kBitReverse[0x05]};
    bool complete = false;
    const auto rows = DecodeRows(data, 4, 1, true, &complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(rows.at(0), (Bytes{0x05, 0x05, 0x05, 0x05}));
}

TEST(PackBitsDecoder, EveryPrefixEndsCleanly) {
    Bytes data;
    const Bytes rowA = {1, 1, 1, 1, 1, 2, 3, 4, 4, 4, 4, 4, 4, 5};
    const Bytes rowB = {9, 8, 7, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6};
    PackBitsEncodeRow(rowA, data);
    PackBitsEncodeRow(rowB, data);
    for (size_t n = 0; n < data.size(); ++n) {
        const Bytes prefix(data.begin(), data.begin() + std::ptrdiff_t(n));
        bool complete = true;
        const auto rows = DecodeRows(prefix, rowA.size(), 2, false, &complete);
        EXPECT_FALSE(complete) << n;
        // What was decoded is what was written; the rest of the cut row is 0.
        for (size_t i = 0; i < rows.back().size(); ++i) {
            const Bytes& want = rows.size() == 1 ? rowA : rowB;
            EXPECT_TRUE(rows.back()[i] == want[i] || rows.back()[i] == 0) << n << " " << i;
        }
    }
}

}  // namespace
}  // namespace morvane
