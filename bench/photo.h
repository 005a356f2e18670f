#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "imagebuffer.h"

namespace morvane::bench {

// Smooth shading with texture and a little noise, so that the coders work as on a photo.
inline std::unique_ptr<TImageBuffer> Photo(int width, int height) {
    auto image = std::make_unique<TImageBuffer>(width, height, pf24RGB);
    uint32_t seed = 12345;
    for (int y = 0; y < height; ++y) {
        uint8_t* p = image->RowPointer(y);
        for (int x = 0; x < width; ++x, p += 3) {
            seed = seed * 1664525u + 1013904223u;
            int noise = int(seed >> 28) - 8;
            double u = double(x) / width, v = double(y) / height;
            double t = std::sin(u * 37.0 + std::cos(v * 23.0) * 3.0) * 40.0;
            p[0] = uint8_t(std::clamp(int(90 + 80 * v + t) + noise, 0, 255));
            p[1] = uint8_t(std::clamp(int(120 + 60 * std::sin(u * 9.0) - t / 2) + noise, 0, 255));
            p[2] = uint8_t(std::clamp(int(60 + 150 * u + t / 3) + noise, 0, 255));
        }
    }
    return image;
}

// The image as a binary PPM (R, G, B), for the peer programs to read the same pixels.
inline void WritePpm(const TImageBuffer& image, const std::string& path) {
    std::ofstream ppm(path, std::ios::binary);
    ppm << "P6\n" << image.Width() << " " << image.Height() << "\n255\n";
    for (int y = 0; y < image.Height(); ++y) {
        const uint8_t* p = image.RowPointer(y);
        for (int x = 0; x < image.Width(); ++x, p += 3) {
            const char rgb[3] = {char(p[2]), char(p[1]), char(p[0])};
            ppm.write(rgb, 3);
        }
    }
}

}  // namespace morvane::bench
