#pragma once

#include <cstdint>
#include <vector>

#include "bmpfixtures.h"
#include "bytebuilder.h"

namespace morvane::test {

// One directory entry and the bytes it points at.
struct IcoEntrySpec {
    uint8_t Width = 0, Height = 0;
    uint8_t ColorCount = 0;
    uint16_t Planes = 1;
    uint16_t BitCount = 0;
    std::vector<uint8_t> Data;  // a bitmap (info header on) or a PNG file
    uint32_t Offset = 0;        // 0: where Build() places the data
};

// An icon file: the 6-byte header, the 16-byte entries, then each entry's data in order.
inline std::vector<uint8_t> BuildIco(const std::vector<IcoEntrySpec>& entries,
                                     int countField = -1) {
    ByteBuilder b;
    b.Le16(0).Le16(1).Le16(uint16_t(countField < 0 ? int(entries.size()) : countField));
    uint32_t offset = uint32_t(6 + 16 * entries.size());
    for (const IcoEntrySpec& e : entries) {
        b.U8(e.Width).U8(e.Height).U8(e.ColorCount).U8(0).Le16(e.Planes).Le16(e.BitCount);
        b.Le32(uint32_t(e.Data.size())).Le32(e.Offset ? e.Offset : offset);
        offset += uint32_t(e.Data.size());
    }
    for (const IcoEntrySpec& e : entries)
        b.Append(e.Data);
    return b.Bytes();
}

// The bitmap of an icon entry: `bmp`'s info header, palette and pixels without the BMP
// file header. Its Height field must count the colour rows and the mask rows, and
// Pixels hold both.
inline std::vector<uint8_t> IconBitmap(const BmpFile& bmp) {
    const std::vector<uint8_t> file = bmp.Build();
    return {file.begin() + 14, file.end()};
}

}  // namespace morvane::test
