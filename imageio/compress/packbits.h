#pragma once

#include <cstdint>
#include <span>
#include <vector>

// PackBits run-length coding (TIFF compression 32773, TIFF 6.0 section 9).

namespace morvane {

// Appends the coded bytes of one row to `out`. Runs of four or more equal bytes (at most
// 128) become a repeat pair; everything else goes into literals of at most 128 bytes.
// Each row is coded on its own, so no run crosses a row boundary.
void PackBitsEncodeRow(std::span<const uint8_t> row, std::vector<uint8_t>& out);

// Decodes the rows of one strip. `strip` must stay alive while the decoder is used.
class PackBitsDecoder {
  public:
    // With `reverseBits` (FillOrder 2) every byte, control bytes included, is bit-reversed
    // before use, as libtiff does for every compression that does not handle the fill
    // order itself.
    explicit PackBitsDecoder(std::span<const uint8_t> strip, bool reverseBits = false);

    // Fills `row` from the data. A run that goes past the end of the row continues into
    // the next row, as libtiff decodes strips written by coders that ignore row bounds.
    // Returns false when the data ends before the row is full; the rest of the row is
    // then 0. The control byte -128 is a no-op.
    bool DecodeRow(std::span<uint8_t> row);

  private:
    uint8_t Byte(size_t at) const;

    std::span<const uint8_t> m_data;
    bool m_reverse;
    size_t m_pos = 0;
    // The part of the last run or literal that did not fit into its row.
    size_t m_pendingCount = 0;
    bool m_pendingRepeat = false;
    uint8_t m_pendingByte = 0;  // the repeated byte of a pending run
};

}  // namespace morvane
