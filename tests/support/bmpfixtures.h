#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bytebuilder.h"

namespace morvane::test {

// A BMP file described field by field; Build() lays it out with the sizes and offsets
// filled in, so a test states only what it is about.
struct BmpFile {
    static constexpr uint32_t kAuto = 0xFFFFFFFF;
    uint32_t HeaderSize = 40;       // 12 for the core header; above 40 pads with zeros
    int32_t Width = 1, Height = 1;  // a negative height stores rows top-down
    uint16_t Planes = 1;
    uint16_t Bits = 24;
    uint32_t Compression = 0;
    uint32_t ImageSize = 0;              // 0: the pixel byte count
    int32_t PpmX = 11811, PpmY = 11811;  // 300 dpi
    uint32_t ColorsUsed = kAuto;         // kAuto: the palette's length
    // Red, green, blue (and alpha) masks: inside a header of 52 bytes or more, else
    // right after it.
    std::vector<uint32_t> Masks;
    // Palette entries as stored (blue, green, red; and 0 unless HeaderSize is 12).
    std::vector<std::vector<uint8_t>> Palette;
    std::vector<uint8_t> Pixels;  // stored rows or RLE data, as in the file
    // File-header fields; kAuto computes them.
    uint32_t FileSize = kAuto;
    uint32_t DataOffset = kAuto;

    std::vector<uint8_t> Build() const {
        ByteBuilder info;
        info.Le32(HeaderSize);
        if (HeaderSize == 12) {
            info.Le16(uint16_t(Width)).Le16(uint16_t(Height)).Le16(Planes).Le16(Bits);
        } else {
            info.Le32(uint32_t(Width)).Le32(uint32_t(Height)).Le16(Planes).Le16(Bits);
            info.Le32(Compression).Le32(ImageSize ? ImageSize : uint32_t(Pixels.size()));
            info.Le32(uint32_t(PpmX)).Le32(uint32_t(PpmY));
            info.Le32(ColorsUsed == kAuto ? uint32_t(Palette.size()) : ColorsUsed).Le32(0);
            if (HeaderSize > 40) {
                for (size_t i = 0; i < Masks.size() && info.Size() + 4 <= HeaderSize; ++i)
                    info.Le32(Masks[i]);
                // A size beyond the known headers is a lie the file does not back up.
                const size_t padTo = std::min<size_t>(HeaderSize, 124);
                if (info.Size() < padTo)
                    info.Fill(padTo - info.Size(), 0);
            } else {
                for (uint32_t mask : Masks)
                    info.Le32(mask);
            }
        }
        for (const auto& entry : Palette)
            info.Append(entry);
        const uint32_t offset = uint32_t(14 + info.Size());
        ByteBuilder file;
        file.Text("BM")
            .Le32(FileSize == kAuto ? uint32_t(offset + Pixels.size()) : FileSize)
            .Le32(0)
            .Le32(DataOffset == kAuto ? offset : DataOffset);
        return file.Append(info.Bytes()).Append(Pixels).Bytes();
    }
};

}  // namespace morvane::test
