#pragma once

#include <cstdint>
#include <span>
#include <vector>

// Bilevel fax coding of ITU-T T.4 and T.6 as TIFF uses it (compressions 2, 3 and 4).
//
// Rows are 1 bit per pixel, packed most significant bit first, ceil(width / 8) bytes, and
// a set bit is a pixel of a black run: the bits an uncompressed WhiteIsZero TIFF row
// holds. Runs alternate starting with white, so a row whose first pixel is black begins
// with a white run of length 0. Bits past the width in the last byte are ignored on
// encoding and written as 0 on decoding.
//
// Both coders work one strip at a time: every strip is a fresh code stream (its first row
// is coded against an all-white reference line).

namespace morvane {

enum class CcittCoding : uint8_t {
    // TIFF compression 2: T.4 one-dimensional rows, each padded to a byte boundary, no EOL.
    ModifiedHuffman,
    // TIFF compression 3: T.4 rows, one-dimensional or (with `twoD`) two-dimensional.
    Group3,
    // TIFF compression 4: T.6, every row two-dimensional against the previous one, the
    // strip closed by EOFB.
    Group4,
};

struct CcittOptions {
    CcittCoding coding = CcittCoding::ModifiedHuffman;
    // Group3 only: T4Options bit 0. The first row of a strip is one-dimensional (tag bit
    // 1), every later row two-dimensional (tag bit 0), so the K factor is unlimited.
    bool twoD = false;
    // Group3 encoding only: an EOL before every row (and one closing the strip). Without
    // it one-dimensional rows simply follow each other; libtiff cannot read that, so only
    // tests and peers that want exactly that stream turn it off. Two-dimensional rows
    // always get their EOL, since the tag bit needs it.
    bool rowEol = true;
    // Group3 encoding only: T4Options bit 2, zero fill bits before each EOL so that the
    // EOL ends on a byte boundary. The decoder accepts fill bits whatever this says.
    bool byteAlignedEol = false;
    // TIFF FillOrder 2: the first bit of each byte is its least significant one.
    bool lsbFirst = false;
};

// Encodes the rows of one strip. `width` is in pixels, at least 1.
class CcittEncoder {
  public:
    CcittEncoder(int width, CcittOptions options);

    // Appends the codes of one row to `out`. `row` holds at least ceil(width / 8) bytes.
    // Whole bytes go out at once; a partial last byte waits for the next row or Finish.
    void EncodeRow(std::span<const uint8_t> row, std::vector<uint8_t>& out);

    // Closes the strip (EOL for Group3 with EOLs, EOFB for Group4), pads the last byte
    // with zero bits and appends it. The encoder then starts a new strip.
    void Finish(std::vector<uint8_t>& out);

  private:
    void PutBits(uint32_t code, int length);
    void PutRun(int run, bool black);
    void PutEol();
    void PadToByte();
    void Flush(std::vector<uint8_t>& out);
    void Encode1D();
    void Encode2D();

    int m_width;
    CcittOptions m_options;
    bool m_firstRow = true;
    uint64_t m_acc = 0;  // the low m_count bits are pending, first bit highest
    int m_count = 0;
    std::vector<uint8_t> m_bytes;      // complete bytes not yet handed out
    std::vector<int32_t> m_changes;    // changing elements of the row being coded
    std::vector<int32_t> m_reference;  // changing elements of the previous row
};

enum class CcittStatus : uint8_t {
    Ok,         // the row was decoded
    End,        // no further row: the data holds only padding, EOFB or RTC
    Truncated,  // the data ended inside the row
    BadData,    // an invalid code, or a run before the current position or past the row
};

// Decodes the rows of one strip. `strip` must stay alive while the decoder is used;
// `width` is in pixels. Every call consumes data, so a caller looping until a status
// other than Ok always stops; the decoder never reads outside `strip`.
class CcittDecoder {
  public:
    CcittDecoder(int width, CcittOptions options, std::span<const uint8_t> strip);

    // Writes the next row into `row` (at least ceil(width / 8) bytes). On a status other
    // than Ok the row holds the pixels decoded so far and white after them, and the
    // strip should be given up (rows after an error are not meaningful).
    CcittStatus DecodeRow(std::span<uint8_t> row);

  private:
    class BitReader {
      public:
        explicit BitReader(std::span<const uint8_t> data) : m_data(data) {}
        // The next n bits (n <= 32), with zeros past the end of the data.
        uint32_t Peek(int n) const;
        void Skip(int n) { m_pos += uint64_t(n); }
        bool Overrun() const { return m_pos > uint64_t(m_data.size()) * 8; }
        bool AtEnd() const { return m_pos >= uint64_t(m_data.size()) * 8; }
        // Zero bits before the next set bit; -1 when only zeros remain.
        int64_t ZerosAhead() const;
        void AlignToByte() { m_pos = (m_pos + 7) & ~uint64_t(7); }

      private:
        std::span<const uint8_t> m_data;
        uint64_t m_pos = 0;
    };

    CcittStatus StartRow(bool& oneD);
    CcittStatus Decode1D();
    CcittStatus Decode2D();
    CcittStatus ReadRun(bool black, int64_t& run);
    CcittStatus Uncompressed(int32_t& a0, bool& black);
    void AddChange(int32_t x);
    void Render(std::span<uint8_t> row, int32_t end) const;

    int m_width;
    CcittOptions m_options;
    std::vector<uint8_t> m_reversed;  // the strip bit-reversed, for FillOrder 2
    BitReader m_bits;
    bool m_finished = false;
    int32_t m_reached = 0;  // pixels of the current row decoded so far
    std::vector<int32_t> m_changes;
    std::vector<int32_t> m_reference;
};

}  // namespace morvane
