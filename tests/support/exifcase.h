#pragma once

// What fuzz_exif feeds the JPEG reader, shared with the regression test that replays its
// findings: the TIFF structure of an EXIF block (or, when the input is a JPEG file, the
// structure of its first EXIF block) as an APP1 "Exif" marker right after the start of
// image of a plain JPEG.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace morvane::test {

// The TIFF structure of the first APP1 EXIF marker of a JPEG file, walking its segments;
// empty when there is none.
inline std::vector<uint8_t> ExifBlockOfJpeg(const uint8_t* data, size_t size) {
    size_t pos = 2;
    while (pos + 4 <= size && data[pos] == 0xFF) {
        const uint8_t code = data[pos + 1];
        const size_t length = size_t(data[pos + 2]) << 8 | data[pos + 3];
        if (code == 0xDA || code == 0xD9 || length < 2 || pos + 2 + length > size)
            break;
        const uint8_t* payload = data + pos + 4;
        if (code == 0xE1 && length >= 8 && std::memcmp(payload, "Exif\0", 5) == 0)
            return {payload + 6, payload + length - 2};
        pos += 2 + length;
    }
    return {};
}

// `plainJpeg` with the input's block as its EXIF marker (cut to what a marker holds).
inline std::vector<uint8_t> ExifCaseJpeg(const uint8_t* data, size_t size,
                                         const std::vector<uint8_t>& plainJpeg) {
    const bool jpeg = size >= 2 && data[0] == 0xFF && data[1] == 0xD8;
    const std::vector<uint8_t> block =
        jpeg ? ExifBlockOfJpeg(data, size) : std::vector<uint8_t>(data, data + size);
    const size_t kept = std::min<size_t>(block.size(), 65533 - 6);
    const size_t length = kept + 6 + 2;
    std::vector<uint8_t> out(plainJpeg.begin(), plainJpeg.begin() + 2);  // start of image
    out.insert(out.end(), {0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length), 'E', 'x', 'i', 'f', 0, 0});
    out.insert(out.end(), block.begin(), block.begin() + long(kept));
    out.insert(out.end(), plainJpeg.begin() + 2, plainJpeg.end());
    return out;
}

}  // namespace morvane::test
