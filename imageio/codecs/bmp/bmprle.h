#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace morvane {

// Index j of a row of 4-bit indices packed two to a byte, from that byte (j / 2): the
// high nibble for even j, the low one for odd j.
inline uint8_t Nibble(uint8_t byte, int j) {
    return uint8_t(j % 2 ? byte & 0x0F : byte >> 4);
}

// Run-length coding of BMP rows (compression 1 = RLE8, 2 = RLE4).

// Appends one encoded row of palette indices (one per byte; RLE4 uses the low nibble)
// to `out`, ending with the end-of-line escape 00 00.
void EncodeRle8Row(std::span<const uint8_t> indices, std::vector<uint8_t>& out);
void EncodeRle4Row(std::span<const uint8_t> indices, std::vector<uint8_t>& out);

// Decodes RLE data into `rows` stored rows of `width` indices. Each stored row is handed,
// complete, to `emitRow(k, indices)` in stored order k = 0, 1, ...; pixels the data skips
// (delta moves, early end of line or of bitmap) are index 0. Decoding ends at the
// end-of-bitmap escape, after the last row, at a move past the last row or at the end of
// the data; the rows not reached are then emitted as index 0 too. `emitRow` returns false
// to stop (a caller that cancels): no further rows are emitted. Returns false when the
// data ended before an end of bitmap or the last row's end of line.
bool DecodeBmpRle(std::span<const uint8_t> data, bool rle4, int width, int rows,
                  const std::function<bool(int, std::span<const uint8_t>)>& emitRow);

}  // namespace morvane
