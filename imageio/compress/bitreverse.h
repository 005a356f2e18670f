#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace morvane {

// TIFF FillOrder 2 stores the first bit of a byte in its least significant bit; coders
// that read or write most significant bit first pass such bytes through this table.
inline constexpr std::array<uint8_t, 256> kBitReverse = [] {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        int r = 0;
        for (int b = 0; b < 8; ++b)
            if (i & (1 << b))
                r |= 0x80 >> b;
        t[size_t(i)] = uint8_t(r);
    }
    return t;
}();

inline void ReverseBits(std::span<uint8_t> bytes) {
    for (uint8_t& b : bytes)
        b = kBitReverse[b];
}

}  // namespace morvane
