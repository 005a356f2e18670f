#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace morvane::test {

// One chunk: its four-letter type and its data (length and CRC are added when written).
struct PngChunk {
    std::string Type;
    std::vector<uint8_t> Data;
};

// A PNG file described field by field. `Before` goes between IHDR and IDAT (PLTE, tRNS,
// bKGD, pHYs, text...), `After` between IDAT and IEND.
struct PngSpec {
    int Width = 1, Height = 1;
    int BitDepth = 8;
    int ColourType = 2;  // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGB + alpha
    bool Interlaced = false;
    int ZlibLevel = 6;  // 0 stores the scanlines, so a cut in IDAT keeps whole rows
    // The size IHDR states, when not 0 (a header that lies about the pixels that follow).
    uint32_t StatedWidth = 0, StatedHeight = 0;
    std::vector<PngChunk> Before, After;
};

inline int PngChannelsOf(int colourType) {
    switch (colourType) {
        case 2:
            return 3;
        case 4:
            return 2;
        case 6:
            return 4;
        default:
            return 1;
    }
}

inline void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}

inline std::vector<uint8_t> Be32Bytes(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> out;
    for (uint32_t v : values)
        PutBe32(out, v);
    return out;
}

// Length, type, data, CRC over type and data.
inline void AppendChunk(std::vector<uint8_t>& out, const PngChunk& chunk) {
    PutBe32(out, uint32_t(chunk.Data.size()));
    const size_t typeAt = out.size();
    out.insert(out.end(), chunk.Type.begin(), chunk.Type.end());
    out.insert(out.end(), chunk.Data.begin(), chunk.Data.end());
    const uLong crc = crc32(0, out.data() + typeAt, uInt(out.size() - typeAt));
    PutBe32(out, uint32_t(crc));
}

// The file, with `sample(x, y, channel)` giving each sample (0 .. 2^depth - 1; palette
// images give the index). Interlaced files carry the seven Adam7 passes.
inline std::vector<uint8_t> BuildPng(const PngSpec& spec,
                                     const std::function<int(int, int, int)>& sample) {
    static constexpr int kX0[] = {0, 4, 0, 2, 0, 1, 0}, kY0[] = {0, 0, 4, 0, 2, 0, 1};
    static constexpr int kDx[] = {8, 8, 4, 4, 2, 2, 1}, kDy[] = {8, 8, 8, 4, 4, 2, 2};
    const int channels = PngChannelsOf(spec.ColourType);
    const int depth = spec.BitDepth;
    std::vector<uint8_t> raw;
    const int passes = spec.Interlaced ? 7 : 1;
    for (int p = 0; p < passes; ++p) {
        const int x0 = spec.Interlaced ? kX0[p] : 0, y0 = spec.Interlaced ? kY0[p] : 0;
        const int dx = spec.Interlaced ? kDx[p] : 1, dy = spec.Interlaced ? kDy[p] : 1;
        if (x0 >= spec.Width)
            continue;  // an empty pass has no scanlines at all
        for (int y = y0; y < spec.Height; y += dy) {
            raw.push_back(0);  // filter type None
            int bitsUsed = 0;
            uint8_t pending = 0;
            for (int x = x0; x < spec.Width; x += dx) {
                for (int c = 0; c < channels; ++c) {
                    const int v = sample(x, y, c);
                    if (depth == 16) {
                        raw.push_back(uint8_t(v >> 8));
                        raw.push_back(uint8_t(v));
                    } else if (depth == 8) {
                        raw.push_back(uint8_t(v));
                    } else {  // packed, leftmost sample in the high bits
                        pending = uint8_t(pending | (v << (8 - depth - bitsUsed)));
                        bitsUsed += depth;
                        if (bitsUsed == 8) {
                            raw.push_back(pending);
                            pending = 0;
                            bitsUsed = 0;
                        }
                    }
                }
            }
            if (bitsUsed > 0)
                raw.push_back(pending);
        }
    }
    uLongf packedSize = compressBound(uLong(raw.size()));
    std::vector<uint8_t> packed(packedSize);
    compress2(packed.data(), &packedSize, raw.data(), uLong(raw.size()), spec.ZlibLevel);
    packed.resize(packedSize);

    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> ihdr =
        Be32Bytes({spec.StatedWidth ? spec.StatedWidth : uint32_t(spec.Width),
                   spec.StatedHeight ? spec.StatedHeight : uint32_t(spec.Height)});
    ihdr.insert(ihdr.end(), {uint8_t(depth), uint8_t(spec.ColourType), 0 /*deflate*/,
                             0 /*adaptive filters*/, uint8_t(spec.Interlaced ? 1 : 0)});
    AppendChunk(out, {"IHDR", ihdr});
    for (const PngChunk& chunk : spec.Before)
        AppendChunk(out, chunk);
    AppendChunk(out, {"IDAT", packed});
    for (const PngChunk& chunk : spec.After)
        AppendChunk(out, chunk);
    AppendChunk(out, {"IEND", {}});
    return out;
}

// The chunks of a file in order (CRCs not checked); stops at the first that does not fit.
inline std::vector<PngChunk> ReadPngChunks(const std::vector<uint8_t>& file) {
    std::vector<PngChunk> chunks;
    size_t at = 8;
    while (at + 12 <= file.size()) {
        const uint32_t length = (uint32_t(file[at]) << 24) | (uint32_t(file[at + 1]) << 16) |
                                (uint32_t(file[at + 2]) << 8) | file[at + 3];
        if (length > file.size() - at - 12)
            break;
        PngChunk chunk;
        chunk.Type.assign(reinterpret_cast<const char*>(&file[at + 4]), 4);
        chunk.Data.assign(file.begin() + long(at + 8), file.begin() + long(at + 8 + length));
        chunks.push_back(std::move(chunk));
        at += 12 + length;
    }
    return chunks;
}

inline const PngChunk* FindPngChunk(const std::vector<PngChunk>& chunks, const std::string& type) {
    for (const PngChunk& chunk : chunks)
        if (chunk.Type == type)
            return &chunk;
    return nullptr;
}

}  // namespace morvane::test
