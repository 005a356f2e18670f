#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace morvane {

class TStream;

// The one LZW engine of the program: a code table with a string decoder and a hashing
// encoder. GIF and TIFF differ only in the rules below; each format has a thin adapter
// further down (GIF sub-blocks, TIFF strips).

enum class LzwBitOrder : uint8_t {
    LsbFirst,  // GIF: a code's low bit is the lowest unused bit of the current byte
    MsbFirst,  // TIFF: a code's high bit is the highest unused bit
};

struct LzwCodeRules {
    LzwBitOrder BitOrder = LzwBitOrder::LsbFirst;
    // Bits of a literal symbol: Clear = 2^MinCodeSize, End of Information = Clear + 1,
    // first free code = Clear + 2, first code width MinCodeSize + 1. 2..9 for the decoder
    // (symbols above 255 of code size 9 keep their low 8 bits), 2..8 for the encoder.
    int MinCodeSize = 8;
    // TIFF writers widen codes one code early: the width grows when the next free code
    // reaches 2^width - 1 instead of 2^width.
    bool EarlyChange = false;
    // The encoder emits Clear instead of adding a string once the next free code has
    // reached this value: 4096 for GIF, 4094 for TIFF (what TIFF readers expect).
    int ClearAt = 4096;
    // Decoder only: codes that would add to a full table add nothing instead of being a
    // data error. The early LZW of libtiff kept coding without Clear past 4096 strings
    // (the strings it added could never be named by a 12-bit code).
    bool FullTableStays = false;
};

inline constexpr LzwCodeRules kGifLzwRules(int minCodeSize) {
    return {LzwBitOrder::LsbFirst, minCodeSize, false, 4096};
}
inline constexpr LzwCodeRules kTiffLzwRules{LzwBitOrder::MsbFirst, 8, true, 4094};
// The LZW of libtiff before 5.0 (TIFF files of the 1990s): GIF's bit order and widths.
inline constexpr LzwCodeRules kTiffOldLzwRules{LzwBitOrder::LsbFirst, 8, false, 4096, true};

// The most bytes one byte of code stream can decode to. A table filled by codes that each
// add one byte to the previous string gives about 8.4 million bytes from 5.6 KB of codes
// (code size 2); every table must be cleared before it is used again.
inline constexpr uint64_t kLzwMaxExpansion = 1500;

inline constexpr int kLzwMaxBits = 12;
inline constexpr int kLzwTableSize = 1 << kLzwMaxBits;
inline constexpr int kLzwBlock = 8;

// Turns a stream of symbols into codes. The first Encode emits Clear; Finish emits the
// pending string and End of Information and pads the last byte with zero bits. The code
// stream accumulates in Output(), which the caller drains (sub-blocks, chunks) as it likes.
class LzwEncoder {
  public:
    explicit LzwEncoder(const LzwCodeRules& rules);

    // Appends `count` symbols; each is masked to MinCodeSize bits.
    void Encode(const uint8_t* data, size_t count);
    // Ends the code stream; Encode must not be called afterwards.
    void Finish();
    std::vector<uint8_t>& Output() { return m_out; }

  private:
    static constexpr int kHashSize = 5003;  // a prime a little over 4096 / 0.8

    void PutCode(uint32_t code);
    void ClearTable();

    LzwCodeRules m_rules;
    uint32_t m_clear, m_firstFree, m_symbolMask;
    uint32_t m_nextFree = 0;
    int m_width = 0;
    bool m_clearPending = false;
    bool m_started = false;
    int32_t m_prefix = -1;
    uint64_t m_bits = 0;
    int m_bitCount = 0;
    std::vector<uint8_t> m_out;
    int32_t m_keys[kHashSize];
    uint16_t m_codes[kHashSize];
};

// Turns a code stream held in memory into symbols, any number of bytes per call: a
// string that does not fit the caller's room is carried over to the next call.
class LzwDecoder {
  public:
    enum class State : uint8_t {
        Running,    // more symbols may follow
        Ended,      // End of Information met
        OutOfData,  // fewer bits left than a code needs
        Failed,     // a code beyond the next free one, or a full table not cleared
    };

    explicit LzwDecoder(const LzwCodeRules& rules);

    // The code stream; not owned, it must outlive the decoding.
    void SetInput(const uint8_t* data, size_t size);
    // Writes up to `count` symbols to `out`; fewer only when decoding stopped (State()).
    // The rest of out[0 .. count) may be written over as well.
    size_t Decode(uint8_t* out, size_t count);
    State GetState() const { return m_state; }
    // End of Information came right after a Clear code.
    bool EndedAfterClear() const { return m_endedAfterClear; }
    // Whole bytes of input not read yet.
    size_t BytesLeft() const { return m_size - m_pos + size_t(m_bitCount / 8); }

  private:
    template <LzwBitOrder Order>
    size_t DecodeIn(uint8_t* out, size_t count);
    void Reset();
    // Writes the string of `code` to target[0 .. length); bytes up to target[length + 6]
    // may be overwritten too.
    void WriteString(uint32_t code, uint8_t* target) const;

    LzwCodeRules m_rules;
    uint32_t m_clear, m_end, m_firstFree;
    uint32_t m_nextFree = 0;
    int m_width = 0;
    int m_growAt = 0;
    int32_t m_previous = -1;  // -1 right after a Clear (and at the start)
    State m_state = State::Running;
    bool m_endedAfterClear = false;

    const uint8_t* m_data = nullptr;
    size_t m_size = 0, m_pos = 0;
    uint64_t m_bits = 0;
    int m_bitCount = 0;

    // A decoded string the caller had no room for: m_carry[m_carryPos .. m_carryEnd).
    uint32_t m_carryPos = 0, m_carryEnd = 0;
    uint8_t m_carry[kLzwTableSize + kLzwBlock];

    // A string is kept as blocks of 8 bytes so that it is written 8 bytes at a time: its
    // last 1 to 8 bytes in m_tail, the rest (a multiple of 8 bytes) being the string of
    // m_prefix.
    uint8_t m_tail[kLzwTableSize][kLzwBlock];
    uint16_t m_prefix[kLzwTableSize];
    uint16_t m_length[kLzwTableSize];
    uint8_t m_first[kLzwTableSize];
};

// --- GIF: codes in data sub-blocks ---

// Decodes one image's data: the stream stands on the minimum code size byte; `dest`
// (width x height bytes, rows top to bottom) receives one palette index per pixel, rows
// placed in the interlace order when `interlaced`. Pixels the data does not reach keep
// their value. Success leaves the stream after the data's 0x00 terminator; failure (a code
// size outside 2..9, an invalid code, a table filled without Clear, Clear followed by End
// of Information before the data ends) puts the stream back where it was, so a caller sees
// success as the position having moved. Reads at most the bytes the stream holds.
using GifLzwDecompressFunc = void (*)(TStream& stream, int32_t height, int32_t width,
                                      bool interlaced, uint8_t* dest);
// Encodes `source` (width x height palette indexes below 2^bitsPerPixel, rows top to
// bottom; sent in the interlace order when `interlaced`): the minimum code size byte
// max(bitsPerPixel, 2), sub-blocks of 254 bytes (the last shorter) and the 0x00
// terminator. False when the stream stored fewer bytes than asked.
using GifLzwCompressFunc = bool (*)(TStream& stream, int32_t height, int32_t width, bool interlaced,
                                    const uint8_t* source, int32_t bitsPerPixel);

void GifLzwDecode(TStream& stream, int32_t height, int32_t width, bool interlaced, uint8_t* dest);
bool GifLzwEncode(TStream& stream, int32_t height, int32_t width, bool interlaced,
                  const uint8_t* source, int32_t bitsPerPixel);

// The rows of an image in GIF's interlace order (rows 0, 8, 16, ...; 4, 12, ...; 2, 6,
// ...; 1, 3, ...), or top to bottom. Next() returns -1 after the last row.
class GifRowOrder {
  public:
    GifRowOrder(int32_t height, bool interlaced);
    int32_t Next();

  private:
    int32_t m_height, m_row, m_step;
    int m_pass;
    bool m_interlaced;
};

// --- TIFF: one code stream per strip (or tile), MSB first, early change ---

// TiffLzwEncode: called once per row of a strip with the row's bytes. The first call of a
// strip (state empty) creates the state and emits Clear; a final call with no data
// (nullptr, 0) ends the code stream, writes the rest and frees the state. Code bytes go
// to the stream in chunks of 254 bytes as they come. False when the stream stored fewer
// bytes than asked (the caller then drops the state; the strip is incomplete).
//
//     std::unique_ptr<LzwEncoder> state;
//     for (row : strip) if (!compress(row, rowBytes, stream, state)) fail;
//     if (!compress(nullptr, 0, stream, state)) fail;
using TiffLzwCompressFunc = bool (*)(const uint8_t* data, size_t count, TStream& stream,
                                     std::unique_ptr<LzwEncoder>& state);
bool TiffLzwEncode(const uint8_t* data, size_t count, TStream& stream,
                   std::unique_ptr<LzwEncoder>& state);

// The decoding state of one strip or tile.
struct TiffLzwDecodeState {
    explicit TiffLzwDecodeState(const LzwCodeRules& rules) : Decoder(rules) {}
    LzwDecoder Decoder;
    std::vector<uint8_t> Row;       // the row handed out
    std::vector<uint8_t> Reversed;  // the strip with every byte bit-reversed (fill order 2)
};

// TiffLzwDecode: called once per row with the whole strip (`strip`, `stripSize`, the same
// on every call of a strip), the row length in bytes and the fill order (2: bits of each
// byte are reversed before decoding, as TIFF FillOrder 2 stores them). The first call
// (state empty) creates the state; returns the row's bytes, valid until the next call, or
// nullptr on a data error (an invalid code, a table filled without Clear). Rows the data
// does not reach (End of Information, the strip's end) come back filled with zeros. A
// call with `strip` nullptr frees the state and returns nullptr. A strip in the LZW of
// early libtiff (codes least significant bit first, no early change; it starts with the
// bytes 0x00 and an odd byte) is read as such.
//
//     std::unique_ptr<TiffLzwDecodeState> state;
//     for (each row) { const uint8_t* row = decompress(data, size, rowBytes, state, fill);
//                      if (!row) fail; ... }
//     decompress(nullptr, 0, 0, state, fill);   // or let `state` go out of scope
using TiffLzwDecompressFunc = const uint8_t* (*)(const uint8_t* strip, size_t stripSize,
                                                 size_t rowBytes,
                                                 std::unique_ptr<TiffLzwDecodeState>& state,
                                                 int fillOrder);
const uint8_t* TiffLzwDecode(const uint8_t* strip, size_t stripSize, size_t rowBytes,
                             std::unique_ptr<TiffLzwDecodeState>& state, int fillOrder);

// The process-wide coder references, set to the built-in coders before main runs and only
// read afterwards; every parameter record copies them (SetDefaultParams). A null reference
// means the coder is unavailable.
extern GifLzwDecompressFunc DefaultGifLzwDecompress;
extern GifLzwCompressFunc DefaultGifLzwCompress;
extern TiffLzwDecompressFunc DefaultTiffLzwDecompress;
extern TiffLzwCompressFunc DefaultTiffLzwCompress;

}  // namespace morvane
