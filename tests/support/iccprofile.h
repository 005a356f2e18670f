#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "bytebuilder.h"

namespace morvane::test {

// A small ICC profile that a PNG reader accepts: the 128-byte header (size, a display
// class, the data colour space `space` such as "RGB " or "GRAY", XYZ connection space,
// the "acsp" signature, the D50 illuminant) and one tag of 128 bytes that do not
// compress (libpng 1.6.39 as Debian ships it drops an iCCP chunk of fewer than 92 bytes).
inline std::vector<uint8_t> MinimalIccProfile(std::string_view space) {
    constexpr uint32_t kTagAt = 144, kTagSize = 128;
    ByteBuilder b;
    b.Be32(kTagAt + kTagSize)  // 0: profile size
        .Text("none")          // 4: preferred CMM
        .Be32(0x04300000)      // 8: version 4.3
        .Text("mntr")          // 12: display device class
        .Text(space)           // 16: data colour space
        .Text("XYZ ")          // 20: connection space
        .Fill(12, 0)           // 24: date
        .Text("acsp")          // 36: signature
        .Fill(68 - 40, 0)      // 40: platform, flags, device, attributes, intent
        .Be32(0x0000F6D6)      // 68: D50 illuminant X, Y, Z (s15.16)
        .Be32(0x00010000)
        .Be32(0x0000D32D)
        .Fill(128 - 80, 0)  // 80: creator, id, reserved
        .Be32(1)            // 128: tag count
        .Text("desc")
        .Be32(kTagAt)
        .Be32(kTagSize);
    for (uint32_t i = 0; i < kTagSize; ++i)
        b.U8(uint8_t((i * 97 + 13) * 31 % 251));
    return b.Bytes();
}

}  // namespace morvane::test
