#include "compress/ccitt.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "compress/bitreverse.h"

namespace morvane {
namespace {

// The code tables of ITU-T T.4, written as the standard prints them (first bit on the
// left). Tables 2 and 3: terminating codes for runs 0 to 63 and make-up codes for 64 to
// 1728 in steps of 64, one set per colour; the extended make-up codes 1792 to 2560 are
// shared by both colours.
constexpr std::string_view kWhiteTerminating[64] = {
    "00110101", "000111",   "0111",     "1000",     "1011",     "1100",     "1110",     "1111",
    "10011",    "10100",    "00111",    "01000",    "001000",   "000011",   "110100",   "110101",
    "101010",   "101011",   "0100111",  "0001100",  "0001000",  "0010111",  "0000011",  "0000100",
    "0101000",  "0101011",  "0010011",  "0100100",  "0011000",  "00000010", "00000011", "00011010",
    "00011011", "00010010", "00010011", "00010100", "00010101", "00010110", "00010111", "00101000",
    "00101001", "00101010", "00101011", "00101100", "00101101", "00000100", "00000101", "00001010",
    "00001011", "01010010", "01010011", "01010100", "01010101", "00100100", "00100101", "01011000",
    "01011001", "01011010", "01011011", "01001010", "01001011", "00110010", "00110011", "00110100",
};
constexpr std::string_view kBlackTerminating[64] = {
    "0000110111",   "010",          "11",           "10",           "011",          "0011",
    "0010",         "00011",        "000101",       "000100",       "0000100",      "0000101",
    "0000111",      "00000100",     "00000111",     "000011000",    "0000010111",   "0000011000",
    "0000001000",   "00001100111",  "00001101000",  "00001101100",  "00000110111",  "00000101000",
    "00000010111",  "00000011000",  "000011001010", "000011001011", "000011001100", "000011001101",
    "000001101000", "000001101001", "000001101010", "000001101011", "000011010010", "000011010011",
    "000011010100", "000011010101", "000011010110", "000011010111", "000001101100", "000001101101",
    "000011011010", "000011011011", "000001010100", "000001010101", "000001010110", "000001010111",
    "000001100100", "000001100101", "000001010010", "000001010011", "000000100100", "000000110111",
    "000000111000", "000000100111", "000000101000", "000001011000", "000001011001", "000000101011",
    "000000101100", "000001011010", "000001100110", "000001100111",
};
// Make-up codes for 64, 128, ..., 1728.
constexpr std::string_view kWhiteMakeup[27] = {
    "11011",     "10010",     "010111",    "0110111",   "00110110",  "00110111",  "01100100",
    "01100101",  "01101000",  "01100111",  "011001100", "011001101", "011010010", "011010011",
    "011010100", "011010101", "011010110", "011010111", "011011000", "011011001", "011011010",
    "011011011", "010011000", "010011001", "010011010", "011000",    "010011011",
};
constexpr std::string_view kBlackMakeup[27] = {
    "0000001111",    "000011001000",  "000011001001",  "000001011011",  "000000110011",
    "000000110100",  "000000110101",  "0000001101100", "0000001101101", "0000001001010",
    "0000001001011", "0000001001100", "0000001001101", "0000001110010", "0000001110011",
    "0000001110100", "0000001110101", "0000001110110", "0000001110111", "0000001010010",
    "0000001010011", "0000001010100", "0000001010101", "0000001011010", "0000001011011",
    "0000001100100", "0000001100101",
};
// Make-up codes for 1792, 1856, ..., 2560.
constexpr std::string_view kExtendedMakeup[13] = {
    "00000001000",  "00000001100",  "00000001101",  "000000010010", "000000010011",
    "000000010100", "000000010101", "000000010110", "000000010111", "000000011100",
    "000000011101", "000000011110", "000000011111",
};
constexpr std::string_view kEol = "000000000001";
// T.4 annex A (T.6 section 2.2.4): entering uncompressed mode from one-dimensional coding.
constexpr std::string_view kUncompressed1D = "000000001111";

constexpr int kMaxMakeup = 2560;

struct Code {
    uint32_t bits = 0;
    int length = 0;
};

constexpr Code MakeCode(std::string_view text) {
    Code c;
    for (char ch : text)
        c.bits = c.bits << 1 | uint32_t(ch == '1');
    c.length = int(text.size());
    return c;
}

// Two-dimensional mode codes, T.4 Table 4.
constexpr Code kPass = MakeCode("0001");
constexpr Code kHorizontal = MakeCode("001");
constexpr Code kVertical[7] = {
    // a1 - b1 = -3 ... 3
    MakeCode("0000010"), MakeCode("000010"), MakeCode("010"),     MakeCode("1"),
    MakeCode("011"),     MakeCode("000011"), MakeCode("0000011"),
};
constexpr Code kEolCode = MakeCode(kEol);
constexpr Code kUncompressed1DCode = MakeCode(kUncompressed1D);

struct RunCodes {
    std::array<Code, 64> terminating{};
    std::array<Code, 41> makeup{};  // index run / 64 - 1, for 64 ... 2624 (unused past 2560)
};

constexpr RunCodes MakeRunCodes(const std::string_view (&terminating)[64],
                                const std::string_view (&makeup)[27]) {
    RunCodes r;
    for (int i = 0; i < 64; ++i)
        r.terminating[size_t(i)] = MakeCode(terminating[i]);
    for (int i = 0; i < 27; ++i)
        r.makeup[size_t(i)] = MakeCode(makeup[i]);
    for (int i = 0; i < 13; ++i)
        r.makeup[size_t(27 + i)] = MakeCode(kExtendedMakeup[i]);
    return r;
}

constexpr RunCodes kWhiteCodes = MakeRunCodes(kWhiteTerminating, kWhiteMakeup);
constexpr RunCodes kBlackCodes = MakeRunCodes(kBlackTerminating, kBlackMakeup);

// Decoding: the next 13 bits (the longest run code) index a table per colour.
constexpr int kLookupBits = 13;
constexpr int16_t kInvalid = -1, kEolEntry = -2, kUncompressedEntry = -3;

struct Entry {
    int16_t value = kInvalid;  // run length (terminating below 64, make-up from 64)
    uint8_t length = 0;
};
using LookupTable = std::array<Entry, size_t(1) << kLookupBits>;

void Fill(LookupTable& table, std::string_view text, int16_t value) {
    const Code c = MakeCode(text);
    const int free = kLookupBits - c.length;
    const uint32_t first = c.bits << free;
    for (uint32_t i = 0; i < (uint32_t(1) << free); ++i)
        table[first | i] = Entry{value, uint8_t(c.length)};
}

LookupTable MakeLookup(const std::string_view (&terminating)[64],
                       const std::string_view (&makeup)[27]) {
    LookupTable table{};
    for (int i = 0; i < 64; ++i)
        Fill(table, terminating[i], int16_t(i));
    for (int i = 0; i < 27; ++i)
        Fill(table, makeup[i], int16_t(64 * (i + 1)));
    for (int i = 0; i < 13; ++i)
        Fill(table, kExtendedMakeup[i], int16_t(1792 + 64 * i));
    Fill(table, kEol, kEolEntry);
    Fill(table, kUncompressed1D, kUncompressedEntry);
    return table;
}

const LookupTable& Lookup(bool black) {
    static const LookupTable white = MakeLookup(kWhiteTerminating, kWhiteMakeup);
    static const LookupTable blackTable = MakeLookup(kBlackTerminating, kBlackMakeup);
    return black ? blackTable : white;
}

size_t RowBytes(int width) {
    return (size_t(width) + 7) / 8;
}

// The first pixel at or after x whose colour is not `black`, or width.
int NextChange(const uint8_t* row, int width, int x, bool black) {
    const uint8_t flip = black ? 0xFF : 0x00;
    const size_t bytes = RowBytes(width);
    size_t byte = size_t(x) >> 3;
    uint8_t v = uint8_t((row[byte] ^ flip) & (0xFF >> (x & 7)));
    while (!v) {
        ++byte;
        // Long runs: skip eight bytes at a time.
        while (byte + 8 <= bytes) {
            uint64_t word;
            std::memcpy(&word, row + byte, 8);
            if (word != (black ? ~uint64_t(0) : 0))
                break;
            byte += 8;
        }
        if (byte >= bytes)
            return width;
        v = uint8_t(row[byte] ^ flip);
    }
    const int at = int(byte * 8) + __builtin_clz(v) - 24;
    return std::min(at, width);
}

// The changing elements of a row (each pixel whose colour differs from the one before
// it, the row starting after an imaginary white pixel), then three copies of width so
// that b1 and b2 always exist.
void FindChanges(const uint8_t* row, int width, std::vector<int32_t>& changes) {
    changes.clear();
    bool black = false;
    for (int x = 0;;) {
        x = NextChange(row, width, x, black);
        if (x >= width)
            break;
        changes.push_back(x);
        black = !black;
    }
    changes.insert(changes.end(), 3, width);
}

void AddSentinels(std::vector<int32_t>& changes, int width) {
    changes.insert(changes.end(), 3, width);
}

// b1 of T.4 4.2.1.3.1: the first changing element of the reference line right of a0
// whose colour is the opposite of a0's. Elements at even indices start black runs. `bi`
// is where the previous search ended; a0 never moves back, so at most one step back is
// needed (a vertical-left code can put a0 before an element the last search passed).
size_t FindB1(const std::vector<int32_t>& ref, size_t bi, int32_t a0, bool black) {
    while (bi > 0 && ref[bi - 1] > a0)
        --bi;
    while (ref[bi] <= a0)
        ++bi;
    if ((bi & 1) != size_t(black))
        ++bi;
    return bi;
}

void SetBits(uint8_t* row, int32_t from, int32_t to) {
    if (from >= to)
        return;
    size_t first = size_t(from) >> 3, last = size_t(to - 1) >> 3;
    const uint8_t head = uint8_t(0xFF >> (from & 7));
    const uint8_t tail = uint8_t(0xFF << (7 - ((to - 1) & 7)));
    if (first == last) {
        row[first] |= head & tail;
        return;
    }
    row[first] |= head;
    if (last > first + 1)
        std::memset(row + first + 1, 0xFF, last - first - 1);
    row[last] |= tail;
}

}  // namespace

// ---- encoder

CcittEncoder::CcittEncoder(int width, CcittOptions options)
    : m_width(std::max(width, 1)), m_options(options) {
    AddSentinels(m_reference, m_width);
}

void CcittEncoder::PutBits(uint32_t code, int length) {
    m_acc = m_acc << length | code;
    m_count += length;
    while (m_count >= 8) {
        m_count -= 8;
        m_bytes.push_back(uint8_t(m_acc >> m_count));
    }
}

void CcittEncoder::PutRun(int run, bool black) {
    const RunCodes& codes = black ? kBlackCodes : kWhiteCodes;
    // T.4 4.1.1: runs of 2560 and more repeat the 2560 make-up code first.
    while (run >= kMaxMakeup) {
        const Code& c = codes.makeup[kMaxMakeup / 64 - 1];
        PutBits(c.bits, c.length);
        run -= kMaxMakeup;
    }
    if (run >= 64) {
        const Code& c = codes.makeup[size_t(run / 64 - 1)];
        PutBits(c.bits, c.length);
        run %= 64;
    }
    const Code& c = codes.terminating[size_t(run)];
    PutBits(c.bits, c.length);
}

void CcittEncoder::PutEol() {
    // T.4 4.1.2 fill: zeros so that the EOL's last bit ends a byte.
    if (m_options.byteAlignedEol) {
        const int fill = (8 - (m_count + kEolCode.length) % 8) % 8;
        if (fill)
            PutBits(0, fill);
    }
    PutBits(kEolCode.bits, kEolCode.length);
}

void CcittEncoder::PadToByte() {
    if (m_count % 8)
        PutBits(0, 8 - m_count % 8);
}

void CcittEncoder::Flush(std::vector<uint8_t>& out) {
    if (m_options.lsbFirst)
        ReverseBits(m_bytes);
    out.insert(out.end(), m_bytes.begin(), m_bytes.end());
    m_bytes.clear();
}

void CcittEncoder::Encode1D() {
    int32_t pos = 0;
    bool black = false;
    for (const int32_t change : m_changes) {
        PutRun(change - pos, black);
        if (change >= m_width)
            break;
        pos = change;
        black = !black;
    }
}

void CcittEncoder::Encode2D() {
    const std::vector<int32_t>& ref = m_reference;
    int32_t a0 = -1;  // the imaginary white pixel before the row
    bool black = false;
    size_t ai = 0, bi = 0;
    while (a0 < m_width) {
        while (m_changes[ai] <= a0)
            ++ai;
        const int32_t a1 = m_changes[ai];
        bi = FindB1(ref, bi, a0, black);
        const int32_t b1 = ref[bi], b2 = ref[bi + 1];
        if (b2 < a1) {
            PutBits(kPass.bits, kPass.length);
            a0 = b2;
        } else if (a1 - b1 >= -3 && a1 - b1 <= 3) {
            const Code& c = kVertical[a1 - b1 + 3];
            PutBits(c.bits, c.length);
            a0 = a1;
            black = !black;
        } else {
            const int32_t a2 = m_changes[ai + 1];
            PutBits(kHorizontal.bits, kHorizontal.length);
            PutRun(a1 - std::max(a0, 0), black);
            PutRun(a2 - a1, !black);
            a0 = a2;
        }
    }
}

void CcittEncoder::EncodeRow(std::span<const uint8_t> row, std::vector<uint8_t>& out) {
    FindChanges(row.data(), m_width, m_changes);
    switch (m_options.coding) {
        case CcittCoding::ModifiedHuffman:
            Encode1D();
            PadToByte();
            break;
        case CcittCoding::Group3:
            if (m_options.rowEol || m_options.twoD)
                PutEol();
            if (m_options.twoD)
                PutBits(m_firstRow ? 1 : 0, 1);  // tag bit: 1 = one-dimensional row
            if (m_options.twoD && !m_firstRow)
                Encode2D();
            else
                Encode1D();
            break;
        case CcittCoding::Group4:
            Encode2D();
            break;
    }
    m_firstRow = false;
    std::swap(m_changes, m_reference);
    Flush(out);
}

void CcittEncoder::Finish(std::vector<uint8_t>& out) {
    if (m_options.coding == CcittCoding::Group3 && (m_options.rowEol || m_options.twoD))
        PutEol();
    if (m_options.coding == CcittCoding::Group4) {
        PutBits(kEolCode.bits, kEolCode.length);  // EOFB: two EOLs (T.6 2.4)
        PutBits(kEolCode.bits, kEolCode.length);
    }
    PadToByte();
    Flush(out);
    m_acc = 0;
    m_count = 0;
    m_firstRow = true;
    m_reference.clear();
    AddSentinels(m_reference, m_width);
}

// ---- decoder

uint32_t CcittDecoder::BitReader::Peek(int n) const {
    const size_t size = m_data.size();
    const uint64_t byte = m_pos >> 3;
    uint64_t word = 0;
    if (byte + 8 <= size) {
        std::memcpy(&word, m_data.data() + byte, 8);
        word = __builtin_bswap64(word);
    } else {
        for (uint64_t i = 0; i < 8; ++i)
            word = word << 8 | (byte + i < size ? m_data[size_t(byte + i)] : 0);
    }
    return uint32_t((word << (m_pos & 7)) >> (64 - n));
}

int64_t CcittDecoder::BitReader::ZerosAhead() const {
    const size_t size = m_data.size();
    size_t byte = size_t(m_pos >> 3);
    if (byte >= size)
        return -1;
    uint8_t v = uint8_t(m_data[byte] & (0xFF >> (m_pos & 7)));
    while (!v) {
        if (++byte >= size)
            return -1;
        v = m_data[byte];
    }
    return int64_t(byte * 8) + (__builtin_clz(v) - 24) - int64_t(m_pos);
}

namespace {
std::vector<uint8_t> ReversedCopy(std::span<const uint8_t> data, bool reverse) {
    std::vector<uint8_t> copy;
    if (reverse) {
        copy.assign(data.begin(), data.end());
        ReverseBits(copy);
    }
    return copy;
}
}  // namespace

CcittDecoder::CcittDecoder(int width, CcittOptions options, std::span<const uint8_t> strip)
    : m_width(width),
      m_options(options),
      m_reversed(ReversedCopy(strip, options.lsbFirst)),
      m_bits(options.lsbFirst ? std::span<const uint8_t>(m_reversed) : strip) {
    AddSentinels(m_reference, std::max(m_width, 0));
}

void CcittDecoder::AddChange(int32_t x) {
    // In one-dimensional rows (and uncompressed mode) a zero-length run cancels the
    // change before it. Two-dimensional codes keep both changes: a white and a black run
    // of length 0 still count as changing elements of the reference line, as the encoders
    // that write them mean it (and libtiff reads it).
    if (!m_changes.empty() && m_changes.back() == x)
        m_changes.pop_back();
    else
        m_changes.push_back(x);
}

CcittStatus CcittDecoder::ReadRun(bool black, int64_t& run) {
    const LookupTable& table = Lookup(black);
    run = 0;
    for (;;) {
        const Entry e = table[m_bits.Peek(kLookupBits)];
        if (e.value < 0) {
            m_bits.Skip(kLookupBits);  // only to tell a cut stream from a bad code
            return m_bits.Overrun() ? CcittStatus::Truncated : CcittStatus::BadData;
        }
        m_bits.Skip(e.length);
        if (m_bits.Overrun())
            return CcittStatus::Truncated;
        run += e.value;
        if (run > m_width)
            return CcittStatus::BadData;
        if (e.value < 64)
            return CcittStatus::Ok;
    }
}

// T.4 annex A / T.6 Table 5: pixels written one by one until an exit code, whose tag bit
// gives the colour of the run that follows.
CcittStatus CcittDecoder::Uncompressed(int32_t& a0, bool& black) {
    int32_t pos = std::max(a0, 0);
    auto paint = [&](int32_t count, bool isBlack) {
        if (count <= 0)
            return;
        if (isBlack != bool(m_changes.size() & 1))
            AddChange(pos);
        pos += count;
    };
    for (;;) {
        const uint32_t v = m_bits.Peek(12);
        const int zeros = v ? __builtin_clz(v) - 20 : 12;
        if (zeros <= 5) {
            // "1" ... "00001": zeros white pixels then one black; "000001": five white.
            m_bits.Skip(zeros + 1);
            if (m_bits.Overrun())
                return CcittStatus::Truncated;
            if (int64_t(pos) + zeros + (zeros < 5 ? 1 : 0) > m_width)
                return CcittStatus::BadData;
            paint(zeros, false);
            if (zeros < 5)
                paint(1, true);
        } else if (zeros <= 10) {
            // Exit: zeros - 6 white pixels, then the tag bit.
            m_bits.Skip(zeros + 1);
            const bool tag = m_bits.Peek(1) != 0;
            m_bits.Skip(1);
            if (m_bits.Overrun())
                return CcittStatus::Truncated;
            if (int64_t(pos) + zeros - 6 > m_width)
                return CcittStatus::BadData;
            paint(zeros - 6, false);
            if (pos < m_width && tag != bool(m_changes.size() & 1))
                AddChange(pos);
            a0 = pos;
            black = tag;
            m_reached = pos;
            return CcittStatus::Ok;
        } else {
            m_bits.Skip(12);
            return m_bits.Overrun() ? CcittStatus::Truncated : CcittStatus::BadData;
        }
        m_reached = pos;
    }
}

CcittStatus CcittDecoder::Decode1D() {
    int32_t a0 = 0;
    bool black = false;
    while (a0 < m_width) {
        if (m_bits.Peek(12) == kUncompressed1DCode.bits) {
            m_bits.Skip(12);
            if (const CcittStatus s = Uncompressed(a0, black); s != CcittStatus::Ok)
                return s;
            continue;
        }
        int64_t run;
        if (const CcittStatus s = ReadRun(black, run); s != CcittStatus::Ok)
            return s;
        if (a0 + run > m_width)
            return CcittStatus::BadData;
        a0 += int32_t(run);
        if (a0 < m_width)
            AddChange(a0);
        m_reached = a0;
        black = !black;
    }
    return CcittStatus::Ok;
}

CcittStatus CcittDecoder::Decode2D() {
    const std::vector<int32_t>& ref = m_reference;
    int32_t a0 = -1;
    bool black = false;
    size_t bi = 0;
    while (a0 < m_width) {
        // Zero-length runs add changes without moving a0: a row that holds more of them
        // than a row can mean is bad data (and the list stays bounded).
        if (m_changes.size() > 2 * size_t(m_width) + 8)
            return CcittStatus::BadData;
        const uint32_t v = m_bits.Peek(7);
        if (v >= 64) {
            m_bits.Skip(1);  // V0
            bi = FindB1(ref, bi, a0, black);
            const int32_t a1 = ref[bi];
            if (a1 < std::max(a0, 0))
                return CcittStatus::BadData;
            if (a1 < m_width)
                m_changes.push_back(a1);
            a0 = a1;
            black = !black;
        } else if (v >= 16 && v < 32) {
            m_bits.Skip(3);  // horizontal
            int64_t run1, run2;
            if (const CcittStatus s = ReadRun(black, run1); s != CcittStatus::Ok)
                return s;
            if (const CcittStatus s = ReadRun(!black, run2); s != CcittStatus::Ok)
                return s;
            const int64_t a1 = std::max(a0, 0) + run1, a2 = a1 + run2;
            if (a2 > m_width)
                return CcittStatus::BadData;
            if (a1 < m_width)
                m_changes.push_back(int32_t(a1));
            if (a2 < m_width)
                m_changes.push_back(int32_t(a2));
            a0 = int32_t(a2);
        } else if (v >= 8 && v < 16) {
            m_bits.Skip(4);  // pass
            bi = FindB1(ref, bi, a0, black);
            a0 = ref[bi + 1];
        } else if (v >= 2) {
            // Vertical: 011 / 010 (R1 / L1), 000011 / 000010 (R2 / L2), 0000011 / 0000010.
            int delta, length;
            if (v >= 32) {
                delta = v >= 48 ? 1 : -1;
                length = 3;
            } else if (v >= 4) {
                delta = v >= 6 ? 2 : -2;
                length = 6;
            } else {
                delta = v == 3 ? 3 : -3;
                length = 7;
            }
            m_bits.Skip(length);
            bi = FindB1(ref, bi, a0, black);
            const int64_t a1 = int64_t(ref[bi]) + delta;
            if (a1 < std::max(a0, 0) || a1 > m_width)
                return CcittStatus::BadData;
            if (a1 < m_width)
                m_changes.push_back(int32_t(a1));
            a0 = int32_t(a1);
            black = !black;
        } else if (v == 1 && (m_bits.Peek(10) & 7) == 7) {
            m_bits.Skip(10);  // extension 111: uncompressed mode
            if (const CcittStatus s = Uncompressed(a0, black); s != CcittStatus::Ok)
                return s;
        } else {
            // Other extensions, an EOL inside the row, or no code at all.
            m_bits.Skip(12);
            return m_bits.Overrun() ? CcittStatus::Truncated : CcittStatus::BadData;
        }
        if (m_bits.Overrun())
            return CcittStatus::Truncated;
        m_reached = std::max(a0, 0);
    }
    return CcittStatus::Ok;
}

CcittStatus CcittDecoder::StartRow(bool& oneD) {
    if (m_finished)
        return CcittStatus::End;
    // Fill bits and EOLs before the row. No run or mode code starts with eleven zeros, so
    // eleven or more zeros and a one are an EOL in every coding; two EOLs in a row are
    // RTC (T.4) or EOFB (T.6), and only zeros left is the strip's padding.
    int eols = 0;
    for (;;) {
        const int64_t zeros = m_bits.ZerosAhead();
        if (zeros < 0) {
            m_finished = true;
            return CcittStatus::End;
        }
        if (zeros < 11)
            break;
        m_bits.Skip(int(std::min<int64_t>(zeros + 1, INT32_MAX)));
        if (++eols == 2 || m_options.coding == CcittCoding::Group4) {
            m_finished = true;
            return CcittStatus::End;
        }
    }
    oneD = m_options.coding != CcittCoding::Group4;
    if (m_options.coding == CcittCoding::Group3 && m_options.twoD) {
        oneD = m_bits.Peek(1) != 0;
        m_bits.Skip(1);
    }
    return CcittStatus::Ok;
}

void CcittDecoder::Render(std::span<uint8_t> row, int32_t end) const {
    std::fill(row.begin(), row.begin() + std::ptrdiff_t(RowBytes(m_width)), 0);
    for (size_t i = 0; i < m_changes.size(); i += 2) {
        const int32_t to = i + 1 < m_changes.size() ? m_changes[i + 1] : end;
        SetBits(row.data(), m_changes[i], std::min(to, end));
    }
}

CcittStatus CcittDecoder::DecodeRow(std::span<uint8_t> row) {
    if (m_width <= 0 || row.size() < RowBytes(m_width))
        return CcittStatus::BadData;
    m_changes.clear();
    m_reached = 0;
    bool oneD = true;
    CcittStatus status = StartRow(oneD);
    if (status == CcittStatus::Ok)
        status = oneD ? Decode1D() : Decode2D();
    if (status == CcittStatus::Ok && m_options.coding == CcittCoding::ModifiedHuffman)
        m_bits.AlignToByte();
    Render(row, status == CcittStatus::Ok ? m_width : m_reached);
    if (status != CcittStatus::Ok) {
        m_finished = true;
        return status;
    }
    std::swap(m_changes, m_reference);
    AddSentinels(m_reference, m_width);
    return status;
}

}  // namespace morvane
